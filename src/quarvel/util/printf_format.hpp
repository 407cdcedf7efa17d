// printf-style formatting into a std::string: the one formatter of quarvel's texts.
// Messages keep their C format strings, checked at compile time. MinGW builds use
// MinGW's own C99 printf family (__USE_MINGW_ANSI_STDIO), whose rules are GNU's, not
// those of the system's C runtime that plain "printf" means there.
#pragma once

#include <cstdarg>
#include <string>

#if defined(__MINGW32__)
#define QUARVEL_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QUARVEL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

namespace quarvel {

std::string strfmt(const char* fmt, ...) QUARVEL_PRINTF_FORMAT(1, 2);
// The same for a caller that holds its arguments as a va_list (left unused after).
std::string vstrfmt(const char* fmt, va_list ap) QUARVEL_PRINTF_FORMAT(1, 0);

}  // namespace quarvel
