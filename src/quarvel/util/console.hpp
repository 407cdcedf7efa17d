// The output device of the front end. Only cli/ writes here (its printers render the
// core's events); a program using the library can capture or silence it
// (ScopedConsoleCapture). A thread may route its own output elsewhere
// (ScopedThreadConsole): each board of a run over several ports prints through a
// console of its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

class Console {
 public:
  using Sink = std::function<void(std::string_view)>;

  // This thread's console while a ScopedThreadConsole lives on it, otherwise the
  // process-wide console: standard output / standard error by default.
  static Console& get();
  // The process-wide console whatever this thread's routing.
  static Console& process();

  // A whole line on standard output (the newline is added).
  void line(std::string_view text);
  // Text on standard output exactly as given.
  void write(std::string_view text);
  // A whole line on standard error.
  void error_line(std::string_view text);
  // Progress: on a terminal "\r" + message, newline only for the last line; elsewhere
  // one whole line per call.
  void overwrite(std::string_view message, bool last_line = false);
  void flush();
  // Machine-readable data on standard output, flushed, whatever text_to_error says.
  void data(std::string_view text);

  // With `on`, line(), write() and overwrite() go to standard error (standard output then
  // carries only data()); progress overwrites when standard error is a terminal.
  void text_to_error(bool on);

  bool is_terminal() const { return text_to_error_ ? err_terminal_ : terminal_; }

  // The error number of the first write to standard output that failed (a full disk,
  // a closed descriptor), 0 while every write went through. Call after flush().
  int output_error() const;

  // Redirects both streams; an empty sink silences that stream. Used by tests and
  // library callers; `terminal` decides how overwrite() behaves.
  void redirect(Sink out, Sink err, bool terminal);
  void reset_to_process_streams();

 private:
  friend class ScopedThreadConsole;
  Console();
  const Sink& text_sink() const { return text_to_error_ ? err_ : out_; }

  Sink out_;
  Sink err_;
  bool terminal_ = false;
  bool err_terminal_ = false;
  bool redirected_ = false;
  bool text_to_error_ = false;
};

// Captures everything printed while it lives.
class ScopedConsoleCapture {
 public:
  explicit ScopedConsoleCapture(bool terminal = false);
  ~ScopedConsoleCapture();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string out_;
  std::string err_;
};

// Routes everything this thread prints to `out` and `err` while it lives; other threads
// keep theirs. `terminal` decides how overwrite() behaves on this thread.
class ScopedThreadConsole {
 public:
  ScopedThreadConsole(Console::Sink out, Console::Sink err, bool terminal = false);
  ~ScopedThreadConsole();
  ScopedThreadConsole(const ScopedThreadConsole&) = delete;
  ScopedThreadConsole& operator=(const ScopedThreadConsole&) = delete;

 private:
  Console console_;
  Console* previous_;
};

// Shorthands for the front end.
inline void print(std::string_view text) { Console::get().line(text); }
inline void print_overwrite(std::string_view message, bool last_line = false) {
  Console::get().overwrite(message, last_line);
}

}  // namespace quarvel
