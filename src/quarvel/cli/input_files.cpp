#include "quarvel/cli/input_files.hpp"

#include "quarvel/util/platform.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "quarvel/util/temp_files.hpp"

namespace quarvel {

using image::HexBlock;
using image::INPUT_SIZE_LIMIT;
using image::IntelHexError;
using image::IntelHexReader;
using image::IntelHexTooLarge;

namespace {

// Temporary files made from HEX input; removed when the process ends.
struct TempFiles {
  std::mutex lock;
  std::vector<std::string> paths;
  ~TempFiles() { remove_all(); }
  void remove_all() {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& p : paths) {
      ::unlink(p.c_str());
      forget_temp_file(p);
    }
    paths.clear();
  }
};
TempFiles& temp_files() {
  static TempFiles files;
  return files;
}

FilePtr wrap(std::FILE* f) {
  return FilePtr(f, [](std::FILE* p) {
    if (p) std::fclose(p);
  });
}

// A new temporary ".bin" file, removed when the process ends, open for writing and reading.
OpenedFile new_temp_file() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel_XXXXXX.bin").string();
  int fd = create_temp_file(tmpl, 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
  {
    std::lock_guard<std::mutex> g(temp_files().lock);
    temp_files().paths.push_back(tmpl);
  }
  std::FILE* out = ::fdopen(fd, "w+b");
  if (!out) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), tmpl);
  }
  return {wrap(out), tmpl};
}

// Copies a stream that cannot be rewound into a temporary file, so that the tests for
// HEX and for length, and the writing itself, all see the same bytes from the first.
OpenedFile spool(FilePtr in) {
  OpenedFile out = new_temp_file();
  char buf[65536];
  uint64_t total = 0;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
    total += n;
    if (total > INPUT_SIZE_LIMIT) throw std::system_error(EFBIG, std::generic_category());
    if (std::fwrite(buf, 1, n, out.file.get()) != n) throw std::system_error(errno, std::generic_category(), out.path);
  }
  if (std::ferror(in.get())) throw std::system_error(errno ? errno : EIO, std::generic_category());
  if (std::fflush(out.file.get()) != 0) throw std::system_error(errno, std::generic_category(), out.path);
  std::rewind(out.file.get());
  return out;
}

// The next line of `f` without its '\n', false at the end. A line longer than `max`
// is cut there and `too_long` set: no HEX record is that long.
bool next_line(std::FILE* f, std::string& line, size_t max, bool& too_long) {
  line.clear();
  too_long = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') return true;
    if (line.size() >= max) {
      too_long = true;
      return true;
    }
    line.push_back(static_cast<char>(c));
  }
  return !line.empty();
}

}  // namespace

OpenedFile open_for_reading(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::system_error(errno, std::generic_category());
  FilePtr file = wrap(f);
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) throw std::system_error(errno, std::generic_category());
  // A directory opens, but reading it fails later with a less helpful message.
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category());
  if (!S_ISREG(st.st_mode)) {
    OpenedFile copy = spool(file);
    return {copy.file, copy.path};
  }
  return {file, path};
}

OpenedFile intel_hex_to_bin(OpenedFile input, std::optional<uint32_t> start) {
  std::FILE* f = input.file.get();
  int first = std::fgetc(f);
  std::rewind(f);
  if (first != ':') return input;

  // Read a record at a time: a binary that merely starts with ':' is told apart after
  // its first line, without reading the rest.
  IntelHexReader reader;
  std::vector<HexBlock> blocks;
  try {
    std::string line;
    bool too_long = false;
    // The longest record (255 data bytes) and some trailing blanks.
    constexpr size_t max_line = 1 + 2 * (255 + 5) + 64;
    while (next_line(f, line, max_line, too_long)) {
      if (too_long) throw IntelHexError("line too long for a record");
      reader.line(line);
    }
    if (std::ferror(f)) throw std::system_error(errno ? errno : EIO, std::generic_category(), input.path);
    blocks = reader.finish();
  } catch (const IntelHexTooLarge&) {
    throw;
  } catch (const IntelHexError&) {
    std::rewind(f);
    return input;  // not HEX after all: used as a binary
  }
  std::rewind(f);
  Bytes binary = image::hex_blocks_to_binary(blocks, start);

  OpenedFile out = new_temp_file();
  if (std::fwrite(binary.data(), 1, binary.size(), out.file.get()) != binary.size() || std::fflush(out.file.get()) != 0)
    throw std::system_error(errno, std::generic_category(), out.path);
  std::rewind(out.file.get());
  input.file.reset();
  out.converted = true;
  return out;
}

void remove_hex_temp_files() { temp_files().remove_all(); }

}  // namespace quarvel
