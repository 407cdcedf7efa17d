// Flash size and frequency names <-> image header codes, from a chip's tables. Usable
// without a connection (the image commands only know the chip by name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvel/loader/chip.hpp"

namespace quarvel::image {

// Header code of a size name (already in the high nibble); FatalError when the chip's
// table lacks it.
uint8_t parse_flash_size_arg(const ChipDef& chip, std::string_view name);
// Header code of a frequency name; 0 for no name; FatalError when the table lacks it.
uint8_t parse_flash_freq_arg(const ChipDef& chip, const std::optional<std::string>& name);
// "qio" 0, "qout" 1, "dio" 2, "dout" 3; nullopt for anything else.
std::optional<uint8_t> flash_mode_code(std::string_view name);

// First name in table order that has the value, if any.
std::optional<std::string_view> flash_size_name(const ChipDef& chip, uint8_t value);
std::optional<std::string_view> flash_freq_name(const ChipDef& chip, uint8_t value);

}  // namespace quarvel::image
