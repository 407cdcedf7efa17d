// What every fuzz target shares: a silent console, a scratch file per process, and the
// rule for which exceptions are an answer and which are a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "quarvel/cli/run_settings.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/clock.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"

namespace fuzz {

// Printing costs more than most inputs take to process; nothing is shown.
inline void silence_console() {
  static bool done = [] {
    quarvel::Console::get().redirect(nullptr, nullptr, false);
    // The command line's defaults come from the built-in settings, not from a
    // configuration file that happens to lie around.
    quarvel::set_run_link_settings(quarvel::LinkSettings{});
    return true;
  }();
  (void)done;
}

// A clock whose pauses cost nothing (and keep nothing: a fuzzer runs for hours).
class NoPauseClock : public quarvel::Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(seconds) override {}
};

// What a fuzzed loader is handed: one connection attempt, so a starved reader does not
// slow the fuzzer down (the in-memory port never waits anyway), and no pauses.
inline quarvel::LinkContext quick_link() {
  static NoPauseClock clock;
  quarvel::LinkContext link;
  link.settings.DEFAULT_CONNECT_ATTEMPTS = 1;
  link.clock = &clock;
  return link;
}

// A directory of this process's own under the temporary directory.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("quarvel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return d;
  }();
  return dir;
}

inline std::string write_scratch(const std::string& name, const uint8_t* data, size_t size) {
  std::filesystem::path p = scratch_dir() / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return p.string();
}

[[noreturn]] inline void finding(const char* kind, const char* what) {
  std::fprintf(stderr, "FINDING: %s: %s\n", kind, what);
  std::abort();
}

// Runs `fn`. The program's own error types, file-system errors and plain runtime
// errors are answers to bad input; a logic error (a broken invariant), an allocation
// failure or anything unknown is a finding and aborts, so libFuzzer keeps the input.
template <class Fn>
void expect_handled(Fn&& fn) {
  try {
    fn();
  } catch (const quarvel::SlipStreamEnded&) {
  } catch (const quarvel::ReplyFormatError&) {
  } catch (const quarvel::ExitRequest&) {
  } catch (const std::bad_alloc& e) {
    finding("allocation failure", e.what());
  } catch (const std::logic_error& e) {
    finding("logic error", e.what());
  } catch (const std::runtime_error&) {
    // FatalError and its kinds, SerialException, CommandLineError,
    // UnsupportedCommandError, the reader errors, std::system_error.
  } catch (const std::exception& e) {
    finding("unexpected exception", e.what());
  } catch (...) {
    finding("unexpected exception", "not a std::exception");
  }
}

}  // namespace fuzz
