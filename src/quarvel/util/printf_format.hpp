// Compile-time checks of printf-style formats. MinGW builds use MinGW's own C99 printf
// family (__USE_MINGW_ANSI_STDIO), whose rules are GNU's, not those of the system's
// C runtime that plain "printf" means there.
#pragma once

#if defined(__MINGW32__)
#define QUARVEL_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define QUARVEL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif
