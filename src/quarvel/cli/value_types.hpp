// Conversions of command-line (and environment) text into option values. A rejected
// text raises ValueTypeError; the parser turns it into a command-line error of the
// option that carried it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "quarvel/cli/options.hpp"

namespace quarvel {

class ValueTypeError : public std::runtime_error {
 public:
  explicit ValueTypeError(const std::string& message) : std::runtime_error(message) {}
};

// Integer with optional sign and base prefix (0x, 0o, 0b; decimal otherwise), blanks
// around it and single underscores between digits. "010" is refused (ambiguous base).
int64_t arg_auto_int(std::string_view text);

// "all" in any case, or an arg_auto_int.
std::variant<int64_t, SizeAll> arg_auto_size(std::string_view text);

// An arg_auto_int that is a multiple of 4.
int64_t arg_auto_chunk_size(std::string_view text);

// Plain decimal integer: optional sign, digits, single underscores, blanks around.
int64_t arg_decimal_int(std::string_view text);

}  // namespace quarvel
