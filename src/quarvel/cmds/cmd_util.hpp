// Small helpers of the device commands: printf-style text (quarvel::strfmt) and 32-bit option values.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "quarvel/cli/options.hpp"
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

// An integer option that must fit a 32-bit field of a request; `what` names it in the
// error ("Address", "Value", ...). Negative or wider values cannot be sent as they are.
uint32_t u32_arg(const Options& args, std::string_view field, std::string_view what);

// Bytes as lower-case hex pairs joined by ':' (MAC addresses).
std::string mac_text(const Bytes& mac);

}  // namespace quarvel::cmds
