/*
 * Reads a file in fixed-size chunks for sending. The constructor opens and sizes it, and repeated
 * calls to next advance through it until one returns 0.
 */
#include "drovik/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <system_error>

namespace drovik {
namespace {

// Bytes as they are: no line-end translation where the C library would do it.
#ifdef _WIN32
constexpr int READ_FLAGS = O_RDONLY | O_BINARY;
#else
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC;
#endif

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

// Adding the remainder separately avoids the overflow that rounding up before dividing could
// cause. Size 0 needs no chunks.
std::uint64_t chunk_count(std::uint64_t size) { return size / CHUNK_SIZE + (size % CHUNK_SIZE != 0 ? 1 : 0); }

ChunkSource::ChunkSource(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), READ_FLAGS);
  if (fd_ < 0) fail(errno, "cannot open '" + path + "'");
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    // close may overwrite errno, so the cause is saved first. The destructor does not run when a
    // constructor throws, hence the explicit close.
    const int error = errno;
    ::close(fd_);
    fail(error, "cannot size '" + path + "'");
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fail(EISDIR, "cannot read '" + path + "'");
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

ChunkSource::~ChunkSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ChunkSource::next(Chunk& chunk) {
  std::size_t filled = 0;
  // A read may return less than asked; looping ensures that only the end of the file shortens a
  // chunk.
  while (filled < chunk.size()) {
    const ssize_t got = ::read(fd_, chunk.data() + filled, chunk.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read '" + path_ + "'");
    }
    filled += static_cast<std::size_t>(got);
  }
  std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(filled), chunk.end(), std::uint8_t{0});
  return filled;
}

}  // namespace drovik
