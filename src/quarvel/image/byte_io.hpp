// Bounded stream reads and all-or-nothing output files: the
// plumbing every image format and image command shares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>

#include "quarvel/util/byte_order.hpp"
#include "quarvel/util/errors.hpp"
#include "quarvel/util/output_file.hpp"
#include "quarvel/util/printf_format.hpp"

namespace quarvel::image {

// A read-only, seekable stream over bytes held elsewhere (no copy is made).
class MemoryIStream : public std::istream {
 public:
  MemoryIStream(const uint8_t* data, size_t len);

 private:
  struct Buf : std::streambuf {
    Buf(const uint8_t* data, size_t len);
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
  };
  Buf buf_;
};

// Number of bytes from the current position to the end of the stream.
uint64_t remaining(std::istream& in);
// Reads up to n bytes, never allocating more than what the stream still holds.
Bytes read_up_to(std::istream& in, uint64_t n);
uint64_t tell(std::istream& in);
void seek(std::istream& in, uint64_t pos);

// A file that cannot be opened is an environment failure, not a malformed input: it
// travels as a plain runtime error carrying the system's text.
[[noreturn]] void throw_open_error(const std::string& path);
Bytes read_file(const std::string& path);
// Opens a file for reading; the open error of throw_open_error when that fails or the
// path is a directory (which opens, but whose size reads as nonsense).
std::ifstream open_input(const std::string& path);

// SHA-256 of a byte range.
Bytes sha256(const uint8_t* data, size_t len);
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
// Standard CRC-32 (zlib / IEEE 802.3).
uint32_t crc32_of(const uint8_t* data, size_t len);

// The output file of the image commands, whose failures are std::system_error reading
// "Cannot create output file '<path>': <reason>" and "Cannot write output file '<path>': <reason>".
class AtomicOutputFile : public OutputFile {
 public:
  explicit AtomicOutputFile(std::string path);
};

void write_file_atomic(const std::string& path, const Bytes& data);

}  // namespace quarvel::image
