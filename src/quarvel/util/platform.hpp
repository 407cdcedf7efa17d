// The few operating-system services the foundation needs that the C++ library does not
// offer portably: platform_posix.cpp and platform_win32.cpp implement them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace quarvel {

// Standard output is a terminal (progress lines rewrite themselves there).
bool stdout_is_terminal();
// The size of the terminal on standard output; 80 by 24 when it does not tell.
struct TerminalSize {
  size_t columns = 80;
  size_t rows = 24;
};
TerminalSize terminal_size();
// Standard error is a terminal (where progress goes when standard output carries data).
bool stderr_is_terminal();

// The running program's own file, empty when the system cannot tell.
std::filesystem::path program_path();

// The user's home directory, if any.
std::optional<std::filesystem::path> home_directory();

// Where per-user configuration lives, relative to the home directory: ".config/quarvel"
// on POSIX systems, "AppData/Local/quarvel" on Windows.
std::filesystem::path user_config_subdirectory();

// Renames `from` onto `to`, replacing a file there (which a plain rename does not do on
// Windows). False with errno set on failure.
bool replace_file(const std::string& from, const std::string& to);

// A new output file gets the mode that `keep_mode` names (the file it replaces had it),
// or the one a newly created file would get; a no-op where files have no such modes.
void apply_output_mode(std::FILE* f, std::optional<unsigned> keep_mode);

}  // namespace quarvel
