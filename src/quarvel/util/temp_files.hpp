// Temporary files that do not outlive the run, even when a signal ends it.
//
// Every temporary file quarvel makes (Intel HEX conversions, the file an output is
// written to before it takes its name) is entered in a registry when it is created.
// The handlers that the process entry installs remove every registered file before
// the signal ends the process. temp_files_posix.cpp handles signals and only reads the
// registry and calls unlink(), write() and raise(), all of which may be called from a
// signal handler; temp_files_win32.cpp handles the console's control events, whose
// handler runs on a thread of its own.
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// Creates a file from a mkstemps() template (six "X" that are replaced, followed by
// `suffix_len` characters that are kept), registers it and returns its open descriptor
// (binary on Windows), or -1 with errno set. The handlers are held back meanwhile, so
// none can end the run between the two steps.
int create_temp_file(std::string& tmpl, int suffix_len = 0);

// Takes a path out of the registry once the caller has removed or renamed the file.
void forget_temp_file(const std::string& path);

// Number of registered paths (for tests).
size_t registered_temp_files();

// Installs the handlers of SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGXFSZ: remove the
// registered files, then end the process by the same signal with its default action
// (so a shell sees "killed by SIGINT", status 130). SIGINT first prints the
// interrupt report on standard error. A signal that was ignored when the program
// started stays ignored (nohup, background jobs). For the process entry only.
// On Windows: Ctrl-C and Ctrl-Break remove the files and end the process with status
// 130 (Ctrl-C after the interrupt report), closing the console with status 129.
void install_signal_cleanup();

// The text printed on standard error when SIGINT ends the run.
void set_interrupt_report(std::string_view text);

}  // namespace quarvel
