// One block of bytes to be placed at one address: the unit every image format and the
// ELF reader exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/util/errors.hpp"

namespace quarvel::image {

struct MemoryRegion {
  uint32_t start;
  uint32_t end;  // exclusive
  std::string_view name;
};

class ImageSegment {
 public:
  // A segment at a non-zero address is padded with 0x00 to a multiple of 4 bytes; the
  // chip's loader copies whole words.
  ImageSegment(uint32_t addr, Bytes data, std::optional<uint64_t> file_offs = std::nullopt);

  uint32_t addr = 0;
  Bytes data;
  std::optional<uint64_t> file_offs;
  bool include_in_checksum = true;
  // Set for segments that came from an ELF file (the ELFSection kind); the save layouts
  // look for a few well-known section names.
  std::optional<std::string> name;

  bool is_elf_section() const { return name.has_value(); }

  ImageSegment copy_with_new_addr(uint32_t new_addr) const;
  // Cuts the first n bytes off into the returned segment; this one keeps the rest.
  ImageSegment split_image(size_t n);
  void pad_to_alignment(size_t alignment);
  // Names of every memory-map row holding the start address, in map order.
  std::vector<std::string> get_memory_type(const std::vector<MemoryRegion>& map) const;

  // "len 0x%05x load 0x%08x[ file_offs 0x%08x]", prefixed by "<name> " for ELF sections.
  std::string to_string() const;
  std::string segment_text() const;
};

// A segment read from an ELF file: a section (its name) or a program header ("PHDR").
class ELFSection : public ImageSegment {
 public:
  ELFSection(std::string section_name, uint32_t addr, Bytes data) : ImageSegment(addr, std::move(data)) {
    name = std::move(section_name);
  }
};

}  // namespace quarvel::image
