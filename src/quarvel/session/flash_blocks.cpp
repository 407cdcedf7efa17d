/*
 * Sends data to flash as a begin command and numbered blocks, and reads or digests a range of it.
 * The time allowed for a compressed block depends on how much it inflates to, so the stream is
 * inflated again next to the sending, unless the caller brings the counts along. Counting and
 * sending must cut the stream at the same places and in the same order, because the counts are
 * matched to blocks by number.
 */
#include "quarvel/session/flash_blocks.hpp"

#include <zlib.h>

#include <algorithm>
#include <chrono>

#include "quarvel/util/digest.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel {

namespace {

double seconds_from(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts how many bytes each piece of a zlib stream expands to.
class InflateCounter {
 public:
  InflateCounter() {
    if (inflateInit(&zs_) != Z_OK) throw FatalError("Cannot start the zlib decompressor");
  }
  ~InflateCounter() { inflateEnd(&zs_); }
  InflateCounter(const InflateCounter&) = delete;
  InflateCounter& operator=(const InflateCounter&) = delete;

  // Only the count matters, so each pass overwrites the same scratch buffer. A piece that expands
  // to 150000 bytes takes three passes of 65536, 65536 and 18928. The zlib state carries over
  // between calls, so pieces must come in stream order.
  uint64_t feed(const uint8_t* data, size_t len) {
    uint64_t produced = 0;
    zs_.next_in = const_cast<Bytef*>(data);
    zs_.avail_in = static_cast<uInt>(len);
    uint8_t out[65536];
    for (;;) {
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      produced += sizeof out - zs_.avail_out;
      // Z_BUF_ERROR only says that no progress was possible, as happens when the pass before
      // filled the buffer exactly and left no input; the piece is then done.
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;
      if (rc != Z_OK) throw FatalError("Compressed data could not be decompressed again");
      // A full buffer may hide more pending output even when the input is used up, so the loop
      // ends here only if room was left.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    return produced;
  }

 private:
  z_stream zs_{};
};

}  // namespace

// 40000 bytes at a `write_size` of 16384 give three entries, the last for 7232 bytes. For use in
// write_blocks the size must be the loader's flash_write_size(), and it must not be 0, or the
// position would never advance.
std::vector<uint64_t> block_expansion(std::span<const uint8_t> compressed, uint32_t write_size) {
  std::vector<uint64_t> out;
  InflateCounter inflater;
  for (size_t pos = 0; pos < compressed.size(); pos += write_size) {
    const size_t len = std::min<size_t>(write_size, compressed.size() - pos);
    out.push_back(inflater.feed(compressed.data() + pos, len));
  }
  return out;
}

BlocksWritten write_blocks(VYNLoader& loader, const BlockWrite& w, const BlockProgress& progress) {
  const LinkSettings& link = loader.settings();
  const bool compress = w.compressed.has_value();
  const bool encrypted = w.encrypted;
  const uint32_t address = w.address;
  const auto uncsize = static_cast<uint32_t>(w.data.size());
  const uint32_t block_size = w.block_size ? w.block_size : loader.flash_write_size();

  uint32_t blocks = 0;
  if (compress)
    blocks = loader.flash_defl_begin(uncsize, static_cast<uint32_t>(w.compressed->size()), address, w.defl_write_size);
  else
    blocks = loader.flash_begin(uncsize, address, encrypted, w.erase_size, block_size);
  const std::span<const uint8_t> payload = compress ? *w.compressed : w.data;

  // Compressed blocks are cut by the loader's own size; `block_size` of the request counts for
  // plain ones only.
  const uint32_t write_size = compress ? loader.flash_write_size() : block_size;
  std::optional<InflateCounter> inflater;
  // Given counts are indexed by block number without a bounds check, so there must be one for each
  // compressed block.
  const bool counted = !w.block_expansion.empty();
  if (compress && !counted) inflater.emplace();
  uint32_t seq = 0;
  Bytes last;
  BlocksWritten out;
  // On a stub, how long the next command may wait: the default for the first block, then what the
  // block before it needs.
  double timeout = link.DEFAULT_TIMEOUT;
  const auto start = std::chrono::steady_clock::now();
  for (size_t pos = 0; pos < payload.size(); pos += write_size) {
    // The last call comes before the last block goes out, so the final total is found only in the
    // returned result.
    if (progress) progress(out.bytes, uncsize, seq + 1, blocks);
    const size_t len = std::min<size_t>(write_size, payload.size() - pos);
    // A view into the caller's data: the framing is the one copy a block takes.
    std::span<const uint8_t> block = payload.subspan(pos, len);
    if (compress) {
      const uint64_t expands_to = counted ? w.block_expansion[seq] : inflater->feed(block.data(), block.size());
      out.bytes += expands_to;
      const double block_timeout =
          std::max(link.DEFAULT_TIMEOUT, link.timeout_per_mb(link.ERASE_WRITE_TIMEOUT_PER_MB, expands_to));
      if (!loader.is_stub()) {
        loader.flash_defl_block(block, seq, block_timeout);
      } else {
        // The stub answers a block before it has written it, so the time a block needs
        // is spent waiting for the answer to the command after it.
        loader.flash_defl_block(block, seq, timeout);
        timeout = block_timeout;
      }
    } else {
      if (len < write_size) {
        // Only a short last block is copied, to be padded to a whole one.
        last.assign(block.begin(), block.end());
        last.resize(write_size, 0xFF);
        block = last;
      }
      if (encrypted)
        loader.flash_encrypt_block(block, seq);
      else
        loader.flash_block(block, seq);
      out.bytes += block.size();
    }
    // Counts the payload without padding: 1500 plain bytes in blocks of 1024 end with `sent` 1500
    // and `bytes` 2048.
    out.sent += len;
    ++seq;
  }
  // Returns only once the stub has finished writing the last block.
  if (loader.is_stub()) loader.read_reg(VYNLoader::CHIP_DETECT_MAGIC_REG_ADDR, timeout);
  out.seconds = seconds_from(start);
  return out;
}

RangeRead read_range(VYNLoader& loader, uint32_t address, uint32_t size, const VYNLoader::ProgressFn& progress) {
  const auto start = std::chrono::steady_clock::now();
  RangeRead out;
  out.data = loader.read_flash(address, size, progress);
  out.seconds = seconds_from(start);
  return out;
}

// A mismatch is returned, not thrown, so the caller decides whether it is an error.
DigestCheck check_digest(VYNLoader& loader, uint32_t address, uint32_t size, const std::string& md5) {
  DigestCheck out;
  out.flash_md5 = loader.flash_md5sum(address, size);
  out.matches = same_digest(out.flash_md5, md5);
  return out;
}

}  // namespace quarvel
