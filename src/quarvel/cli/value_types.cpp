/*
 * Turns text into 64-bit integers with strict checks. The integer functions strip blanks and the
 * sign, then hand the bare digits to parse_digits, which accumulates an unsigned magnitude under a
 * limit that depends on the sign. A failure there becomes a ValueTypeError quoting the text as it
 * was passed in, and the size functions build on arg_auto_int.
 */
#include "quarvel/cli/value_types.hpp"

#include <cctype>
#include <limits>

namespace quarvel {
namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the bases used here, so the caller's comparison with base refuses other
  // characters.
  return 99;
}

// Digits of `base` with single underscores between them (one may also follow a base
// prefix). Nullopt-like failure is signalled by returning false.
bool parse_digits(std::string_view digits, int base, bool after_prefix, bool negative, int64_t& out) {
  if (after_prefix && !digits.empty() && digits.front() == '_') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return false;
  // Magnitudes up to 2^63 so that INT64_MIN is representable.
  const uint64_t limit = negative ? uint64_t(1) << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  char prev = 0;
  for (char c : digits) {
    if (c == '_') {
      if (prev == '_') return false;
      prev = c;
      continue;
    }
    int d = digit_value(c);
    if (d >= base) return false;
    // Checked before multiplying, so value cannot pass the limit. For 9223372036854775807 the last
    // step has value 922337203685477580 and digit 7, which just fits; with digit 8 the quotient
    // drops to 922337203685477579 and the text is refused.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    value = value * base + d;
    prev = c;
  }
  // Negated while unsigned, because 2^63 has no positive int64_t to negate.
  out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return true;
}

[[noreturn]] void reject(std::string_view text, const char* what) {
  throw ValueTypeError("invalid " + std::string(what) + " value: '" + std::string(text) + "'");
}

}  // namespace

int64_t arg_auto_int(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A bare prefix such as "0x" leaves no digits, which parse_digits refuses.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x')
      base = 16;
    else if (p == 'o')
      base = 8;
    else if (p == 'b')
      base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    }
  }
  int64_t value = 0;
  if (!parse_digits(s, base, prefixed, negative, value)) reject(text, "integer");
  // A decimal number with a leading zero could be meant as octal: refuse it unless
  // it is all zeros.
  if (base == 10 && s.size() > 1 && s[0] == '0' && value != 0) reject(text, "integer");
  return value;
}

std::variant<int64_t, SizeAll> arg_auto_size(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered == "all") return SizeAll{};
  return arg_auto_int(text);
}

int64_t arg_auto_chunk_size(std::string_view text) {
  int64_t v = arg_auto_int(text);
  // The low two bits are zero for negative multiples of 4 and for 0 as well, so both pass.
  if ((v & 3) != 0) throw ValueTypeError("Chunk size should be a 4-byte aligned number");
  return v;
}

int64_t arg_decimal_int(std::string_view text) {
  std::string_view s = strip(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int64_t value = 0;
  // No prefix is recognised: "0x10" fails at the x, while "010" is accepted as 10.
  if (!parse_digits(s, 10, false, negative, value)) reject(text, "decimal integer");
  return value;
}

}  // namespace quarvel
