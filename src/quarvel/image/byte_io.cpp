#include "quarvel/image/byte_io.hpp"

#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quarvel::image {

std::string strfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  va_end(ap2);
  return s;
}

MemoryIStream::Buf::Buf(const uint8_t* data, size_t len) {
  char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
  setg(p, p, p + len);
}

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

MemoryIStream::MemoryIStream(const uint8_t* data, size_t len) : std::istream(nullptr), buf_(data, len) {
  rdbuf(&buf_);
}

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
  return read_up_to(f, UINT64_MAX);
}

Bytes sha256(const uint8_t* data, size_t len) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, len, data);
  Bytes out(SHA256_DIGEST_SIZE);
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

uint32_t crc32_of(const uint8_t* data, size_t len) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (len > 0) {
    uInt chunk = len > (1u << 30) ? (1u << 30) : uInt(len);
    c = crc32(c, data, chunk);
    data += chunk;
    len -= chunk;
  }
  return uint32_t(c);
}

namespace {
[[noreturn]] void io_fail(const std::string& what, const std::string& path) {
  throw FatalError(what + " '" + path + "': " + std::strerror(errno));
}

// The name a chain of symbolic links (dangling ones included) ends at.
std::string resolve_links(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p.string();
}
}  // namespace

AtomicOutputFile::AtomicOutputFile(std::string path) : path_(std::move(path)) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path_, ec);
  if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
      !std::filesystem::is_directory(st)) {
    f_ = std::fopen(path_.c_str(), "wb");
    if (!f_) io_fail("Cannot create output file", path_);
    direct_ = true;
    return;
  }
  final_path_ = resolve_links(path_);
  std::vector<char> tmpl(final_path_.begin(), final_path_.end());
  const char suffix[] = ".tmp-XXXXXX";
  tmpl.insert(tmpl.end(), suffix, suffix + sizeof(suffix));
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) io_fail("Cannot create output file", path_);
  tmp_path_ = tmpl.data();
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    ::unlink(tmp_path_.c_str());
    io_fail("Cannot create output file", path_);
  }
}

AtomicOutputFile::~AtomicOutputFile() {
  if (f_) std::fclose(f_);
  if (!committed_ && !direct_ && !tmp_path_.empty()) ::unlink(tmp_path_.c_str());
}

void AtomicOutputFile::write(const uint8_t* data, size_t len) {
  if (len && std::fwrite(data, 1, len, f_) != len) io_fail("Cannot write output file", path_);
  size_ += len;
}

void AtomicOutputFile::fill(uint8_t byte, uint64_t n) {
  static thread_local std::vector<uint8_t> block;
  if (block.size() != (1u << 20) || block[0] != byte) block.assign(1u << 20, byte);
  while (n > 0) {
    size_t k = n > block.size() ? block.size() : size_t(n);
    write(block.data(), k);
    n -= k;
  }
}

void AtomicOutputFile::commit() {
  if (std::fflush(f_) != 0) io_fail("Cannot write output file", path_);
  if (direct_) {
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) io_fail("Cannot write output file", path_);
    committed_ = true;
    return;
  }
  // A new file from mkstemp is private to its owner; give it the usual mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(::fileno(f_), 0666 & ~mask);
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) io_fail("Cannot write output file", path_);
  if (std::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) io_fail("Cannot create output file", path_);
  committed_ = true;
}

void write_file_atomic(const std::string& path, const Bytes& data) {
  AtomicOutputFile f(path);
  f.write(data);
  f.commit();
}

}  // namespace quarvel::image
