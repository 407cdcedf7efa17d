#include <windows.h>
// windows.h first: the headers below depend on it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "quarvel/util/platform.hpp"

namespace quarvel {

namespace {
int errno_from_win32(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}
}  // namespace

bool stdout_is_terminal() { return ::_isatty(::_fileno(stdout)) != 0; }

std::filesystem::path program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// The profile folder, as Windows programs take it; HOME is a POSIX convention.
std::optional<std::filesystem::path> home_directory() {
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return std::filesystem::path(profile);
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive && path && *path) return std::filesystem::path(std::string(drive) + path);
  return std::nullopt;
}

std::filesystem::path user_config_subdirectory() { return std::filesystem::path("AppData") / "Local" / "quarvel"; }

std::FILE* create_unique_file(std::string& path_template, int suffix_len) {
  const size_t xs = path_template.size() - static_cast<size_t>(suffix_len) - 6;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> pick(0, sizeof letters - 2);
  for (int tries = 0; tries < 100; ++tries) {
    for (size_t i = 0; i < 6; ++i) path_template[xs + i] = letters[pick(gen)];
    const int fd = ::_open(path_template.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      std::FILE* f = ::_fdopen(fd, "w+b");
      if (!f) {
        const int err = errno;
        ::_close(fd);
        ::_unlink(path_template.c_str());
        errno = err;
      }
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool replace_file(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  errno = errno_from_win32(GetLastError());
  return false;
}

void apply_output_mode(std::FILE*, std::optional<unsigned>) {}

}  // namespace quarvel
