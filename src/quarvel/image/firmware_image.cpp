/*
 * Holds the steps that loading and saving an image have in common. Loading reads the common
 * header, then the segments one after another, then the checksum byte, each step starting where
 * the previous one left the stream. Saving mirrors this into an ImageWriter: the running checksum
 * goes into each segment write and comes back updated, and append_checksum closes the counted
 * part. The ELF digest is inserted while the segment covering its offset is written, so elf_sha256
 * and elf_sha256_offset must be set before saving starts.
 */
#include "quarvel/image/firmware_image.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/digest.hpp"

namespace quarvel::image {

namespace {
// The VYN5170 flash window; the two older formats keep at most one segment in it.
constexpr uint32_t VYN5170_IROM_MAP_START = 0x40200000;
constexpr uint32_t VYN5170_IROM_MAP_END = 0x40300000;
}  // namespace

uint8_t xor_checksum(std::span<const uint8_t> data, uint8_t state) { return quarvel::checksum(data, state); }

const ChipDef& chip_constants(std::string_view normalized) {
  const ChipDef* d = find_chip(normalized);
  if (!d) throw std::logic_error("chip not in the catalogue: " + std::string(normalized));
  return *d;
}

// With a block size of 16, position 0x20 moves to 0x2F, while 0x2F stays where it is.
void align_file_position(std::istream& in, uint64_t block_size) {
  uint64_t pos = tell(in);
  seek(in, pos + (block_size - 1 - pos % block_size));
}

void BaseFirmwareImage::warn_if_unusual_segment(uint32_t addr, uint64_t size, bool is_flash_segment) {
  // Addresses equal to either bound and a size of exactly 65536 pass silently. This only reports,
  // so load_segment carries on reading.
  if (!is_flash_segment && (addr > 0x40200000 || addr < 0x3FFE0000 || size > 65536))
    events->warning("suspicious_segment", {{"address", addr}, {"size", size}});
}

void BaseFirmwareImage::set_mmu_page_size(uint32_t) {
  events->warning("mmu_page_size_unsupported", {{"chip", rom_loader().CHIP_NAME}});
}

// Returns byte 1, the segment count, and leaves the stream at the first segment header.
uint8_t BaseFirmwareImage::load_common_header(std::istream& in, uint8_t expected_magic) {
  Bytes h = read_up_to(in, 8);
  if (h.size() < 8)
    throw FatalError(strfmt("Truncated image: the file ends inside the image header (%zu of 8 bytes)", h.size()));
  if (h[0] != expected_magic) throw FatalError(strfmt("Invalid firmware image magic=0x%x", h[0]));
  flash_mode = h[2];
  flash_size_freq = h[3];
  entrypoint = le32(&h[4]);
  return h[1];
}

void BaseFirmwareImage::verify() const {
  if (segments.size() > MAX_SEGMENTS)
    throw FatalError(
        strfmt("Invalid segment count %zu (max 16). Usually this indicates a linker script problem.", segments.size()));
}

// The returned reference points into `segments`, so loading another segment can invalidate it. The
// stored file offset is that of the segment header, not of its data.
ImageSegment& BaseFirmwareImage::load_segment(std::istream& in, bool is_flash_segment) {
  uint64_t file_offs = tell(in);
  Bytes h = read_up_to(in, 8);
  if (h.size() < 8)
    throw FatalError(
        strfmt("Truncated image: the file ends inside the segment header at 0x%llx", (unsigned long long)file_offs));
  uint32_t addr = le32(&h[0]);
  uint32_t len = le32(&h[4]);
  warn_if_unusual_segment(addr, len, is_flash_segment);
  Bytes data = read_up_to(in, len);
  // The length comes from the file, so a short read is rejected before a segment is added.
  if (data.size() < len)
    throw FatalError(strfmt("End of file reading segment 0x%x, length %u (actual length %zu)", addr, len, data.size()));
  segments.emplace_back(addr, std::move(data), file_offs);
  return segments.back();
}

// If the last segment ends at 0x123, the byte is read from 0x12F, the same place append_checksum
// puts it.
uint8_t BaseFirmwareImage::read_checksum(std::istream& in) {
  uint64_t pos = checksum_position(tell(in));
  seek(in, pos);
  Bytes b = read_up_to(in, 1);
  if (b.empty())
    throw FatalError(
        strfmt("Truncated image: the file ends before the checksum byte at 0x%llx", (unsigned long long)pos));
  return b[0];
}

// Covers segment data only, so header fields can change without affecting the result. With no
// counted segments it is the start value 0xEF.
uint8_t BaseFirmwareImage::calculate_checksum() const {
  uint8_t c = VYN_CHECKSUM_MAGIC;
  for (const auto& s : segments)
    if (s.include_in_checksum) c = xor_checksum(s.data, c);
  return c;
}

void BaseFirmwareImage::maybe_patch_segment_data(uint64_t pos, std::span<uint8_t> data) const {
  if (!elf_sha256 || elf_sha256_offset == 0) return;
  uint64_t n = data.size();
  uint64_t off = elf_sha256_offset;
  // The range tested runs from the first header byte to the last data byte; an offset outside it
  // belongs to another segment.
  if (off < pos || off > pos + SEG_HEADER_LEN + n - 1) return;
  // The digest must lie wholly in the data. With pos 0x18 and offset 0xB0 it starts at data byte
  // 144, so the segment needs at least 176 bytes.
  if (off < pos + SEG_HEADER_LEN || off - pos - SEG_HEADER_LEN + SHA256_DIGEST_LEN > n)
    throw FatalError(
        strfmt("Cannot place SHA256 digest on segment boundary(elf_sha256_offset=%llu, file_pos=%llu, "
               "segment_size=%llu)",
               (unsigned long long)off, (unsigned long long)pos, (unsigned long long)n));
  size_t d = size_t(off - pos - SEG_HEADER_LEN);
  // The place must have been reserved with zeros, otherwise real code or data would be lost.
  if (!std::all_of(data.begin() + d, data.begin() + d + SHA256_DIGEST_LEN, [](uint8_t b) { return b == 0; }))
    throw FatalError(
        strfmt("Contents of segment at SHA256 digest offset 0x%llx are not all zero. Refusing to "
               "overwrite.",
               (unsigned long long)off));
  std::copy(elf_sha256->begin(), elf_sha256->begin() + SHA256_DIGEST_LEN, data.begin() + d);
}

// The checksum is updated whenever `chk` is given; include_in_checksum is not consulted here, so
// the caller decides whether a segment counts.
std::optional<uint8_t> BaseFirmwareImage::save_segment(ImageWriter& out, uint32_t addr, std::span<const uint8_t> data,
                                                       std::optional<uint8_t> chk, size_t extra_zeros) const {
  const uint64_t pos = out.size();
  const uint64_t n = data.size() + extra_zeros;
  out.put_le32(addr);
  out.put_le32(uint32_t(n));
  const bool digest_here = elf_sha256 && elf_sha256_offset != 0 && elf_sha256_offset >= pos &&
                           elf_sha256_offset <= pos + SEG_HEADER_LEN + n - 1;
  if (digest_here) {
    // The digest goes into a copy, so the segment keeps its zeros and can be saved again. The copy
    // ends with this block, hence put rather than put_view.
    Bytes patched(data.begin(), data.end());
    patched.resize(size_t(n), 0x00);
    maybe_patch_segment_data(pos, patched);
    out.put(patched);
    // The checksum must cover the bytes as written, including the digest.
    if (chk) chk = xor_checksum(patched, *chk);
  } else {
    out.put_view(data);
    out.put_fill(0x00, extra_zeros);
    if (chk) chk = xor_checksum(data, *chk);  // the zeros change nothing
  }
  return chk;
}

std::optional<uint8_t> BaseFirmwareImage::save_flash_segment(ImageWriter& out, uint32_t addr,
                                                             std::span<const uint8_t> data,
                                                             std::optional<uint8_t> chk) const {
  size_t extra = 0;
  if (rom_loader().quirks.ROM_MISREADS_SEGMENT_END_AT_PAGE_START) {
    // The VYN71 ROM misreads a flash segment that ends in the first bytes of a page.
    uint64_t rem = (out.size() + data.size() + SEG_HEADER_LEN) % irom_align_;
    // Pads until the segment ends 36 bytes into the page. With 64 KB pages, an end at 0x10008
    // gives a remainder of 8, so 28 zeros are added and the end moves to 0x10024.
    if (rem < 36) extra = size_t(36 - rem);
  }
  return save_segment(out, addr, data, chk, extra);
}

// From size 0x123 this writes 12 zeros and then the checksum at 0x12F, so the size always ends up
// a multiple of 16.
void BaseFirmwareImage::append_checksum(ImageWriter& out, uint8_t chk) {
  out.put_fill(0x00, checksum_position(out.size()) - out.size());
  out.put_byte(chk);
}

void BaseFirmwareImage::write_common_header(ImageWriter& out, size_t segment_count) const {
  out.put_byte(VYN_IMAGE_MAGIC);
  out.put_byte(uint8_t(segment_count));
  out.put_byte(flash_mode);
  out.put_byte(flash_size_freq);
  out.put_le32(entrypoint);
}

bool BaseFirmwareImage::is_irom_addr(uint32_t addr) const {
  return VYN5170_IROM_MAP_START <= addr && addr < VYN5170_IROM_MAP_END;
}

// Returns null when no segment starts in the window. The pointer is into `segments` and lasts only
// until that vector changes.
const ImageSegment* BaseFirmwareImage::get_irom_segment() const {
  const ImageSegment* found = nullptr;
  size_t count = 0;
  for (const auto& s : segments)
    if (is_irom_addr(s.addr)) {
      found = &s;
      ++count;
    }
  if (count > 1) throw FatalError(strfmt("Found %zu segments that could be irom0. Bad ELF file?", count));
  return found;
}

std::vector<const ImageSegment*> BaseFirmwareImage::get_non_irom_segments() const {
  const ImageSegment* irom = get_irom_segment();
  std::vector<const ImageSegment*> out;
  // Compares identity, not address; with no irom segment the pointer is null and all segments are
  // returned in order.
  for (const auto& s : segments)
    if (&s != irom) out.push_back(&s);
  return out;
}

std::vector<std::string> BaseFirmwareImage::memory_types(const ImageSegment& seg) const {
  std::vector<MemoryRegion> map;
  for (const auto& r : rom_loader().MEMORY_MAP) map.push_back({r.start, r.end, r.name});
  return seg.get_memory_type(map);
}

void BaseFirmwareImage::merge_adjacent_segments() {
  // Needed because size() - 1 below would wrap around on an empty vector.
  if (segments.empty()) return;
  // Walk backwards so a run of contiguous segments collapses into its first member.
  std::vector<ImageSegment> collected;
  for (size_t i = segments.size() - 1; i > 0; --i) {
    ImageSegment& elem = segments[i];
    ImageSegment& prev = segments[i - 1];
    // The sum is 64-bit so that a segment ending at the top of the address space does not appear
    // to adjoin address 0.
    if (memory_types(elem) == memory_types(prev) && elem.include_in_checksum == prev.include_in_checksum &&
        uint64_t(elem.addr) == uint64_t(prev.addr) + prev.data.size()) {
      // Segments at 0x1000 (0x10 bytes), 0x1010 (0x20) and 0x1030 become one at 0x1000: the third
      // joins the second, then both join the first.
      prev.data.insert(prev.data.end(), elem.data.begin(), elem.data.end());
      Bytes().swap(elem.data);
    } else {
      collected.push_back(std::move(elem));
    }
  }
  collected.push_back(std::move(segments[0]));
  // The backward walk collected the segments last to first, so the original order is restored
  // here.
  std::reverse(collected.begin(), collected.end());
  segments = std::move(collected);
}

}  // namespace quarvel::image
