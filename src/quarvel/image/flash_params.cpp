/*
 * Converts flash settings between their text names and image header codes. Parsing a size or
 * frequency goes through the loader, the reverse lookups scan the chip's tables directly, and mode
 * codes are the same for every chip.
 */
#include "quarvel/image/flash_params.hpp"

#include "quarvel/loader/loader.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::image {

namespace {
std::optional<std::string_view> name_for(std::span<const FlashParam> table, uint8_t value) {
  for (const auto& e : table)
    if (e.value == value) return e.name;
  return std::nullopt;
}
}  // namespace

// The loader owns these conversions (from the chip's tables); the image code only adds the text forms.
uint8_t parse_flash_size_arg(const ChipDef& chip, std::string_view name) {
  return VYNLoader::parse_flash_size_arg(chip, name);
}

uint8_t parse_flash_freq_arg(const ChipDef& chip, const std::optional<std::string>& name) {
  // A missing or empty name gives code 0 without consulting the chip's table.
  if (!name || name->empty()) return 0;
  return VYNLoader::parse_flash_freq_arg(chip, std::string_view(*name));
}

std::optional<uint8_t> flash_mode_code(std::string_view name) {
  if (name == "qio") return 0;
  if (name == "qout") return 1;
  if (name == "dio") return 2;
  if (name == "dout") return 3;
  return std::nullopt;
}

// The value must be the masked nibble, not the whole header byte: 0x21 splits into 0x20 for the
// size and 0x01 for the frequency.
std::optional<std::string_view> flash_size_name(const ChipDef& chip, uint8_t value) {
  return name_for(chip.FLASH_SIZES, value);
}
std::optional<std::string_view> flash_freq_name(const ChipDef& chip, uint8_t value) {
  return name_for(chip.FLASH_FREQUENCY, value);
}

}  // namespace quarvel::image
