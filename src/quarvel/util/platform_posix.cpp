/*
 * Asks POSIX calls about terminals, the program file and the home directory, falling back to a
 * default or an empty result, and also renames files and sets their modes.
 */
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "quarvel/util/platform.hpp"

namespace quarvel {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

TerminalSize terminal_size() {
  TerminalSize size;
  winsize ws{};
  // A terminal may report 0 for a size it does not know, so both values must be positive or both
  // defaults stay.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    size.columns = ws.ws_col;
    size.rows = ws.ws_row;
  }
  return size;
}

std::filesystem::path program_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // An unset or empty HOME leads to the password database's entry for the real user id.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::filesystem::path user_config_subdirectory() { return std::filesystem::path(".config") / "quarvel"; }

bool replace_file(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void apply_output_mode(std::FILE* f, std::optional<unsigned> keep_mode) {
  mode_t mode = 0;
  if (keep_mode) {
    mode = static_cast<mode_t>(*keep_mode);
  } else {
    // umask can only be read by setting it, so it is put back at once; a mask of 022 gives 0666 &
    // ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(::fileno(f), mode);
}

}  // namespace quarvel
