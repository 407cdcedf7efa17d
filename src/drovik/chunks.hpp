#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drovik/settings.hpp"

namespace drovik {

using Chunk = std::array<std::uint8_t, CHUNK_SIZE>;

// Chunks needed for `size` bytes: the last one may be short (and gets padded).
std::uint64_t chunk_count(std::uint64_t size);

// The file to send, read chunk by chunk. Errors are std::system_error with the
// path in their text.
class ChunkSource {
 public:
  explicit ChunkSource(const std::string& path);
  ~ChunkSource();
  ChunkSource(const ChunkSource&) = delete;
  ChunkSource& operator=(const ChunkSource&) = delete;

  // Size of the file when it was opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Fills `chunk` with the next file bytes and 0x00 after them; returns how
  // many bytes came from the file, 0 at the end.
  std::size_t next(Chunk& chunk);

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace drovik
