// A small INI reader for quarvel's configuration file.
//
// Written here rather than taken from a system library: the one INI library Debian
// ships for C fixes its dialect when it is built (inline ";" comments that cut values,
// lines past 200 bytes silently split into two), reports a bare line number as its
// error, and knows nothing of UTF-8. The configuration file is often a shared
// setup.cfg or tox.ini, so the reader must take their usual layout (indented
// continuation lines, "=" or ":" separators, "#" and ";" comment lines) and say exactly
// what is wrong when it refuses one.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarvel {

// A file the reader refuses; the message says where and why.
class IniError : public std::runtime_error {
 public:
  explicit IniError(const std::string& message) : std::runtime_error(message) {}
};

// Keys are folded to lower case; section names keep their case.
using IniSection = std::map<std::string, std::string, std::less<>>;
using IniDocument = std::map<std::string, IniSection, std::less<>>;

// Parses UTF-8 INI text; IniError when it is not valid UTF-8 or not well-formed.
IniDocument parse_ini(std::string_view text);

// Position of the first byte that breaks UTF-8, or npos when the text is valid.
size_t find_invalid_utf8(std::string_view text);

}  // namespace quarvel
