/*
 * Cuts a path at the last dot of its file name, leaving directory names and leading dots alone.
 */
#include "quarvel/image/paths.hpp"

namespace quarvel::image {
std::string strip_extension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  size_t first = path.find_first_not_of('.', base);
  if (first == std::string::npos) return path;
  size_t dot = path.find_last_of('.');
  // The last dot lies before the name proper in "a.b/app" and "dir/.app", so both stay whole.
  if (dot == std::string::npos || dot < first) return path;
  return path.substr(0, dot);
}
}  // namespace quarvel::image
