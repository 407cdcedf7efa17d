/*
 * Checks and interprets text lines from a device: UTF-8 validation, trimming, cutting out the part
 * to echo and spotting the acknowledgement. The functions keep no state.
 */
#include "drovik/device_line.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "drovik/settings.hpp"

namespace drovik {
namespace {

constexpr std::size_t PREFIX_CHARS = 7;
constexpr std::size_t SUFFIX_CHARS = 4;

[[noreturn]] void bad_byte(std::string_view bytes, std::size_t at) {
  char text[96];
  std::snprintf(text, sizeof text, "invalid UTF-8 byte 0x%02x at position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(bytes[at])), at);
  throw DecodeError(text);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

// Validates only: the result is an unchanged copy, and the first malformed sequence throws with
// the position of its lead byte.
std::string decode_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t low;  // smallest code point this length may carry (no overlong forms)
    std::uint32_t code;
    if (lead < 0x80U) {
      ++i;
      continue;
    } else if ((lead & 0xE0U) == 0xC0U) {
      length = 2, low = 0x80, code = lead & 0x1FU;
    } else if ((lead & 0xF0U) == 0xE0U) {
      length = 3, low = 0x800, code = lead & 0x0FU;
    } else if ((lead & 0xF8U) == 0xF0U) {
      length = 4, low = 0x10000, code = lead & 0x07U;
    } else {
      bad_byte(bytes, i);
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= bytes.size() || !is_continuation(static_cast<unsigned char>(bytes[i + k]))) bad_byte(bytes, i);
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3FU);
    }
    // Rejects overlong forms such as C0 80, which would decode to 0, as well as surrogates and
    // values beyond Unicode's range.
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) bad_byte(bytes, i);
    i += length;
  }
  return std::string(bytes);
}

std::string_view strip_spaces(std::string_view text) {
  constexpr std::string_view spaces = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

// Counts characters, not bytes, so a multi-byte character is never cut. The text should already be
// valid UTF-8.
std::string echo_text(std::string_view text) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) starts.push_back(i);
  }
  // Eleven characters or fewer leave nothing between prefix and suffix. With 14, characters 7 to
  // 9, counted from 0, remain.
  if (starts.size() <= PREFIX_CHARS + SUFFIX_CHARS) return {};
  const std::size_t from = starts[PREFIX_CHARS];
  const std::size_t to = starts[starts.size() - SUFFIX_CHARS];
  return std::string(text.substr(from, to - from));
}

std::string echo_line(std::string_view text) { return "VYN71: " + echo_text(text); }

// The acknowledgement may stand anywhere in the line.
bool is_ack(std::string_view text) { return text.find(ACK_TEXT) != std::string_view::npos; }

}  // namespace drovik
