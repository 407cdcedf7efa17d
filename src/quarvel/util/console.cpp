/*
 * Routes program output to replaceable sinks, by default the process's stdout and stderr.
 * Console::get picks the calling thread's console if a ScopedThreadConsole has set one, and the
 * process-wide console otherwise. Failed writes to stdout do not throw; the first error is kept
 * for output_error to report.
 */
#include "quarvel/util/console.hpp"

#include <cerrno>
#include <cstdio>

#include "quarvel/util/platform.hpp"

namespace quarvel {

namespace {
int g_stdout_error = 0;

// Keeps the first error, since later ones are often its consequences. EIO stands in when the
// failed call left errno at 0, because 0 means no error here.
void note_stdout_failure() {
  if (g_stdout_error == 0) g_stdout_error = errno != 0 ? errno : EIO;
}
}  // namespace

static void write_fd(FILE* f, std::string_view s) {
  if (s.empty()) return;
  // Cleared so that a failure is not recorded with an errno left over from an earlier call.
  errno = 0;
  if (std::fwrite(s.data(), 1, s.size(), f) != s.size() && f == stdout) note_stdout_failure();
}

static void flush_stdout() {
  errno = 0;
  // ferror stays set after a failed write, so an earlier loss is noticed even when this flush
  // succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) note_stdout_failure();
}

Console::Console() { reset_to_process_streams(); }

namespace {
thread_local Console* thread_console = nullptr;
}

Console& Console::process() {
  static Console console;
  return console;
}

Console& Console::get() { return thread_console ? *thread_console : process(); }

void Console::reset_to_process_streams() {
  out_ = [](std::string_view s) { write_fd(stdout, s); };
  err_ = [](std::string_view s) {
    // Pushes out buffered stdout first, so that an error appears after the output that preceded it
    // when both go to one place.
    flush_stdout();
    write_fd(stderr, s);
  };
  terminal_ = stdout_is_terminal();
  err_terminal_ = stderr_is_terminal();
  redirected_ = false;
  text_to_error_ = false;
}

void Console::redirect(Sink out, Sink err, bool terminal) {
  out_ = std::move(out);
  err_ = std::move(err);
  terminal_ = terminal;
  err_terminal_ = terminal;
  redirected_ = true;
}

void Console::text_to_error(bool on) { text_to_error_ = on; }

void Console::data(std::string_view text) {
  if (!out_) return;
  out_(text);
  if (!redirected_) flush_stdout();
}

void Console::line(std::string_view text) {
  const Sink& sink = text_sink();
  if (!sink) return;
  // Text and newline go to the sink in one call, so a sink receives the whole line at once.
  std::string s(text);
  s += '\n';
  sink(s);
}

void Console::write(std::string_view text) {
  if (const Sink& sink = text_sink()) sink(text);
}

void Console::error_line(std::string_view text) {
  if (!err_) return;
  std::string s(text);
  s += '\n';
  err_(s);
}

void Console::overwrite(std::string_view message, bool last_line) {
  const Sink& sink = text_sink();
  if (!sink) return;
  if (is_terminal()) {
    // The carriage return moves to the start of the line without clearing it, so a shorter message
    // leaves the old tail visible.
    std::string s = "\r";
    s += message;
    if (last_line) s += '\n';
    sink(s);
    if (!redirected_) {
      if (text_to_error_)
        std::fflush(stderr);
      else
        flush_stdout();
    }
  } else {
    line(message);
  }
}

void Console::flush() {
  if (!redirected_) {
    flush_stdout();
    std::fflush(stderr);
  }
}

int Console::output_error() const { return g_stdout_error; }

ScopedConsoleCapture::ScopedConsoleCapture(bool terminal) {
  // The sinks hold this object's address, so it must stay in place until the destructor replaces
  // them.
  Console::get().redirect([this](std::string_view s) { out_.append(s); },
                          [this](std::string_view s) { err_.append(s); }, terminal);
}

ScopedConsoleCapture::~ScopedConsoleCapture() { Console::get().reset_to_process_streams(); }

// Saves the thread's current console so that scopes can nest. Destroy them on the same thread in
// reverse order, or a stale pointer is put back.
ScopedThreadConsole::ScopedThreadConsole(Console::Sink out, Console::Sink err, bool terminal)
    : previous_(thread_console) {
  console_.redirect(std::move(out), std::move(err), terminal);
  thread_console = &console_;
}

ScopedThreadConsole::~ScopedThreadConsole() { thread_console = previous_; }

}  // namespace quarvel
