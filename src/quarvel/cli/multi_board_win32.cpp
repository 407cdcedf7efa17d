#include <windows.h>

#include <algorithm>

#include "quarvel/cli/multi_board.hpp"

namespace quarvel {

// Windows matches * and ? in the last component of a path; COM ports are no files, so a
// pattern names files here and device names are listed by name or with `all`.
std::vector<std::string> glob_files(const std::string& pattern) {
  std::vector<std::string> out;
  const size_t cut = pattern.find_last_of("/\\");
  const std::string dir = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  WIN32_FIND_DATAA found{};
  HANDLE h = FindFirstFileA(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    out.push_back(dir + found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarvel
