// An output file that appears under its final name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "quarvel/util/errors.hpp"

namespace quarvel {

// Builds the error a caller's users see when the output cannot be created (`creating`)
// or written; `err` is the system's error number.
using OutputFileError = std::exception_ptr (*)(bool creating, const std::string& path, int err);

// Bytes go to a temporary file beside the target and commit() renames it into place; a
// writer destroyed without commit() removes the temporary file, so a failure never
// leaves a partial or truncated output behind. A symbolic link is followed (the file it
// names is replaced, the link stays) and a replaced file keeps its mode. A device or
// pipe (/dev/null, a named pipe, /dev/stdout or /dev/fd/N leading to an unnamed pipe)
// is written in place, since renaming onto it would replace the device itself. A
// directory is refused at once. The temporary file is registered (util/temp_files) so
// that a signal ending the run removes it too.
class OutputFile {
 public:
  OutputFile(std::string path, OutputFileError error);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const uint8_t* data, size_t len);
  void write(const Bytes& b) { write(b.data(), b.size()); }
  // Appends n copies of one byte.
  void fill(uint8_t byte, uint64_t n);
  uint64_t size() const { return size_; }
  void commit();
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(bool creating, int err) const;
  void drop_temp();  // removes the temporary file

  std::string path_;
  OutputFileError error_;
  std::string final_path_;  // path_ with its links followed
  std::string tmp_path_;
  std::FILE* f_ = nullptr;
  std::optional<unsigned> keep_mode_;  // of the regular file being replaced
  uint64_t size_ = 0;
  bool committed_ = false;
  bool direct_ = false;  // a device or pipe, written in place
};

}  // namespace quarvel
