#include "quarvel/image/header_patch.hpp"

#include <exception>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/flash_params.hpp"
#include "quarvel/image/load_image.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::image {

namespace {
// The option's text, or "keep" when absent or without a value.
std::string setting(const Options& args, std::string_view field) {
  auto v = args.opt<std::string>(field);
  return v && !v->empty() ? *v : std::string("keep");
}
}  // namespace

void print_keep_warning(uint32_t address, std::string_view setting_word, std::string_view option,
                        std::string_view value) {
  print(
      strfmt("Warning: Image file at 0x%x is protected with a hash checksum, so not changing the flash %.*s "
             "setting. Use the %.*s=keep option instead of %.*s=%.*s in order to remove this warning, or use the "
             "--dont-append-digest option for the elf2image command in order to generate an image file without "
             "a hash checksum",
             address, int(setting_word.size()), setting_word.data(), int(option.size()), option.data(),
             int(option.size()), option.data(), int(value.size()), value.data()));
}

bool header_patch_may_apply(const ChipDef& chip, uint32_t address, const Options& args) {
  if (address != chip.BOOTLOADER_FLASH_OFFSET) return false;
  return setting(args, "flash_mode") != "keep" || setting(args, "flash_freq") != "keep" ||
         setting(args, "flash_size") != "keep";
}

Bytes update_image_flash_params(const ChipDef& chip, uint32_t address, const Options& args, Bytes data) {
  if (data.size() < 8) return data;
  if (!header_patch_may_apply(chip, address, args)) return data;
  const std::string mode = setting(args, "flash_mode");
  const std::string freq = setting(args, "flash_freq");
  const std::string size = setting(args, "flash_size");

  if (data[0] != VYN_IMAGE_MAGIC) {
    print(strfmt("Warning: Image file at 0x%x doesn't look like an image file, so not changing any flash settings.",
                 address));
    return data;
  }
  try {
    auto img = load_firmware_image_from_bytes(chip.NORMALIZED_NAME, data);
    img->verify();
  } catch (const std::exception&) {
    print(strfmt("Warning: Image file at 0x%x is not a valid %.*s image, so not changing any flash settings.", address,
                 int(chip.CHIP_NAME.size()), chip.CHIP_NAME.data()));
    return data;
  }

  const bool hash_protected = chip.IS_VYN71_FAMILY && data.size() > 23 && data[23] == 1;
  uint8_t new_mode = data[2];
  uint8_t new_freq = data[3] & 0x0F;
  uint8_t new_size = data[3] & 0xF0;

  if (mode != "keep") {
    auto code = flash_mode_code(mode);
    if (!code) throw FatalError("Unknown flash mode '" + mode + "'");
    if (*code != new_mode) {
      if (hash_protected)
        print_keep_warning(address, "mode", "--flash_mode", mode);
      else
        new_mode = *code;
    }
  }
  if (freq != "keep") {
    uint8_t code = parse_flash_freq_arg(chip, freq);
    if (code != new_freq) {
      if (hash_protected)
        print_keep_warning(address, "frequency", "--flash_freq", freq);
      else
        new_freq = code;
    }
  }
  if (size != "keep") {
    uint8_t code = parse_flash_size_arg(chip, size);
    if (code != new_size) {
      if (hash_protected)
        print_keep_warning(address, "size", "--flash_size", size);
      else
        new_size = code;
    }
  }
  uint8_t new_sf = uint8_t(new_size | new_freq);
  if (new_mode != data[2] || new_sf != data[3]) {
    print(strfmt("Flash params set to 0x%04x", (unsigned(new_mode) << 8) | new_sf));
    data[2] = new_mode;
    data[3] = new_sf;
  }
  return data;
}

}  // namespace quarvel::image
