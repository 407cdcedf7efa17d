/*
 * Formats bytes as text such as 0a:1b; empty input gives an empty string.
 */
#include "quarvel/cmds/cmd_util.hpp"

#include <vector>

namespace quarvel::cmds {

std::string mac_text(const Bytes& mac) {
  std::string s;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) s += ':';
    s += strf("%02x", mac[i]);
  }
  return s;
}

}  // namespace quarvel::cmds
