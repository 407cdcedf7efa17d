// File-name helpers for default output names.
#pragma once

#include <string>

namespace quarvel::image {
// The path without the extension of its last component ("dir/app.elf" -> "dir/app";
// a leading dot of a file name is not an extension).
std::string strip_extension(const std::string& path);
}  // namespace quarvel::image
