#include "quarvel/cmds/cmd_util.hpp"

#include <vector>

namespace quarvel::cmds {

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

uint32_t u32_arg(const Options& args, std::string_view field, std::string_view what) {
  const int64_t v = args.get<int64_t>(field);
  if (v < 0 || v > 0xFFFFFFFFLL) {
    throw FatalError(std::string(what) + " " + std::to_string(v) + " does not fit in 32 bits (0 to 0xffffffff).");
  }
  return static_cast<uint32_t>(v);
}

std::string mac_text(const Bytes& mac) {
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += strf("%02x", mac[i]);
  }
  return s;
}

}  // namespace quarvel::cmds
