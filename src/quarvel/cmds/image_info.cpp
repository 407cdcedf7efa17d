// image_info: reports what an image file holds, as values for the legacy or the extended report.
#include <algorithm>
#include <fstream>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/flash_params.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

namespace {

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

// Text of a fixed-width record field, NUL padding included; invalid UTF-8 shows as
// U+FFFD so a damaged record is still printed.
std::string text_field(const uint8_t* p, size_t n) {
  // Each pass either copies one whole valid UTF-8 sequence or replaces a single byte, so the loop
  // always advances and never reads past n.
  std::string out;
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      // The mask keeps the payload bits of the lead byte: 0x1F for length 2, 0x0F for 3 and 0x07
      // for 4.
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      // Smallest code point that needs each length, indexed by length. It rejects overlong forms:
      // C0 80 decodes to 0, below the 0x80 that two bytes require. Surrogates and values above
      // 0x10FFFF are refused as well.
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a damaged one is still found.
      ++i;
    }
  }
  return out;
}

// Null both for an image of another class and for one without an appended digest, so callers need
// a single test.
const VYN71FirmwareImage* digest_image(const BaseFirmwareImage& img) {
  auto* v = dynamic_cast<const VYN71FirmwareImage*>(&img);
  return v && v->append_digest ? v : nullptr;
}

// File offset and name are optional in a segment, and their keys are left out when unset.
EventFields segment_fields(const BaseFirmwareImage& img, const ImageSegment& s) {
  EventFields f = {{"address", s.addr}, {"length", s.data.size()}};
  if (s.file_offs) f["file_offset"] = *s.file_offs;
  if (s.name) f["name"] = *s.name;
  f["memory_types"] = img.memory_types(s);
  return f;
}

// The application or bootloader description record, when the image carries one.
void description_records(const BaseFirmwareImage& img, EventFields& out) {
  // Filled from the start of the DROM and DRAM segments. A later segment of the same kind
  // overwrites an earlier one, and a segment that is both counts as DROM.
  Bytes app, boot;
  for (const auto& s : img.segments) {
    auto types = img.memory_types(s);
    bool drom = std::find(types.begin(), types.end(), "DROM") != types.end();
    bool dram = std::find(types.begin(), types.end(), "DRAM") != types.end();
    if (drom)
      app.assign(s.data.begin(), s.data.begin() + std::ptrdiff_t(std::min<size_t>(256, s.data.size())));
    else if (dram && s.data.size() >= 80)
      boot.assign(s.data.begin(), s.data.begin() + 80);
  }
  if (!app.empty()) {
    // A shorter DROM segment yields fewer than 256 bytes and is passed over here, which keeps the
    // fixed offsets below in range; the furthest field ends at byte 176.
    if (app.size() == 256 && le32(&app[0]) == 0xABCD5432) {
      out["application"] = {{"project_name", text_field(&app[48], 32)},
                            {"app_version", text_field(&app[16], 32)},
                            {"compile_date", text_field(&app[96], 16)},
                            {"compile_time", text_field(&app[80], 16)},
                            {"elf_sha256", hexify(std::span<const uint8_t>(&app[144], 32), false)},
                            {"sdk_version", text_field(&app[112], 32)},
                            {"secure_version", le32(&app[4])}};
    }
    // Any DROM data ends the search, even without a matching first word, so a bootloader record is
    // reported only for images with no DROM bytes.
    return;
  }
  // When not empty, boot holds exactly 80 bytes, enough for the last field, which ends at byte 64.
  if (!boot.empty() && boot[0] == 0x50) {
    out["bootloader"] = {{"version", le32(&boot[4])},
                         {"sdk_version", text_field(&boot[8], 32)},
                         {"compile_time", text_field(&boot[40], 24)}};
  }
}

// Everything the report shows, as values: the legacy report uses a subset.
EventFields image_fields(const BaseFirmwareImage& img, const std::string& chip_title, bool extended) {
  const ChipDef& c = img.rom_loader();
  EventFields f = EventFields::object();
  f["report"] = extended ? "extended" : "legacy";
  f["chip"] = chip_title;
  f["image_version"] = img.version;
  f["entry_point"] = img.entrypoint;
  f["segment_count"] = img.segments.size();
  if (extended) {
    // Undoes the packing done by elf2image: 0x2F splits into size code 0x20 and frequency code
    // 0x0F. The names come from the tables of the image's own chip, and a code missing there is
    // reported as null.
    const uint8_t size_code = img.flash_size_freq & 0xF0, freq_code = img.flash_size_freq & 0x0F;
    f["flash_size_code"] = size_code;
    auto size_name = flash_size_name(c, size_code);
    f["flash_size"] = size_name ? EventFields(std::string(*size_name)) : EventFields(nullptr);
    f["flash_freq_code"] = freq_code;
    auto freq_name = flash_freq_name(c, freq_code);
    f["flash_freq"] = freq_name ? EventFields(std::string(*freq_name)) : EventFields(nullptr);
    static const char* const modes[] = {"QIO", "QOUT", "DIO", "DOUT"};
    f["flash_mode_code"] = img.flash_mode;
    // The bound keeps the index inside the table; a code of 4 or more is reported by number with a
    // null name.
    f["flash_mode"] = img.flash_mode < 4 ? EventFields(modes[img.flash_mode]) : EventFields(nullptr);
    if (auto* v = dynamic_cast<const VYN71FirmwareImage*>(&img)) {
      const CatalogueEntry* e = find_chip_by_image_id(v->chip_id);
      f["extended_header"] = {
          {"wp_pin", v->wp_pin},
          {"wp_pin_disabled", v->wp_pin == VYN71FirmwareImage::WP_PIN_DISABLED},
          {"clk_drv", v->clk_drv},
          {"q_drv", v->q_drv},
          {"d_drv", v->d_drv},
          {"cs0_drv", v->cs_drv},
          {"hd_drv", v->hd_drv},
          {"wp_drv", v->wp_drv},
          {"chip_id", v->chip_id},
          {"chip_id_name", e ? EventFields(std::string(e->def->CHIP_NAME)) : EventFields(nullptr)},
          {"min_rev", v->min_rev},
          {"min_rev_full", v->min_rev_full},
          {"max_rev_full", v->max_rev_full},
      };
    }
  }
  EventFields segs = EventFields::array();
  for (const auto& s : img.segments) segs.push_back(segment_fields(img, s));
  f["segments"] = std::move(segs);
  // Computed afresh from the loaded image, so a mismatch with the stored value is reported as
  // invalid and does not stop the report.
  const uint8_t calc = img.calculate_checksum();
  f["checksum"] = {{"stored", img.checksum}, {"calculated", calc}, {"valid", img.checksum == calc}};
  if (auto* v = digest_image(img))
    f["validation_hash"] = {{"digest", hexify(v->calc_digest, false)}, {"valid", v->stored_digest == v->calc_digest}};
  if (extended) description_records(img, f);
  return f;
}

}  // namespace

void image_info(const ImageInfoOptions& options, EventSink& events) {
  const std::string& path = options.filename;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw_open_error(path);
  // Sent before the content is checked, so path and size are reported even for a file that is then
  // refused.
  events.result("image_file", {{"path", path}, {"size", remaining(f)}});
  Bytes head = read_up_to(f, 24);
  f.close();
  if (head.empty()) throw FatalError("File is empty");
  if (head[0] != 0xE9 && head[0] != 0xEA)
    throw FatalError(strfmt("This is not a valid image (invalid magic number: 0x%x)", head[0]));

  std::string chip = options.chip;
  if (chip == "auto") {
    // Needed only for detection, which reads up to byte 23; with a named chip this length test is
    // skipped.
    if (head.size() < 24)
      throw FatalError(
          strfmt("Truncated image: the file holds only %zu bytes, too few for an image header", head.size()));
    chip = "vyn5170";
    // The ID in byte 12 is looked up only when byte 23 is 0 or 1. Otherwise, or when the ID is
    // unknown, the chip stays vyn5170.
    if (head[23] == 0 || head[23] == 1)
      if (const CatalogueEntry* e = find_chip_by_image_id(head[12])) chip = std::string(e->def->CHIP_NAME);
    events.result("image_type", {{"chip", upper(chip)}});
  }
  auto img = LoadFirmwareImage(chip, path, events);
  // Only version 2 selects the extended report; other values give the legacy one.
  events.result("image", image_fields(*img, upper(chip), options.version == 2));
}

}  // namespace quarvel::cmds
