#include "quarvel/cmds/cmd_util.hpp"

#include <vector>

namespace quarvel::cmds {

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
