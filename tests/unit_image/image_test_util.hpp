// Helpers shared by the image unit tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "quarvel/util/errors.hpp"

namespace quarvel::image::testing {

// Takes ints so that literals such as 0xEF need no casts; values are cut to their low 8 bits.
inline Bytes bytes_of(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

inline Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Reads a little-endian word without a bounds check, so at + 3 must lie inside the buffer.
inline uint32_t rd32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// A fresh directory under the system temporary directory, removed again at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel-image-test-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Reads raw bytes, whitespace included. A file that cannot be opened gives an empty result and no
// error.
inline Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Replaces existing contents. The stream closes on return, so the file can be read back at once.
inline void spit(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline std::string fixture(const std::string& name) { return std::string(TEST_SOURCE_DIR) + "/fixtures/elf/" + name; }

}  // namespace quarvel::image::testing
