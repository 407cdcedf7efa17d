#include "quarvel/util/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "quarvel/util/platform.hpp"
#include "quarvel/util/temp_files.hpp"

namespace quarvel {
namespace fs = std::filesystem;

namespace {
// The name a chain of symbolic links (dangling ones included) ends at.
std::string resolve_links(const std::string& path) {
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

OutputFile::OutputFile(std::string path, OutputFileError error) : path_(std::move(path)), error_(error) {
  final_path_ = resolve_links(path_);
  // Asked by the path itself: the system follows links that have no name to end at,
  // such as /dev/stdout or /dev/fd/N leading to a pipe.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(true, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      f_ = std::fopen(path_.c_str(), "wb");
      if (!f_) fail(true, errno);
      direct_ = true;
      return;
    }
    keep_mode_ = st.st_mode & 07777;
  }
  std::string tmpl = final_path_ + ".tmp-XXXXXX";
  const int fd = create_temp_file(tmpl);
  if (fd < 0) fail(true, errno);
  tmp_path_ = tmpl;
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    const int err = errno;
    ::close(fd);
    drop_temp();
    fail(true, err);
  }
}

OutputFile::~OutputFile() {
  if (f_) std::fclose(f_);
  if (!committed_ && !direct_) drop_temp();
}

void OutputFile::drop_temp() {
  if (tmp_path_.empty()) return;
  ::unlink(tmp_path_.c_str());
  forget_temp_file(tmp_path_);
  tmp_path_.clear();
}

void OutputFile::fail(bool creating, int err) const { std::rethrow_exception(error_(creating, path_, err)); }

void OutputFile::write(const uint8_t* data, size_t len) {
  if (len && std::fwrite(data, 1, len, f_) != len) fail(false, errno);
  size_ += len;
}

void OutputFile::fill(uint8_t byte, uint64_t n) {
  static thread_local std::vector<uint8_t> block;
  if (block.size() != (1u << 20) || block[0] != byte) block.assign(1u << 20, byte);
  while (n > 0) {
    const size_t k = n > block.size() ? block.size() : size_t(n);
    write(block.data(), k);
    n -= k;
  }
}

void OutputFile::commit() {
  // A new unique file is private to its owner: give it the mode of the file it
  // replaces, or the usual one for a new file.
  if (!direct_) apply_output_mode(f_, keep_mode_);
  const bool failed = std::fflush(f_) != 0 || std::ferror(f_) != 0;
  const int err = errno;
  const bool close_failed = std::fclose(f_) != 0;
  const int close_err = errno;
  f_ = nullptr;
  if (failed || close_failed) fail(false, failed ? err : close_err);
  if (!direct_) {
    if (!replace_file(tmp_path_, final_path_)) fail(true, errno);
    forget_temp_file(tmp_path_);
  }
  committed_ = true;
}

}  // namespace quarvel
