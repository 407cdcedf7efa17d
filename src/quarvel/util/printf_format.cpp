#include "quarvel/util/printf_format.hpp"

#include <cstdio>

namespace quarvel {

std::string vstrfmt(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  // Most texts (a progress line each block) are short: one pass into a buffer on the
  // stack, and a second pass only for a longer text.
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // The second pass writes its terminator into the string's own spare byte.
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  }
  va_end(again);
  return out;
}

std::string strfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vstrfmt(fmt, ap);
  va_end(ap);
  return out;
}

}  // namespace quarvel
