/*
 * Implements the address, padding and splitting rules of a segment, plus its text form for
 * listings.
 */
#include "quarvel/image/segment.hpp"

#include <algorithm>

#include "quarvel/image/byte_io.hpp"

namespace quarvel::image {

ImageSegment::ImageSegment(uint32_t a, Bytes d, std::optional<uint64_t> offs)
    : addr(a), data(std::move(d)), file_offs(offs) {
  if (addr != 0) pad_to_alignment(4);
}

ImageSegment ImageSegment::copy_with_new_addr(uint32_t new_addr) const {
  // The offset becomes 0, not empty, so segment_text() still prints one. The constructor also pads
  // the data again when the new address is not 0.
  ImageSegment s(new_addr, data, 0);
  s.include_in_checksum = include_in_checksum;
  s.name = name;
  return s;
}

ImageSegment ImageSegment::split_image(size_t n) {
  // An n beyond the data takes everything and leaves this segment empty.
  n = std::min(n, data.size());
  // Copying keeps the name and checksum flag and avoids the constructor's padding, so the piece
  // has exactly n bytes.
  ImageSegment piece = *this;
  piece.data.assign(data.begin(), data.begin() + std::ptrdiff_t(n));
  piece.file_offs.reset();
  data.erase(data.begin(), data.begin() + std::ptrdiff_t(n));
  addr += uint32_t(n);
  file_offs.reset();
  return piece;
}

void ImageSegment::pad_to_alignment(size_t alignment) {
  // 6 bytes aligned to 4 leave a remainder of 2 and get 2 zero bytes. The alignment must not be 0.
  size_t rem = data.size() % alignment;
  if (rem) data.insert(data.end(), alignment - rem, 0x00);
}

std::vector<std::string> ImageSegment::get_memory_type(const std::vector<MemoryRegion>& map) const {
  std::vector<std::string> names;
  for (const auto& r : map)
    if (r.start <= addr && addr < r.end) names.emplace_back(r.name);
  return names;
}

std::string ImageSegment::segment_text() const {
  std::string s = strfmt("len 0x%05zx load 0x%08x", data.size(), addr);
  if (file_offs) s += strfmt(" file_offs 0x%08llx", static_cast<unsigned long long>(*file_offs));
  return s;
}

std::string ImageSegment::to_string() const { return name ? *name + " " + segment_text() : segment_text(); }

}  // namespace quarvel::image
