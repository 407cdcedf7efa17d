#include "quarvel/util/console.hpp"

#include <cstdio>

#include "quarvel/util/platform.hpp"

namespace quarvel {

static void write_fd(FILE* f, std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

Console::Console() { reset_to_process_streams(); }

Console& Console::get() {
  static Console console;
  return console;
}

void Console::reset_to_process_streams() {
  out_ = [](std::string_view s) { write_fd(stdout, s); };
  err_ = [](std::string_view s) {
    std::fflush(stdout);
    write_fd(stderr, s);
  };
  terminal_ = stdout_is_terminal();
  redirected_ = false;
}

void Console::redirect(Sink out, Sink err, bool terminal) {
  out_ = std::move(out);
  err_ = std::move(err);
  terminal_ = terminal;
  redirected_ = true;
}

void Console::line(std::string_view text) {
  if (!out_) return;
  std::string s(text);
  s += '\n';
  out_(s);
}

void Console::write(std::string_view text) {
  if (out_) out_(text);
}

void Console::error_line(std::string_view text) {
  if (!err_) return;
  std::string s(text);
  s += '\n';
  err_(s);
}

void Console::overwrite(std::string_view message, bool last_line) {
  if (!out_) return;
  if (terminal_) {
    std::string s = "\r";
    s += message;
    if (last_line) s += '\n';
    out_(s);
    if (!redirected_) std::fflush(stdout);
  } else {
    line(message);
  }
}

void Console::flush() {
  if (!redirected_) {
    std::fflush(stdout);
    std::fflush(stderr);
  }
}

ScopedConsoleCapture::ScopedConsoleCapture(bool terminal) {
  Console::get().redirect([this](std::string_view s) { out_.append(s); },
                          [this](std::string_view s) { err_.append(s); }, terminal);
}

ScopedConsoleCapture::~ScopedConsoleCapture() { Console::get().reset_to_process_streams(); }

}  // namespace quarvel
