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

#include "quarvel/config/link_settings.hpp"
#include "quarvel/util/console.hpp"
#include "quarvel/util/errors.hpp"

namespace fuzz {

// Printing costs more than most inputs take to process; nothing is shown.
inline void silence_console() {
  static bool done = [] {
    quarvel::Console::get().redirect(nullptr, nullptr, false);
    // Short link time-outs keep a starved reader from slowing the fuzzer down; the
    // in-memory port never waits anyway.
    quarvel::LinkSettings s;
    s.DEFAULT_CONNECT_ATTEMPTS = 1;
    quarvel::set_link_settings(s);
    return true;
  }();
  (void)done;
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
