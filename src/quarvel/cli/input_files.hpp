// The parser's input files: each opened once, a pipe or device read once into a
// temporary file, and an Intel HEX input (image/intel_hex.hpp) turned into a temporary
// binary for the flash commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "quarvel/image/intel_hex.hpp"

namespace quarvel {

using FilePtr = std::shared_ptr<std::FILE>;

// An open file plus the path it was opened from.
struct OpenedFile {
  FilePtr file;
  std::string path;
  bool converted = false;  // `path` is a temporary binary made from Intel HEX
};

// When `input` starts with ':' and reads as Intel HEX, its data goes into a new
// temporary ".bin" file (starting at `start` or at the lowest address) that is
// returned open at position 0, and `input` is closed. Any other file, including a
// ':' file the reader rejects, comes back unchanged at position 0. image::IntelHexError
// only for well-formed HEX that cannot be placed at `start` (data below it, or too large).
OpenedFile intel_hex_to_bin(OpenedFile input, std::optional<uint32_t> start = std::nullopt);

// Opens `path` for binary reading; std::system_error on failure. A pipe, FIFO or device
// can be read only once: it is read here, whole (up to image::INPUT_SIZE_LIMIT bytes, else
// std::system_error EFBIG), into a temporary file that every later reader uses.
OpenedFile open_for_reading(const std::string& path);

// Removes the temporary files made by intel_hex_to_bin (also done at process exit).
void remove_hex_temp_files();

}  // namespace quarvel
