/*
 * Adjusts the flash settings in a bootloader header just before the image is used. Data passes
 * through a series of checks, and failing one returns it unchanged, with a warning if it does not
 * look like a valid image for the chip. Only then are the requested settings turned into codes and
 * merged into bytes 2 and 3. An unknown setting name throws instead of being skipped.
 */
#include "quarvel/image/header_patch.hpp"

#include <exception>

#include "quarvel/image/byte_io.hpp"
#include "quarvel/image/flash_params.hpp"
#include "quarvel/image/load_image.hpp"

namespace quarvel::image {

namespace {
void report_keep_warning(EventSink& events, uint32_t address, std::string_view setting, std::string_view option,
                         std::string_view value) {
  events.warning("hash_protected_image",
                 {{"address", address}, {"setting", setting}, {"option", option}, {"value", value}});
}
}  // namespace

bool header_patch_may_apply(const ChipDef& chip, uint32_t address, const FlashHeaderSettings& flash) {
  if (address != chip.BOOTLOADER_FLASH_OFFSET) return false;
  return flash.mode != "keep" || flash.freq != "keep" || flash.size != "keep";
}

Bytes update_image_flash_params(const ChipDef& chip, uint32_t address, const FlashHeaderSettings& flash, Bytes data,
                                EventSink& events) {
  if (data.size() < 8) return data;
  if (!header_patch_may_apply(chip, address, flash)) return data;
  const std::string& mode = flash.mode;
  const std::string& freq = flash.freq;
  const std::string& size = flash.size;

  if (data[0] != VYN_IMAGE_MAGIC) {
    events.warning("not_an_image", {{"address", address}});
    return data;
  }
  // The parsed image is only a test and is dropped; any parsing or segment count error becomes a
  // warning and the data goes back untouched.
  try {
    auto img = load_firmware_image_from_bytes(chip.NORMALIZED_NAME, data, events);
    img->verify();
  } catch (const std::exception&) {
    events.warning("invalid_image", {{"address", address}, {"chip", chip.CHIP_NAME}});
    return data;
  }

  // The size test guards byte 23, since only 8 bytes are certain so far. For a protected image,
  // differing settings are reported and not applied, because new header bytes would no longer
  // match its hash.
  const bool hash_protected = chip.IS_VYN71_FAMILY && data.size() > 23 && data[23] == 1;
  uint8_t new_mode = data[2];
  uint8_t new_freq = data[3] & 0x0F;
  uint8_t new_size = data[3] & 0xF0;

  if (mode != "keep") {
    auto code = flash_mode_code(mode);
    if (!code) throw FatalError("Unknown flash mode '" + mode + "'");
    // A setting that already matches causes neither a change nor a warning, even in a protected
    // image.
    if (*code != new_mode) {
      if (hash_protected)
        report_keep_warning(events, address, "mode", "--flash_mode", mode);
      else
        new_mode = *code;
    }
  }
  if (freq != "keep") {
    uint8_t code = parse_flash_freq_arg(chip, freq);
    if (code != new_freq) {
      if (hash_protected)
        report_keep_warning(events, address, "frequency", "--flash_freq", freq);
      else
        new_freq = code;
    }
  }
  if (size != "keep") {
    uint8_t code = parse_flash_size_arg(chip, size);
    if (code != new_size) {
      if (hash_protected)
        report_keep_warning(events, address, "size", "--flash_size", size);
      else
        new_size = code;
    }
  }
  // Size 0x20 and frequency 0x0F combine to 0x2F; with mode 2 the event reports 0x022F.
  uint8_t new_sf = uint8_t(new_size | new_freq);
  if (new_mode != data[2] || new_sf != data[3]) {
    events.stage("flash_params_set", {{"flash_params", (unsigned(new_mode) << 8) | new_sf}});
    data[2] = new_mode;
    data[3] = new_sf;
  }
  return data;
}

}  // namespace quarvel::image
