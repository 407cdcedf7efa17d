// Base of every firmware image format: the 8-byte common header, segment headers, the
// one-byte checksum and the helpers the format classes share. Images are loaded from
// seekable streams and saved through an in-memory buffer that reaches the disk only
// when the whole file is ready.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvel/image/image_writer.hpp"
#include "quarvel/image/segment.hpp"
#include "quarvel/loader/chip.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel::image {

inline constexpr uint8_t VYN_IMAGE_MAGIC = 0xE9;
inline constexpr uint8_t VYN_CHECKSUM_MAGIC = 0xEF;

class BaseFirmwareImage {
 public:
  static constexpr size_t SEG_HEADER_LEN = 8;
  static constexpr size_t SHA256_DIGEST_LEN = 32;
  static constexpr size_t MAX_SEGMENTS = 16;

  virtual ~BaseFirmwareImage() = default;

  // The chip whose constants this format uses (ROM_LOADER).
  const ChipDef& rom_loader() const { return *rom_loader_; }
  virtual std::string class_name() const = 0;

  std::vector<ImageSegment> segments;
  uint32_t entrypoint = 0;
  uint8_t flash_mode = 0;
  uint8_t flash_size_freq = 0;
  std::optional<Bytes> elf_sha256;
  uint64_t elf_sha256_offset = 0;
  uint64_t pad_to_size = 0;
  uint8_t checksum = 0;
  int version = 1;

  // Reads a whole image from the stream's current position.
  virtual void load(std::istream& in) = 0;
  virtual void save(const std::string& name) = 0;
  virtual std::string default_output_name(const std::string& input) const = 0;

  // Where loading and saving report their warnings (nowhere unless set).
  EventSink* events = &null_events();

  virtual void warn_if_unusual_segment(uint32_t addr, uint64_t size, bool is_flash_segment);
  virtual void set_mmu_page_size(uint32_t size);

  uint8_t load_common_header(std::istream& in, uint8_t expected_magic);
  void verify() const;
  ImageSegment& load_segment(std::istream& in, bool is_flash_segment = false);
  uint8_t read_checksum(std::istream& in);
  uint8_t calculate_checksum() const;

  // Inserts elf_sha256 into `data` (in place) when elf_sha256_offset falls inside the
  // segment whose header is at file position `pos`.
  void maybe_patch_segment_data(uint64_t pos, std::span<uint8_t> data) const;
  // Appends header and data (followed by `extra_zeros` 0x00 bytes that count as data)
  // to `out`; returns the running checksum updated with the data written (unchanged
  // when none was given). The data is referenced, not copied: it must outlive `out`.
  std::optional<uint8_t> save_segment(ImageWriter& out, uint32_t addr, std::span<const uint8_t> data,
                                      std::optional<uint8_t> chk = std::nullopt, size_t extra_zeros = 0) const;
  std::optional<uint8_t> save_segment(ImageWriter& out, const ImageSegment& seg,
                                      std::optional<uint8_t> chk = std::nullopt) const {
    return save_segment(out, seg.addr, seg.data, chk);
  }
  // save_segment after the VYN71 end-of-flash-segment rule.
  std::optional<uint8_t> save_flash_segment(ImageWriter& out, uint32_t addr, std::span<const uint8_t> data,
                                            std::optional<uint8_t> chk = std::nullopt) const;
  static void append_checksum(ImageWriter& out, uint8_t chk);
  void write_common_header(ImageWriter& out, size_t segment_count) const;

  bool is_irom_addr(uint32_t addr) const;
  const ImageSegment* get_irom_segment() const;
  std::vector<const ImageSegment*> get_non_irom_segments() const;
  void merge_adjacent_segments();

  std::vector<std::string> memory_types(const ImageSegment& seg) const;
  // 64 KB MMU pages unless a chip allows another size.
  uint32_t irom_align() const { return irom_align_; }

 protected:
  explicit BaseFirmwareImage(const ChipDef& rom) : rom_loader_(&rom) {}
  const ChipDef* rom_loader_;
  uint32_t irom_align_ = 0x10000;
};

// The stream operation behind checksum placement: moves forward to the last byte of
// the current block.
void align_file_position(std::istream& in, uint64_t block_size);
// Position of the checksum byte for an image whose counted part ends at `pos`.
inline uint64_t checksum_position(uint64_t pos) { return pos + (15 - pos % 16); }

uint8_t xor_checksum(std::span<const uint8_t> data, uint8_t state = VYN_CHECKSUM_MAGIC);

// Constants of a catalogue chip; std::logic_error for a name outside the catalogue
// (the image classes only ever name catalogue chips).
const ChipDef& chip_constants(std::string_view normalized);

}  // namespace quarvel::image
