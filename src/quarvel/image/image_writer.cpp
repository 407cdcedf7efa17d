/*
 * Collects an image as an ordered list of pieces, each being owned bytes, a view of outside data,
 * or a repeated byte. The put methods add at the end and keep the running size, while hashing,
 * copying and saving all walk the list through each_block and so see the same bytes. Viewed data
 * is read only during that walk, so it must still be alive and unchanged then.
 */
#include "quarvel/image/image_writer.hpp"

#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/digest.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace quarvel::image {

void ImageWriter::put(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Only an owned piece can grow, so a view or fill at the end forces a new one.
  if (pieces_.empty() || pieces_.back().is_view || pieces_.back().fill) {
    pieces_.emplace_back();
    pieces_.back().start = size_;
  }
  pieces_.back().owned.insert(pieces_.back().owned.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void ImageWriter::put_le32(uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  put(b);
}

void ImageWriter::put_view(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() < 4096) return put(bytes);  // not worth a piece of its own
  Piece p;
  p.view = bytes;
  p.is_view = true;
  p.start = size_;
  pieces_.push_back(std::move(p));
  size_ += bytes.size();
}

void ImageWriter::put_fill(uint8_t byte, uint64_t n) {
  if (n == 0) return;
  if (n < 4096) {
    Bytes b(size_t(n), byte);
    return put(b);
  }
  Piece p;
  p.fill = n;
  p.fill_byte = byte;
  p.start = size_;
  pieces_.push_back(std::move(p));
  size_ += n;
}

// Short views and fills were copied into owned pieces and can be patched too; a position inside a
// longer one throws.
void ImageWriter::patch_byte(uint64_t pos, uint8_t value) {
  for (auto& p : pieces_)
    if (!p.is_view && !p.fill && pos >= p.start && pos < p.start + p.owned.size()) {
      p.owned[size_t(pos - p.start)] = value;
      return;
    }
  throw std::logic_error("patch_byte outside an owned piece");
}

template <class F>
void ImageWriter::each_block(F&& f) const {
  static const Bytes ones(65536, 0xFF), zeros(65536, 0x00);
  for (const auto& p : pieces_) {
    if (p.is_view) {
      f(p.view.data(), p.view.size());
    } else if (p.fill) {
      const Bytes& src = p.fill_byte == 0xFF ? ones : zeros;
      Bytes other;
      const Bytes* block = &src;
      if (p.fill_byte != 0xFF && p.fill_byte != 0x00) {
        other.assign(65536, p.fill_byte);
        block = &other;
      }
      // A fill of 150000 bytes is passed on as blocks of 65536, 65536 and 18928, so memory use
      // does not grow with its length.
      for (uint64_t left = p.fill; left;) {
        size_t k = size_t(std::min<uint64_t>(left, block->size()));
        f(block->data(), k);
        left -= k;
      }
    } else {
      f(p.owned.data(), p.owned.size());
    }
  }
}

Bytes ImageWriter::sha256() const {
  Sha256 ctx;
  each_block([&](const uint8_t* d, size_t n) { ctx.update(d, n); });
  const Sha256Digest d = ctx.digest();
  return Bytes(d.begin(), d.end());
}

uint32_t ImageWriter::crc32() const {
  uLong c = ::crc32(0L, Z_NULL, 0);
  each_block([&](const uint8_t* d, size_t n) {
    while (n) {
      // zlib takes the length as a uInt, which can be narrower than size_t, so large blocks are
      // fed in parts of at most 1 GB.
      uInt k = uInt(std::min<size_t>(n, 1u << 30));
      c = ::crc32(c, d, k);
      d += k;
      n -= k;
    }
  });
  return uint32_t(c);
}

Bytes ImageWriter::to_bytes() const {
  Bytes out;
  out.reserve(size_t(size_));
  each_block([&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); });
  return out;
}

void ImageWriter::write_to(AtomicOutputFile& out) const {
  each_block([&](const uint8_t* d, size_t n) { out.write(d, n); });
}

void ImageWriter::save(const std::string& path) const {
  AtomicOutputFile f(path);
  write_to(f);
  // Must come last: if write_to throws, the commit is never reached.
  f.commit();
}

}  // namespace quarvel::image
