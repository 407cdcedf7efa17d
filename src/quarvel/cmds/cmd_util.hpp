// Small helpers of the device commands: printf-style text (quarvel::strfmt) and MAC addresses.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quarvel/util/errors.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel::cmds {

// The commands' short name for quarvel::strfmt.
inline std::string strf(const char* fmt, ...) QUARVEL_PRINTF_FORMAT(1, 2);
inline std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrfmt(fmt, ap);
  va_end(ap);
  return out;
}

// Bytes as lower-case hex pairs joined by ':' (MAC addresses).
std::string mac_text(const Bytes& mac);

}  // namespace quarvel::cmds
