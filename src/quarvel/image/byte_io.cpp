/*
 * Supplies the stream reads, checksums and output files that image code builds on. The stream
 * helpers clear the state flags first, so they still work on a stream that has hit its end, and
 * read_up_to uses remaining to limit its allocation. Failures to open an input go through
 * throw_open_error, while output failures become system errors made by image_output_error.
 */
#include "quarvel/image/byte_io.hpp"

#include "quarvel/util/digest.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace quarvel::image {

MemoryIStream::Buf::Buf(const uint8_t* data, size_t len) {
  // setg wants a non-const pointer, but the bytes are only read. They are not copied, so they must
  // outlive the stream.
  char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
  setg(p, p, p + len);
}

// tellg also arrives here, as offset 0 from the current position. A target equal to the length is
// allowed and means the end; one outside the range returns -1 and leaves the position alone.
std::streambuf::pos_type MemoryIStream::Buf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                     std::ios_base::openmode) {
  off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
  off_type target = base + off;
  if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

std::streambuf::pos_type MemoryIStream::Buf::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

// buf_ does not exist yet when the base is constructed, so the base starts with no buffer; rdbuf
// then attaches it and clears the bad state this caused.
MemoryIStream::MemoryIStream(const uint8_t* data, size_t len) : std::istream(nullptr), buf_(data, len) { rdbuf(&buf_); }

uint64_t tell(std::istream& in) {
  in.clear();
  auto p = in.tellg();
  return p < 0 ? 0 : uint64_t(p);
}

void seek(std::istream& in, uint64_t pos) {
  in.clear();
  in.seekg(std::streamoff(pos), std::ios::beg);
}

uint64_t remaining(std::istream& in) {
  in.clear();
  auto here = in.tellg();
  if (here < 0) return 0;
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  // Puts the position back, so measuring does not disturb the caller's reading.
  in.seekg(here, std::ios::beg);
  return end > here ? uint64_t(end - here) : 0;
}

Bytes read_up_to(std::istream& in, uint64_t n) {
  uint64_t avail = remaining(in);
  if (n > avail) n = avail;
  Bytes out(static_cast<size_t>(n));
  if (n) {
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
    out.resize(static_cast<size_t>(in.gcount()));
  }
  return out;
}

void throw_open_error(const std::string& path) {
  // Saved first, because building the message could change errno.
  int e = errno;
  throw std::runtime_error("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + path + "'");
}

std::ifstream open_input(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw_open_error(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    throw_open_error(path);
  }
  return f;
}

Bytes read_file(const std::string& path) {
  std::ifstream f = open_input(path);
  // The huge count is cut to what the stream holds, so this reads the whole file.
  return read_up_to(f, UINT64_MAX);
}

Bytes sha256(const uint8_t* data, size_t len) {
  // The qualification is needed: the overloads in this namespace hide the outer sha256.
  const Sha256Digest d = quarvel::sha256(std::span<const uint8_t>(data, len));
  return Bytes(d.begin(), d.end());
}

uint32_t crc32_of(const uint8_t* data, size_t len) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (len > 0) {
    // zlib takes its length as uInt, which can be narrower than size_t, so a 3 GiB range goes
    // through in three steps of 1 GiB.
    uInt chunk = len > (1u << 30) ? (1u << 30) : uInt(len);
    c = crc32(c, data, chunk);
    data += chunk;
    len -= chunk;
  }
  return uint32_t(c);
}

namespace {
// A file-system error, not a malformed input: the unexpected-error report (status 1).
std::exception_ptr image_output_error(bool creating, const std::string& path, int err) {
  return std::make_exception_ptr(
      std::system_error(err, std::generic_category(),
                        std::string(creating ? "Cannot create" : "Cannot write") + " output file '" + path + "'"));
}
}  // namespace

AtomicOutputFile::AtomicOutputFile(std::string path) : OutputFile(std::move(path), image_output_error) {}

void write_file_atomic(const std::string& path, const Bytes& data) {
  AtomicOutputFile f(path);
  f.write(data);
  f.commit();
}

}  // namespace quarvel::image
