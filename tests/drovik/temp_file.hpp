#pragma once

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace drovik::testing {

// A file with the given bytes that is removed again at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("drovik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".bin");
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Bytes that are never 0x00, so padding can be told from content.
inline std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + i % 251);
  return bytes;
}

// Whether `bytes` start with exactly the bytes of `text`.
template <typename Bytes>
bool starts_with_bytes(const Bytes& bytes, const std::string& text) {
  if (bytes.size() < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != static_cast<unsigned char>(text[i])) return false;
  }
  return true;
}

}  // namespace drovik::testing
