// Reader for the linker's output: 32-bit little-endian ELF executables for Xtensa or
// RISC-V. It reads the entry address, the loadable sections and the loadable program
// segments, nothing else. Every offset and size taken from the file is checked against
// the file's real size before anything is read or allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarvel/image/segment.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel::image {

class ELFFile {
 public:
  static constexpr uint32_t SEC_TYPE_PROGBITS = 1;
  static constexpr uint32_t SEC_TYPE_STRTAB = 3;
  static constexpr uint32_t SEC_TYPE_NOBITS = 8;
  static constexpr uint32_t SEC_TYPE_INITARRAY = 14;
  static constexpr uint32_t SEC_TYPE_FINIARRAY = 15;
  static constexpr uint32_t LEN_SEC_HEADER = 40;
  static constexpr uint32_t SEG_TYPE_LOAD = 1;
  static constexpr uint32_t LEN_SEG_HEADER = 32;
  static constexpr uint16_t EM_XTENSA = 94;
  static constexpr uint16_t EM_RISCV = 243;

  // Reads and checks the headers of both the sections and the program segments; a
  // damaged file fails here, whichever of the two a caller uses later.
  // Warnings about odd but readable files go to `events`.
  explicit ELFFile(std::string path, EventSink& events = null_events());

  std::string name;
  uint32_t entrypoint = 0;

  // The loadable sections (in section-header order) and program segments (named
  // "PHDR", in program-header order). Their data is read from the file on each call,
  // so a large ELF is held in memory once, in the form the caller asked for.
  std::vector<ELFSection> sections() const { return read(section_entries_); }
  std::vector<ELFSection> segments() const { return read(segment_entries_); }
  size_t section_count() const { return section_entries_.size(); }
  size_t segment_count() const { return segment_entries_.size(); }

  // SHA-256 of the whole file, read again from its path.
  Bytes sha256() const;

 private:
  struct Entry {
    std::string name;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
  };
  std::vector<ELFSection> read(const std::vector<Entry>& entries) const;
  std::vector<Entry> section_entries_;
  std::vector<Entry> segment_entries_;
};

}  // namespace quarvel::image
