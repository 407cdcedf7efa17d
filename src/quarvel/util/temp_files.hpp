// Temporary files that do not outlive the run, even when a signal ends it.
//
// Every temporary file quarvel makes (Intel HEX conversions, the file an output is
// written to before it takes its name) is entered in a registry when it is created.
// The handlers that the process entry installs remove every registered file before
// the signal ends the process; they only read the registry and call unlink(), write()
// and raise(), all of which may be called from a signal handler.
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// Creates a file from a mkstemps() template (whose last `suffix_len` characters are
// kept), registers it and returns its open descriptor, or -1 with errno set. The
// signals are held back meanwhile, so none can end the run between the two steps.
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
void install_signal_cleanup();

// The text printed on standard error when SIGINT ends the run.
void set_interrupt_report(std::string_view text);

}  // namespace quarvel
