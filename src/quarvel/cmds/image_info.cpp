// image_info: prints what an image file holds, in the legacy or the extended layout.
#include <algorithm>
#include <fstream>

#include "quarvel/cmds/operations.hpp"
#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/flash_params.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/image/option_access.hpp"
#include "quarvel/targets/catalogue.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel::cmds {

using namespace quarvel::image;

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

std::string hex_prefixed(unsigned v) { return strfmt("0x%x", v); }

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

// Text of a fixed-width record field, NUL padding included; invalid UTF-8 shows as
// U+FFFD so a damaged record is still printed.
std::string text_field(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
      static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void title(const std::string& t) {
  print("");
  print(t);
  print(std::string(t.size(), '='));
}

std::string checksum_word(const BaseFirmwareImage& img) {
  uint8_t calc = img.calculate_checksum();
  return img.checksum == calc ? "valid" : strfmt("invalid - calculated %02x", calc);
}

const VYN71FirmwareImage* digest_image(const BaseFirmwareImage& img) {
  auto* v = dynamic_cast<const VYN71FirmwareImage*>(&img);
  return v && v->append_digest ? v : nullptr;
}

std::string digest_line(const char* label, const VYN71FirmwareImage& v) {
  return strfmt("%s: %s (%s)", label, hexify(v.calc_digest, false).c_str(),
                v.stored_digest == v.calc_digest ? "valid" : "invalid");
}

void legacy_report(const BaseFirmwareImage& img) {
  print(strfmt("Image version: %d", img.version));
  print(img.entrypoint ? strfmt("Entry point: %8x", img.entrypoint) : "Entry point not set");
  print(strfmt("%zu segments", img.segments.size()));
  print("");
  size_t i = 1;
  for (const auto& s : img.segments)
    print(strfmt("Segment %zu: %s [%s]", i++, s.to_string().c_str(), join(img.memory_types(s), ",").c_str()));
  print(strfmt("Checksum: %02x (%s)", img.checksum, checksum_word(img).c_str()));
  if (auto* v = digest_image(img)) print(digest_line("Validation Hash", *v));
}

void description_records(const BaseFirmwareImage& img) {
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
    if (app.size() == 256 && le32(&app[0]) == 0xABCD5432) {
      title("Application information");
      print("Project name: " + text_field(&app[48], 32));
      print("App version: " + text_field(&app[16], 32));
      print("Compile time: " + text_field(&app[96], 16) + " " + text_field(&app[80], 16));
      print("ELF file SHA256: " + hexify(std::span<const uint8_t>(&app[144], 32), false));
      print("VYN-SDK: " + text_field(&app[112], 32));
      print(strfmt("Secure version: %u", le32(&app[4])));
    }
    return;
  }
  if (!boot.empty() && boot[0] == 0x50) {
    title("Bootloader information");
    print(strfmt("Bootloader version: %u", le32(&boot[4])));
    print("VYN-SDK: " + text_field(&boot[8], 32));
    print("Compile time: " + text_field(&boot[40], 24));
  }
}

void extended_report(const BaseFirmwareImage& img, const std::string& chip_title) {
  const ChipDef& c = img.rom_loader();
  title(chip_title + " image header");
  print(strfmt("Image version: %d", img.version));
  print(img.entrypoint ? strfmt("Entry point: %#8x", img.entrypoint) : "Entry point not set");
  print(strfmt("Segments: %zu", img.segments.size()));
  uint8_t size_code = img.flash_size_freq & 0xF0, freq_code = img.flash_size_freq & 0x0F;
  if (auto n = flash_size_name(c, size_code))
    print("Flash size: " + std::string(*n));
  else
    print("WARNING: Invalid flash size (" + hex_prefixed(size_code) + ")");
  if (auto n = flash_freq_name(c, freq_code))
    print("Flash freq: " + std::string(*n));
  else
    print("WARNING: Invalid flash frequency (" + hex_prefixed(freq_code) + ")");
  static const char* const modes[] = {"QIO", "QOUT", "DIO", "DOUT"};
  if (img.flash_mode < 4)
    print(std::string("Flash mode: ") + modes[img.flash_mode]);
  else
    print(strfmt("WARNING: Invalid flash mode (%u)", img.flash_mode));

  if (auto* v = dynamic_cast<const VYN71FirmwareImage*>(&img)) {
    title(chip_title + " extended image header");
    print("WP pin: " + hex_prefixed(v->wp_pin) +
          (v->wp_pin == VYN71FirmwareImage::WP_PIN_DISABLED ? " (disabled)" : ""));
    print("Flash pins drive settings: clk_drv: " + hex_prefixed(v->clk_drv) + ", q_drv: " + hex_prefixed(v->q_drv) +
          ", d_drv: " + hex_prefixed(v->d_drv) + ", cs0_drv: " + hex_prefixed(v->cs_drv) +
          ", hd_drv: " + hex_prefixed(v->hd_drv) + ", wp_drv: " + hex_prefixed(v->wp_drv));
    const CatalogueEntry* e = find_chip_by_image_id(v->chip_id);
    print(strfmt("Chip ID: %u (%s)", v->chip_id, e ? std::string(e->def->CHIP_NAME).c_str() : "Unknown ID"));
    print(strfmt("Minimal chip revision: v%u.%u, (legacy min_rev = %u)", v->min_rev_full / 100u, v->min_rev_full % 100u,
                 v->min_rev));
    print(strfmt("Maximal chip revision: v%u.%u", v->max_rev_full / 100u, v->max_rev_full % 100u));
  }

  title("Segments information");
  print("Segment   Length   Load addr   File offs  Memory types");
  print("-------  -------  ----------  ----------  ------------");
  size_t i = 0;
  for (const auto& s : img.segments)
    print(strfmt("%7zu  0x%05zx  0x%08x  0x%08llx  %s", i++, s.data.size(), s.addr,
                 (unsigned long long)s.file_offs.value_or(0), join(img.memory_types(s), ", ").c_str()));

  title(chip_title + " image footer");
  print("Checksum: " + hex_prefixed(img.checksum) + " (" + checksum_word(img) + ")");
  if (auto* v = digest_image(img)) print(digest_line("Validation hash", *v));
  description_records(img);
}

}  // namespace

void image_info(Options& args) {
  const std::string path = opt_text(args, "filename").value_or("");
  std::ifstream f(path, std::ios::binary);
  if (!f) throw_open_error(path);
  print(strfmt("File size: %llu (bytes)", (unsigned long long)remaining(f)));
  Bytes head = read_up_to(f, 24);
  f.close();
  if (head.empty()) throw FatalError("File is empty");
  if (head[0] != 0xE9 && head[0] != 0xEA)
    throw FatalError(strfmt("This is not a valid image (invalid magic number: 0x%x)", head[0]));

  std::string chip = chip_arg(args);
  if (chip == "auto") {
    if (head.size() < 24)
      throw FatalError(
          strfmt("Truncated image: the file holds only %zu bytes, too few for an image header", head.size()));
    chip = "vyn5170";
    if (head[23] == 0 || head[23] == 1)
      if (const CatalogueEntry* e = find_chip_by_image_id(head[12])) chip = std::string(e->def->CHIP_NAME);
    print("Detected image type: " + upper(chip));
  }
  auto img = LoadFirmwareImage(chip, path);
  if (opt_integer(args, "version").value_or(1) == 2)
    extended_report(*img, upper(chip));
  else
    legacy_report(*img);
}

}  // namespace quarvel::cmds
