// Flash writing through the bootloader: begin, numbered blocks, end, their compressed
// and encrypted forms, the flash digest and the stub's erase commands.
#include <chrono>
#include <cstdio>

#include "quarvel/loader/loader.hpp"
#include "quarvel/loader/loader_words.hpp"
#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {
using loader_detail::words;

namespace {

// Drives flash writes as a fixed conversation: a begin command announces sizes and returns the
// block count, the caller sends that many numbered blocks, and a finish command ends the session.
// Plain and compressed writes have their own begin, block and finish methods, which must not be
// mixed. Block methods share one retry helper, whereas begin, finish, digest and erase commands
// are sent once. Much depends on is_stub(): a ROM erases during begin, so it gets a timeout that
// grows with the size, and the time it took is reported.
void report_erase_time(EventSink& events, Clock& clock, Clock::time_point t0) {
  const double secs = std::chrono::duration<double>(clock.now() - t0).count();
  events.stage("flash_block_erased", {{"seconds", secs}});
}

}  // namespace

double VYNLoader::timeout_per_mb(double seconds_per_mb, uint64_t size_bytes) const {
  return settings().timeout_per_mb(seconds_per_mb, size_bytes);
}

// Returns how many blocks the caller has to send. With a size of 20480 and a write size of 16384
// that is 2. A size of 0 gives no blocks and is used by run and soft_reset to open a session only
// to end it.
uint32_t VYNLoader::flash_begin(uint32_t size, uint32_t offset, bool begin_rom_encrypted,
                                std::optional<uint32_t> erase_size_word, std::optional<uint32_t> block_size) {
  const uint32_t write_size = block_size.value_or(flash_write_size());
  const auto num_blocks = static_cast<uint32_t>(div_roundup(size, write_size));
  const uint32_t erase_size = erase_size_word.value_or(get_erase_size(offset, size));
  // A ROM erases the whole range before it answers.
  const double timeout =
      is_stub() ? settings().DEFAULT_TIMEOUT : timeout_per_mb(settings().ERASE_REGION_TIMEOUT_PER_MB, size);
  Bytes data = words({erase_size, num_blocks, write_size, offset});
  // ROMs with encrypted flash support take a fifth word, sent even when it is 0, making 20 bytes
  // instead of 16. The stub never gets it.
  if (!is_stub() && def().SUPPORTS_ENCRYPTED_FLASH) put_le32(data, begin_rom_encrypted ? 1 : 0);
  const auto t0 = clock().now();
  check_command("enter Flash download mode", VYN_FLASH_BEGIN, data, 0, timeout);
  // Only a ROM erases before answering, so only then does the elapsed time measure an erase.
  if (size != 0 && !is_stub()) report_erase_time(events(), clock(), t0);
  return num_blocks;
}

namespace {

// Up to WRITE_BLOCK_ATTEMPTS tries; only failures the loader reports (FatalError) are
// retried. A dead reader raises SlipStreamEnded, which no retry can cure.
template <typename Send>
void with_retries(VYNLoader& l, const char* retry_trace, Send send) {
  int attempts_left = l.settings().WRITE_BLOCK_ATTEMPTS;
  // Ensures at least one try, even if the setting is zero or negative.
  if (attempts_left < 1) attempts_left = 1;
  for (;;) {
    --attempts_left;
    try {
      send();
      return;
    } catch (const FatalError&) {
      // The last failure is rethrown unchanged. With 3 attempts, the trace reports 2 and then 1
      // left, and the third failure leaves the loop.
      if (attempts_left <= 0) throw;
      l.trace(retry_trace, attempts_left);
    }
  }
}

}  // namespace

// A retry sends the same data under the same sequence number, so the numbering stays in step with
// the count from flash_begin.
void VYNLoader::flash_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout) {
  with_retries(*this, "Block write failed, retrying with %d attempts left", [&] {
    check_data_block(strfmt("write to target Flash after seq %u", seq), VYN_FLASH_DATA, data, seq, timeout);
  });
}

void VYNLoader::flash_encrypt_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout) {
  // Such a ROM was asked to encrypt in flash begin and takes ordinary data blocks.
  if (!is_stub() && def().SUPPORTS_ENCRYPTED_FLASH) return flash_block(data, seq, timeout);
  // The stub, and ROMs without that support, take a separate command for data to be encrypted.
  with_retries(*this, "Encrypted block write failed, retrying with %d attempts left", [&] {
    check_data_block(strfmt("Write encrypted to target Flash after seq %u", seq), VYN_FLASH_ENCRYPT_DATA, data, seq,
                     timeout);
  });
}

void VYNLoader::flash_finish(bool reboot) {
  // The word on the wire is inverted: 0 asks for a reboot and 1 for none.
  check_command("leave Flash mode", VYN_FLASH_END, words({reboot ? 0u : 1u}));
}

void VYNLoader::run(bool reboot) {
  flash_begin(0, 0);
  flash_finish(reboot);
}

// Blocks are counted from the compressed size, since that is what gets sent, but the erase length
// comes from the uncompressed size. With a write size of 16384, 100000 bytes packed into 40000
// give 3 blocks to send and 7 blocks to erase.
uint32_t VYNLoader::flash_defl_begin(uint32_t size, uint32_t compsize, uint32_t offset,
                                     std::optional<uint32_t> write_len_override) {
  loader_detail::stub_and_vyn71_function_only(*this, "flash_defl_begin");
  const uint32_t write_size = flash_write_size();
  const auto num_blocks = static_cast<uint32_t>(div_roundup(compsize, write_size));
  const auto erase_blocks = static_cast<uint32_t>(div_roundup(size, write_size));
  uint32_t write_len = size;
  double timeout = settings().DEFAULT_TIMEOUT;
  if (!is_stub()) {
    // A ROM is given whole blocks, 7 * 16384 = 114688 in that example, unless the caller overrides
    // it; the stub is given the exact 100000. The ROM timeout follows this rounded length.
    write_len = write_len_override.value_or(erase_blocks * write_size);
    timeout = timeout_per_mb(settings().ERASE_REGION_TIMEOUT_PER_MB, write_len);
  }
  events().stage("compressed", {{"bytes", size}, {"compressed_bytes", compsize}});
  Bytes data = words({write_len, num_blocks, write_size, offset});
  // The extra word is expected here as well, but compressed writes always send 0 in it.
  if (!is_stub() && def().SUPPORTS_ENCRYPTED_FLASH) put_le32(data, 0);
  const auto t0 = clock().now();
  check_command("enter compressed flash mode", VYN_FLASH_DEFL_BEGIN, data, 0, timeout);
  if (size != 0 && !is_stub()) report_erase_time(events(), clock(), t0);
  return num_blocks;
}

// data is a piece of the compressed stream, and seq counts these pieces, not positions in flash.
void VYNLoader::flash_defl_block(std::span<const uint8_t> data, uint32_t seq, std::optional<double> timeout) {
  loader_detail::stub_and_vyn71_function_only(*this, "flash_defl_block");
  with_retries(*this, "Compressed block write failed, retrying with %d attempts left", [&] {
    check_data_block(strfmt("write compressed data to flash after seq %u", seq), VYN_FLASH_DEFL_DATA, data, seq,
                     timeout);
  });
}

void VYNLoader::flash_defl_finish(bool reboot) {
  loader_detail::stub_and_vyn71_function_only(*this, "flash_defl_finish");
  // A ROM stays in download mode after the last block; ending without a reboot would
  // start the application instead.
  if (!reboot && !is_stub()) return;
  // Uses the same inverted flag as flash_finish. A ROM gets here only when a reboot is wanted.
  check_command("leave compressed flash mode", VYN_FLASH_DEFL_END, words({reboot ? 0u : 1u}));
}

std::string VYNLoader::flash_md5sum(uint32_t addr, uint32_t size) {
  loader_detail::stub_and_vyn71_function_only(*this, "flash_md5sum");
  const double timeout = timeout_per_mb(settings().MD5_TIMEOUT_PER_MB, size);
  CheckResult r = check_command("calculate md5sum", VYN_SPI_FLASH_MD5, words({addr, size, 0, 0}), 0, timeout);
  // A missing payload becomes an empty one, which matches neither length and ends in the error
  // below.
  const Bytes payload = r.payload.value_or(Bytes{});
  // Two reply forms are accepted: 32 bytes are already the digest as text, while 16 raw bytes are
  // turned into hex digits, so callers get text either way.
  if (payload.size() == 32) return std::string(payload.begin(), payload.end());
  if (payload.size() == 16) return hexify(payload, false);
  throw FatalError("MD5Sum command returned unexpected result: " + loader_detail::quoted_bytes(payload));
}

void VYNLoader::erase_flash() {
  loader_detail::stub_function_only(*this, "erase_flash");
  // Erasing the whole chip has a timeout of its own, as there is no size to scale by.
  check_command("erase flash", VYN_ERASE_FLASH, {}, 0, settings().CHIP_ERASE_TIMEOUT);
}

void VYNLoader::erase_region(uint32_t offset, uint32_t size) {
  loader_detail::stub_function_only(*this, "erase_region");
  // Both checks run before anything is sent. An offset of 6144 leaves a remainder of 2048 and is
  // refused, whereas 8192 passes.
  if (offset % 4096 != 0) throw FatalError("Offset to erase from must be a multiple of 4096");
  if (size % 4096 != 0) throw FatalError("Size of data to erase must be a multiple of 4096");
  check_command("erase region", VYN_ERASE_REGION, words({offset, size}), 0,
                timeout_per_mb(settings().ERASE_REGION_TIMEOUT_PER_MB, size));
}

}  // namespace quarvel
