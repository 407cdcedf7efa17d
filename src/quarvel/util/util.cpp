/*
 * Reads bytes, masks and flash sizes, formats bytes as hex, pads data and converts chip names
 * between two forms. The functions keep no state between calls and report bad values by exception.
 * The flash size overloads all end in the string_view one, and strip_chip_name undoes what
 * expand_chip_name adds to a normalized name.
 */
#include "quarvel/util/util.hpp"

#include <bit>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace quarvel {

uint8_t byte(std::span<const uint8_t> data, size_t index) {
  if (index >= data.size()) throw std::out_of_range("byte index out of range");
  return data[index];
}

unsigned mask_to_shift(uint64_t mask) {
  // countr_zero of 0 would give 64, which is too far to shift a 64-bit value.
  if (mask == 0) throw std::invalid_argument("mask_to_shift of a zero mask");
  return static_cast<unsigned>(std::countr_zero(mask));
}

uint64_t flash_size_bytes(std::string_view size) {
  auto scaled = [&](size_t unit_pos, uint64_t unit) -> uint64_t {
    std::string_view digits = size.substr(0, unit_pos);
    uint64_t n = 0;
    // from_chars stops at the first character that is no digit, so end must reach the end of
    // digits: "1.5MB" reads 1, stops at the point and is refused. The division tests for overflow
    // before n * unit is computed.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A unit without a whole number in front of it is as unknown as no unit at all.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n > UINT64_MAX / unit)
      throw FatalError("Unknown size " + std::string(size));
    return n * unit;
  };
  // Text after the unit is ignored: "2MB-c1" finds MB at 1 and gives 2 * 1048576 = 2097152.
  if (auto mb = size.find("MB"); mb != std::string_view::npos) return scaled(mb, 1024 * 1024);
  if (auto kb = size.find("KB"); kb != std::string_view::npos) return scaled(kb, 1024);
  throw FatalError("Unknown size " + std::string(size));
}

// Exact overloads for literals and strings, which could otherwise convert equally well to
// string_view or to the optional.
uint64_t flash_size_bytes(const char* size) { return flash_size_bytes(std::string_view(size)); }
uint64_t flash_size_bytes(const std::string& size) { return flash_size_bytes(std::string_view(size)); }

std::optional<uint64_t> flash_size_bytes(const std::optional<std::string>& size) {
  if (!size) return std::nullopt;
  return flash_size_bytes(std::string_view(*size));
}

std::string hexify(std::span<const uint8_t> data, bool uppercase) {
  const char* digits = uppercase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

Bytes pad_to(Bytes data, size_t alignment, uint8_t pad_character) {
  if (alignment == 0) return data;
  // Ten bytes aligned to 4 leave rem 2 and grow by 2 to 12; empty data has rem 0 and stays empty.
  size_t rem = data.size() % alignment;
  if (rem != 0) data.resize(data.size() + (alignment - rem), pad_character);
  return data;
}

uint64_t get_file_size(const std::string& path) { return std::filesystem::file_size(path); }

// "vyn71t6beta2" turns into "vyn71-t6beta2", then "vyn71-t6(beta2)", then "VYN71-T6(beta2)". The
// input must be normalized already: "vyn71-t6" would get a second hyphen.
std::string expand_chip_name(std::string_view normalized) {
  static constexpr std::string_view kFamily = "vyn71";
  static constexpr std::string_view kBeta = "beta";
  // 1. A hyphen after the family prefix unless the name ends there.
  std::string hyphenated;
  for (size_t i = 0; i < normalized.size();) {
    if (normalized.substr(i, kFamily.size()) == kFamily) {
      hyphenated += kFamily;
      i += kFamily.size();
      if (i < normalized.size()) hyphenated += '-';
    } else {
      hyphenated += normalized[i++];
    }
  }
  // 2. "beta" and the digits after it go into parentheses.
  std::string bracketed;
  for (size_t i = 0; i < hyphenated.size();) {
    if (std::string_view(hyphenated).substr(i, kBeta.size()) == kBeta) {
      size_t j = i + kBeta.size();
      while (j < hyphenated.size() && std::isdigit(static_cast<unsigned char>(hyphenated[j]))) ++j;
      bracketed += '(';
      bracketed.append(hyphenated, i, j - i);
      bracketed += ')';
      i = j;
    } else {
      bracketed += hyphenated[i++];
    }
  }
  // 3. Upper case up to the first parenthesis.
  for (char& c : bracketed) {
    if (c == '(') break;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return bracketed;
}

std::string strip_chip_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '-' || c == '(' || c == ')') continue;
    // tolower needs a value in the range of unsigned char, and a plain char may be negative.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace quarvel
