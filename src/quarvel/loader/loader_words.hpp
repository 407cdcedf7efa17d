// Small packing helpers shared by the RAM, flash write and flash read operations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quarvel/loader/loader.hpp"
#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/errors.hpp"

namespace quarvel::loader_detail {

// 32-bit little-endian words, the layout of every request's data.
inline Bytes words(std::initializer_list<uint32_t> values) {
  Bytes out;
  out.reserve(values.size() * 4);
  for (uint32_t v : values) put_le32(out, v);
  return out;
}

// Bytes shown as a quoted byte string: printable characters as they are, every other
// byte as a \x escape, e.g. b'OH\x00J'.
inline std::string quoted_bytes(const Bytes& data) {
  static const char* hex = "0123456789abcdef";
  std::string s = "b'";
  for (uint8_t c : data) {
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 0xF];
    }
  }
  return s + "'";
}

// Availability guards: the operation refuses before anything is sent.
inline void stub_function_only(const VYNLoader& l, std::string_view function) {
  if (!l.is_stub()) throw NotImplementedInROMError(l.chip_name(), function);
}
inline void stub_and_vyn71_function_only(const VYNLoader& l, std::string_view function) {
  if (!l.is_stub() && !l.def().ROM_HAS_MD5) throw NotImplementedInROMError(l.chip_name(), function);
}

}  // namespace quarvel::loader_detail
