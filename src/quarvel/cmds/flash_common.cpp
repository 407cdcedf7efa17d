#include "quarvel/cmds/flash_common.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quarvel/loader/loader.hpp"

namespace quarvel::cmds {
namespace fs = std::filesystem;

namespace {
[[noreturn]] void file_error(const std::string& what, const std::string& path, int err) {
  throw FatalError(what + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::vector<AddrFilename> pair_list(const Options& args, std::string_view field) {
  if (auto pairs = args.opt<std::vector<AddrFilename>>(field)) return *pairs;
  return {};
}

Bytes read_pair_file(const AddrFilename& pair, size_t limit) {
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
  struct stat st{};
  const int rc = pair.file ? ::fstat(::fileno(pair.file.get()), &st) : ::stat(pair.path.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool has_security_efuses(const VYNLoader& loader) { return loader.def().IS_VYN71_FAMILY; }

void check_erase_allowed(VYNLoader& loader, const Options& args) {
  if (args.flag("force") || !has_security_efuses(loader) || loader.secure_download_mode) return;
  if (loader.get_flash_encryption_enabled() || loader.get_secure_boot_enabled()) {
    throw FatalError(
        "Active security features detected, erasing flash is disabled as a safety measure. Use --force to override, "
        "please use with caution, otherwise it may brick your device!");
  }
}

PendingOutput::PendingOutput(const std::string& target) : target_(target) {
  // Renaming onto a device or pipe would replace it; those are written as they are.
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);
  if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st)) {
    file_ = std::fopen(target.c_str(), "wb");
    if (!file_) file_error("Cannot create", target, errno);
    direct_ = true;
    return;
  }
  // A link is followed: the file it names is replaced and the link stays.
  fs::path t(target);
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(t, ec)); ++hops) {
    const fs::path to = fs::read_symlink(t, ec);
    if (ec) break;
    t = to.is_absolute() ? to : t.parent_path() / to;
  }
  final_ = t.string();
  const fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) file_error("Cannot create", target, errno);
  tmp_ = tmpl;
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp_.c_str());
    file_error("Cannot create", target, err);
  }
}

PendingOutput::~PendingOutput() {
  if (file_) std::fclose(file_);
  if (!committed_ && !direct_) ::unlink(tmp_.c_str());
}

void PendingOutput::write(const Bytes& data) {
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), file_) != data.size())
    file_error("Cannot write", target_, errno);
}

void PendingOutput::commit() {
  if (direct_) {
    const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
    const int err = errno;
    const bool close_failed = std::fclose(file_) != 0;
    file_ = nullptr;
    if (failed || close_failed) file_error("Cannot write", target_, failed ? err : errno);
    committed_ = true;
    return;
  }
  // mkstemp makes a private file; the result gets the permissions a new file would get.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(::fileno(file_), 0666 & ~mask);
  const bool failed = std::fflush(file_) != 0 || std::ferror(file_) != 0;
  const int err = errno;
  std::fclose(file_);
  file_ = nullptr;
  if (failed) file_error("Cannot write", target_, err);
  if (std::rename(tmp_.c_str(), final_.c_str()) != 0) file_error("Cannot create", target_, errno);
  committed_ = true;
}

}  // namespace quarvel::cmds
