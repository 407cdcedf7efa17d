// Small numeric, byte, chip-name and console helpers used all over quarvel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarvel/util/errors.hpp"

namespace quarvel {

// The byte at `index` (std::out_of_range past the end).
uint8_t byte(std::span<const uint8_t> data, size_t index);

// Position of the lowest set bit (0x0000FF00 gives 8). A zero mask is a programming
// error: std::invalid_argument.
unsigned mask_to_shift(uint64_t mask);

// a / b rounded up, without floating point.
constexpr uint64_t div_roundup(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// "4MB" / "2MB-c1" / "512KB" to bytes; FatalError "Unknown size ..." otherwise.
uint64_t flash_size_bytes(std::string_view size);
uint64_t flash_size_bytes(const char* size);
uint64_t flash_size_bytes(const std::string& size);
// Absent in, absent out.
std::optional<uint64_t> flash_size_bytes(const std::optional<std::string>& size);

// Two hex digits per byte, no separators.
std::string hexify(std::span<const uint8_t> data, bool uppercase = true);

// Pads at the end up to the next multiple of `alignment`; aligned data is unchanged.
Bytes pad_to(Bytes data, size_t alignment, uint8_t pad_character = 0xFF);

// Size of a file in bytes; the file-system error passes through.
uint64_t get_file_size(const std::string& path);

// Normalized chip name ("vyn71t6beta2") to its display form ("VYN71-T6(beta2)").
std::string expand_chip_name(std::string_view normalized);
// Any chip name to its normalized form: lower case without "-", "(" and ")".
std::string strip_chip_name(std::string_view name);

}  // namespace quarvel
