#include "quarvel/image/flash_params.hpp"

#include "quarvel/util/errors.hpp"

namespace quarvel::image {

namespace {
std::string names_of(std::span<const FlashParam> table) {
  std::string s;
  for (const auto& e : table) {
    if (!s.empty()) s += ", ";
    s += e.name;
  }
  return s;
}
std::optional<std::string_view> name_for(std::span<const FlashParam> table, uint8_t value) {
  for (const auto& e : table)
    if (e.value == value) return e.name;
  return std::nullopt;
}
}  // namespace

uint8_t parse_flash_size_arg(const ChipDef& chip, std::string_view name) {
  for (const auto& e : chip.FLASH_SIZES)
    if (e.name == name) return e.value;
  throw FatalError("Flash size '" + std::string(name) +
                   "' is not supported by this chip type. Supported sizes: " + names_of(chip.FLASH_SIZES));
}

uint8_t parse_flash_freq_arg(const ChipDef& chip, const std::optional<std::string>& name) {
  if (!name || name->empty()) return 0;
  for (const auto& e : chip.FLASH_FREQUENCY)
    if (e.name == *name) return e.value;
  throw FatalError("Flash frequency '" + *name + "' is not supported by this chip type. Supported frequencies: " +
                   names_of(chip.FLASH_FREQUENCY));
}

std::optional<uint8_t> flash_mode_code(std::string_view name) {
  if (name == "qio") return 0;
  if (name == "qout") return 1;
  if (name == "dio") return 2;
  if (name == "dout") return 3;
  return std::nullopt;
}

std::optional<std::string_view> flash_size_name(const ChipDef& chip, uint8_t value) {
  return name_for(chip.FLASH_SIZES, value);
}
std::optional<std::string_view> flash_freq_name(const ChipDef& chip, uint8_t value) {
  return name_for(chip.FLASH_FREQUENCY, value);
}

}  // namespace quarvel::image
