// The bytes of an image file being assembled: small owned pieces (headers, pads)
// interleaved with views onto segment data that stays where it is. Saving a
// multi-megabyte image therefore copies its data once, into the output file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarvel/image/byte_io.hpp"

namespace quarvel::image {

class ImageWriter {
 public:
  uint64_t size() const { return size_; }

  void put(std::span<const uint8_t> bytes);
  void put_byte(uint8_t b) { put(std::span<const uint8_t>(&b, 1)); }
  void put_le32(uint32_t v);
  // The viewed bytes must outlive the writer.
  void put_view(std::span<const uint8_t> bytes);
  void put_fill(uint8_t byte, uint64_t n);
  // Replaces an already written byte that lies in an owned piece (a header field).
  void patch_byte(uint64_t pos, uint8_t value);

  Bytes sha256() const;
  uint32_t crc32() const;
  Bytes to_bytes() const;
  void write_to(AtomicOutputFile& out) const;
  void save(const std::string& path) const;

 private:
  struct Piece {
    Bytes owned;
    std::span<const uint8_t> view;
    uint64_t fill = 0;  // count of `fill_byte`, when neither of the above
    uint8_t fill_byte = 0;
    uint64_t start = 0;
    bool is_view = false;
  };
  template <class F>
  void each_block(F&& f) const;
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace quarvel::image
