#include "quarvel/cmds/flash_common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {

namespace {
[[noreturn]] void file_error(const std::string& what, const std::string& path, int err) {
  throw FatalError(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

Bytes read_pair_file(const AddrFilename& pair, size_t limit) {
  // The boards of a run over several ports share the parser's handles: one reader at a time.
  static std::mutex handle_lock;
  std::lock_guard<std::mutex> hold(handle_lock);
  std::FILE* f = pair.file.get();
  std::shared_ptr<std::FILE> reopened;
  if (!f) {
    // The parser's handle is gone (a library caller built the pair by hand): read by path.
    reopened.reset(std::fopen(pair.path.c_str(), "rb"), [](std::FILE* p) {
      if (p) std::fclose(p);
    });
    if (!reopened) file_error("Cannot read", pair.path, errno);
    f = reopened.get();
  }
  std::rewind(f);
  Bytes data;
  // Room for the length known beforehand and the padding the writers add, so that neither
  // reading nor padding moves the bytes.
  struct stat st {};
  if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(std::min(limit, static_cast<size_t>(st.st_size)) + 16);
  uint8_t buf[65536];
  size_t n;
  while (data.size() < limit && (n = std::fread(buf, 1, std::min(sizeof buf, limit - data.size()), f)) > 0)
    data.insert(data.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::rewind(f);
  if (failed) file_error("Cannot read", pair.name.empty() ? pair.path : pair.name, err);
  return data;
}

std::optional<uint64_t> pair_file_size(const AddrFilename& pair) {
  struct stat st {};
  const int rc = pair.file ? ::fstat(::fileno(pair.file.get()), &st) : ::stat(pair.path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool has_security_efuses(const VYNLoader& loader) { return loader.def().IS_VYN71_FAMILY; }

void check_erase_allowed(VYNLoader& loader, bool force) {
  if (force || !has_security_efuses(loader) || loader.secure_download_mode) return;
  if (loader.get_flash_encryption_enabled() || loader.get_secure_boot_enabled()) {
    throw FatalError(
        "Active security features detected, erasing flash is disabled as a safety measure. Use --force to override, "
        "please use with caution, otherwise it may brick your device!");
  }
}

namespace {
// A file-system error: the unexpected-error report (status 1), as for dump_mem.
std::exception_ptr flash_output_error(bool creating, const std::string& path, int err) {
  return std::make_exception_ptr(std::system_error(err, std::generic_category(),
                                                   std::string(creating ? "Cannot create " : "Cannot write ") + path));
}
}  // namespace

PendingOutput::PendingOutput(const std::string& target) : OutputFile(target, flash_output_error) {}

}  // namespace quarvel::cmds
