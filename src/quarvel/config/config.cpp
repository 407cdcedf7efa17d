#include "quarvel/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "quarvel/util/platform.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace quarvel {

const std::vector<std::string_view> CONFIG_OPTIONS = {
    "timeout",
    "chip_erase_timeout",
    "max_timeout",
    "sync_timeout",
    "md5_timeout_per_mb",
    "erase_region_timeout_per_mb",
    "erase_write_timeout_per_mb",
    "mem_end_rom_timeout",
    "serial_write_timeout",
    "connect_attempts",
    "write_block_attempts",
    "reset_delay",
    "custom_reset_sequence",
    "skip_unchanged",
    "compress_level",
};

namespace {

constexpr const char* kSection = "quarvel";
constexpr const char* kCandidateNames[] = {"quarvel.cfg", "setup.cfg", "tox.ini"};

#ifdef _WIN32
constexpr int kConfigOpenFlags = O_RDONLY | O_BINARY;
#else
constexpr int kConfigOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#endif

// A configuration file is small text; anything larger is not one.
constexpr off_t kMaxConfigSize = 1 << 20;

// Reads and parses one file; nothing when the path is not a regular file (a missing
// path, a directory, a FIFO that would never end, a device such as /dev/zero), which
// is no candidate at all. IniError for unreadable, oversized, undecodable or malformed text.
std::optional<IniDocument> read_ini_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer; the type is checked on the
  // descriptor itself, so the file cannot be swapped between check and read.
  const int fd = ::open(path.string().c_str(), kConfigOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw IniError(std::error_code(errno, std::generic_category()).message());
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IniError(std::error_code(errno, std::generic_category()).message());
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > kMaxConfigSize) throw IniError("larger than 1 MiB, not a configuration file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IniError(std::error_code(errno, std::generic_category()).message());
    if (n == 0) break;
    text.append(buf, size_t(n));
    // A file that grows while it is read is cut off at the same bound.
    if (text.size() > size_t(kMaxConfigSize)) throw IniError("larger than 1 MiB, not a configuration file");
  }
  return parse_ini(text);
}

std::optional<std::filesystem::path> home_dir() { return home_directory(); }

std::filesystem::path absolute_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

bool _validate_config_file(const std::filesystem::path& file_path, bool verbose, EventSink& events) {
  IniDocument doc;
  try {
    auto read = read_ini_file(file_path);
    if (!read) return false;
    doc = std::move(*read);
  } catch (const IniError& e) {
    if (verbose) events.warning("config_file_invalid", {{"path", file_path.string()}, {"error", e.what()}});
    return false;
  }
  auto section = doc.find(kSection);
  if (section == doc.end()) return false;
  if (verbose) {
    std::vector<std::string> unknown;  // the section's map already sorts them
    for (const auto& [key, value] : section->second)
      if (std::find(CONFIG_OPTIONS.begin(), CONFIG_OPTIONS.end(), key) == CONFIG_OPTIONS.end()) unknown.push_back(key);
    if (!unknown.empty()) events.warning("config_options_unknown", {{"options", unknown}});
  }
  return true;
}

std::optional<std::filesystem::path> _find_config_file(const std::filesystem::path& dir_path, bool verbose,
                                                       EventSink& events) {
  for (const char* name : kCandidateNames) {
    auto candidate = dir_path / name;
    if (_validate_config_file(candidate, verbose, events)) return candidate;
  }
  return std::nullopt;
}

LoadedConfig load_config_file(bool verbose, EventSink& events) {
  std::optional<std::filesystem::path> found;
  bool from_env = false;
  if (const char* env = std::getenv("QUARVEL_CFGFILE"); env && *env) {
    std::filesystem::path p(env);
    // Checked without reporting: what the variable names is the user's explicit choice,
    // and a file it names that does not serve just falls back to the search.
    if (_validate_config_file(p, false)) {
      found = p;
      from_env = true;
    }
  }
  if (!found) {
    std::vector<std::filesystem::path> dirs;
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dirs.push_back(cwd);
    if (auto home = home_dir()) {
      dirs.push_back(*home / user_config_subdirectory());
      dirs.push_back(*home);
    }
    for (const auto& dir : dirs) {
      if ((found = _find_config_file(dir, verbose, events))) break;
    }
  }

  LoadedConfig result;
  if (!found) return result;
  try {
    auto doc = read_ini_file(*found);
    if (!doc) return result;  // changed between the check and the read
    if (auto it = doc->find(kSection); it != doc->end()) result.section = std::move(it->second);
  } catch (const IniError&) {
    // Changed between the check and the read: treat it as no file.
    return result;
  }
  result.path = absolute_path(*found);
  if (verbose) events.stage("config_loaded", {{"path", result.path->string()}, {"from_environment", from_env}});
  return result;
}

}  // namespace quarvel
