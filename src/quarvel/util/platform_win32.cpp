/*
 * Does the platform work through Win32 console, module and file calls and the C runtime, turning a
 * failed call into a default, an empty result or false with errno set.
 */
#include <windows.h>
// windows.h first: the headers below depend on it.
#include <io.h>

#include <cerrno>
#include <cstdlib>

#include "quarvel/util/errno_win32.hpp"
#include "quarvel/util/platform.hpp"

namespace quarvel {

bool stdout_is_terminal() { return ::_isatty(::_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

TerminalSize terminal_size() {
  TerminalSize size;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    // The window's edges are inclusive, hence the + 1: Left 0 and Right 119 make 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (columns > 0 && rows > 0) {
      size.columns = static_cast<size_t>(columns);
      size.rows = static_cast<size_t>(rows);
    }
  }
  return size;
}

std::filesystem::path program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit fills the buffer and returns its size, so only a smaller n means a
    // complete path; otherwise the buffer doubles, from 260 to 520, and the call is repeated.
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

bool replace_file(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  // Win32 reports through GetLastError, so the code is translated to keep the promise of errno on
  // failure.
  errno = errno_from_win32(GetLastError());
  return false;
}

void apply_output_mode(std::FILE*, std::optional<unsigned>) {}

}  // namespace quarvel
