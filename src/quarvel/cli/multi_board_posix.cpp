/*
 * Expands a pattern with POSIX glob(), which sorts its matches; a pattern that matches nothing
 * gives an empty list.
 */
#include <glob.h>

#include "quarvel/cli/multi_board.hpp"

namespace quarvel {

std::vector<std::string> glob_files(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

}  // namespace quarvel
