/*
 * Reads and writes the three VYN5170 layouts. Loading follows file order, header, segments,
 * checksum, and ends with verify(). Saving builds the image in an ImageWriter first and passes a
 * running checksum from segment to segment; version 2 then closes with a CRC and version 3 with a
 * SHA-256, both taken over what was written before them. Version 1 puts the flash segment in a
 * second file.
 */
#include "quarvel/image/vyn5170_image.hpp"

#include <algorithm>
#include <optional>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/paths.hpp"

namespace quarvel::image {

uint32_t vyn5170_crc32(const uint8_t* data, size_t len) {
  uint32_t c = crc32_of(data, len);
  // A CRC with its top bit set is inverted, another is raised by one: 0xFFFFFFFE becomes 1 and 5
  // becomes 6. VYN5170V2FirmwareImage::assemble() applies the same rule to the writer's CRC, so
  // the two must stay alike.
  return (c & 0x80000000u) ? (c ^ 0xFFFFFFFFu) : c + 1;
}

// ---- version 1 ----

void VYN5170ROMFirmwareImage::load(std::istream& in) {
  uint8_t count = load_common_header(in, VYN_IMAGE_MAGIC);
  for (unsigned i = 0; i < count; ++i) load_segment(in);
  checksum = read_checksum(in);
  verify();
}

void VYN5170ROMFirmwareImage::save(const std::string& prefix) {
  const ImageSegment* irom = get_irom_segment();
  ImageWriter out;
  auto rest = get_non_irom_segments();
  if (rest.size() > 255)
    throw FatalError(strfmt("The image would hold %zu segments, more than its header can count", rest.size()));
  write_common_header(out, rest.size());
  std::optional<uint8_t> chk = VYN_CHECKSUM_MAGIC;
  for (const ImageSegment* s : rest) chk = save_segment(out, *s, chk);
  append_checksum(out, *chk);
  // Both files are created and written in full before either takes its name, so a
  // second file that cannot be made leaves no first one behind.
  std::optional<AtomicOutputFile> irom_file;
  if (irom) {
    // The file name carries the distance from 0x40200000: a segment at 0x40210000 with prefix
    // "app-" goes to "app-0x10000.bin".
    irom_file.emplace(prefix + strfmt("0x%05x.bin", irom->addr - 0x40200000u));
    irom_file->write(irom->data);
  }
  AtomicOutputFile main_file(prefix + "0x00000.bin");
  out.write_to(main_file);
  if (irom_file) irom_file->commit();
  main_file.commit();
}

// ---- version 2 ----

void VYN5170V2FirmwareImage::load(std::istream& in) {
  uint8_t count = load_common_header(in, IMAGE_V2_MAGIC);
  // In the first header this byte is a fixed marker, not a number of segments to read, so another
  // value only raises a warning. The real count comes from the second header.
  if (count != IMAGE_V2_SEGMENT) events->warning("unexpected_segment_count", {{"count", count}});
  ImageSegment& irom = load_segment(in, true);
  // Matches what assemble() writes: the flash segment has address 0 and takes no part in the
  // checksum.
  irom.addr = 0;
  irom.include_in_checksum = false;
  // The second header overwrites these fields, so the first values are kept for comparison. After
  // loading, the image holds those of the second header.
  uint8_t first_mode = flash_mode, first_sf = flash_size_freq;
  uint32_t first_entry = entrypoint;
  count = load_common_header(in, VYN_IMAGE_MAGIC);
  if (first_mode != flash_mode)
    events->warning("headers_disagree", {{"field", "flash_mode"}, {"first", first_mode}, {"second", flash_mode}});
  if (first_sf != flash_size_freq)
    events->warning("headers_disagree",
                    {{"field", "flash_size_freq"}, {"first", first_sf}, {"second", flash_size_freq}});
  if (first_entry != entrypoint)
    events->warning("headers_disagree", {{"field", "entrypoint"}, {"first", first_entry}, {"second", entrypoint}});
  for (unsigned i = 0; i < count; ++i) load_segment(in);
  checksum = read_checksum(in);
  verify();
}

std::string VYN5170V2FirmwareImage::default_output_name(const std::string& input) const {
  const ImageSegment* irom = get_irom_segment();
  // Rounded down to 4 KB, which drops the 16 bytes of image and segment header in front of the
  // data. A segment at 0x40201010 gives 0x1010, then 0x1000, so "app.elf" becomes
  // "app-0x01000.bin".
  uint32_t offs = irom ? (irom->addr - 0x40200000u) & ~uint32_t(0xFFF) : 0;
  return strip_extension(input) + strfmt("-0x%05x.bin", offs);
}

ImageWriter VYN5170V2FirmwareImage::assemble() const {
  ImageWriter out;
  out.put_byte(IMAGE_V2_MAGIC);
  out.put_byte(IMAGE_V2_SEGMENT);
  out.put_byte(flash_mode);
  out.put_byte(flash_size_freq);
  out.put_le32(entrypoint);
  const ImageSegment* irom = get_irom_segment();
  // The last argument pads the data to a multiple of 16: 20 bytes get 12 more, and the outer % 16
  // turns a full 16 into 0. std::nullopt keeps the segment out of the checksum.
  if (irom) save_segment(out, 0, irom->data, std::nullopt, (16 - irom->data.size() % 16) % 16);
  auto rest = get_non_irom_segments();
  write_common_header(out, rest.size());
  std::optional<uint8_t> chk = VYN_CHECKSUM_MAGIC;
  for (const ImageSegment* s : rest) chk = save_segment(out, *s, chk);
  append_checksum(out, *chk);
  uint32_t c = out.crc32();
  out.put_le32((c & 0x80000000u) ? (c ^ 0xFFFFFFFFu) : c + 1);
  return out;
}

void VYN5170V2FirmwareImage::save(const std::string& name) { assemble().save(name); }

// ---- version 3 ----

ImageWriter VYN5170V3FirmwareImage::assemble_v3() const {
  std::vector<const ImageSegment*> all;
  for (const auto& s : segments)
    if (!s.data.empty()) all.push_back(&s);
  // Sorting before the split leaves both lists in address order, and the stable sort keeps image
  // order for equal addresses.
  std::stable_sort(all.begin(), all.end(), [](auto* a, auto* b) { return a->addr < b->addr; });
  std::vector<const ImageSegment*> flash, ram;
  for (auto* s : all) (is_flash_addr(s->addr) ? flash : ram).push_back(s);
  const uint32_t A = irom_align();
  // In sorted order two segments in one A-sized window are neighbours, so comparing pairs is
  // enough. With A = 0x10000, 0x40210010 and 0x4021F000 both divide to 0x4021 and clash.
  for (size_t i = 1; i < flash.size(); ++i)
    if (flash[i]->addr / A == flash[i - 1]->addr / A)
      throw FatalError(
          strfmt("Segment loaded at 0x%08x lands in same 64KB flash mapping as segment loaded at "
                 "0x%08x. Can't generate binary. Suggest changing linker script or ELF to merge "
                 "sections.",
                 flash[i]->addr, flash[i - 1]->addr));
  ImageWriter out;
  // The count is a placeholder, replaced once the segments are written.
  write_common_header(out, 0);
  std::optional<uint8_t> chk = VYN_CHECKSUM_MAGIC;
  size_t count = 0;
  for (auto* s : flash) {
    // A view, so cutting bytes off it leaves the segment's own data unchanged.
    std::span<const uint8_t> d = s->data;
    // This format leaves the first 8 bytes of .flash.rodata out.
    if (s->name && *s->name == ".flash.rodata") d = d.subspan(std::min<size_t>(8, d.size()));
    chk = save_segment(out, s->addr, d, chk);
    ++count;
  }
  for (auto* s : ram) {
    chk = save_segment(out, *s, chk);
    ++count;
  }
  append_checksum(out, *chk);
  if (count > 255) throw FatalError(strfmt("The image would hold %zu segments, more than its header can count", count));
  // The hash below covers this header byte, so the count must be in place first.
  out.patch_byte(1, uint8_t(count));
  out.put(out.sha256());
  return out;
}

void VYN5170V3FirmwareImage::save(const std::string& name) { assemble_v3().save(name); }

}  // namespace quarvel::image
