// Error types through which every expected failure of quarvel travels. They share one
// base, Error, with a kind and the cause that led to it; they are caught once, at the top
// (cli/entry), which alone chooses the exit status from the kind.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

using Bytes = std::vector<uint8_t>;

// What went wrong, as far as a caller may want to react to it.
enum class ErrorKind {
  failure,        // the operation failed; the message says why
  timeout,        // the chip did not answer in time, or its answer stopped halfway
  refused,        // the chip answered with a failure status (see Error::chip_status)
  unsupported,    // this chip, ROM or mode lacks the operation
  bad_input,      // the command line, a file or a value given is not usable
  no_answer,      // the chip stopped responding for good
  verify_failed,  // data read back differs from what was written
  serial,         // the serial port itself failed (Error::os_errno when known)
};

// Stable lower-case name of a kind ("timeout", "bad_input"), as the JSON stream shows it.
std::string_view error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, ErrorKind kind = ErrorKind::failure)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  // The failure that led to this one, if it was wrapped.
  const std::exception_ptr& cause() const { return cause_; }
  // The status word the chip answered with, for ErrorKind::refused.
  std::optional<uint16_t> chip_status() const { return chip_status_; }

  Error& with_kind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  Error& with_cause(std::exception_ptr cause) {
    cause_ = std::move(cause);
    return *this;
  }

 protected:
  std::optional<uint16_t> chip_status_;

 private:
  ErrorKind kind_;
  std::exception_ptr cause_;
};

// A failure the user is meant to read as a message (the name is older than the kinds;
// callers that care look at kind()).
class FatalError : public Error {
 public:
  explicit FatalError(const std::string& message, ErrorKind kind = ErrorKind::failure) : Error(message, kind) {}

  // Builds (does not throw) an error from a loader's status bytes:
  // "<message> (result was C100: Bad data checksum)".
  static FatalError WithResult(const std::string& message, const Bytes& result);
};

// Raised by the availability guards and by operations a ROM lacks.
class NotImplementedInROMError : public FatalError {
 public:
  explicit NotImplementedInROMError(const std::string& message) : FatalError(message, ErrorKind::unsupported) {}
  // "<chip_name> ROM does not support function <function>."
  NotImplementedInROMError(std::string_view chip_name, std::string_view function);
};

class NotSupportedError : public FatalError {
 public:
  // "<function_phrase> is not supported by <chip_name>."
  NotSupportedError(std::string_view chip_name, std::string_view function_phrase);
};

// A command the ROM refused as unknown. Deliberately not a FatalError: connecting and
// detection catch it by name to recognise Secure Download Mode.
class UnsupportedCommandError : public Error {
 public:
  UnsupportedCommandError(bool secure_download_mode, uint32_t opcode);
  uint32_t opcode() const { return opcode_; }

 private:
  uint32_t opcode_;
};

// The SLIP reader already failed once; the chip stopped responding.
class SlipStreamEnded : public Error {
 public:
  SlipStreamEnded() : Error("SlipStreamEnded", ErrorKind::no_answer) {}
};

// A reply payload does not have the length its fixed layout needs.
class ReplyFormatError : public Error {
 public:
  ReplyFormatError() : Error("ReplyFormatError") {}
};

// A failure of the serial-port layer (open, read, write, modem lines) that the link
// did not turn into a FatalError.
class SerialException : public Error {
 public:
  explicit SerialException(const std::string& message, int os_errno = 0)
      : Error(message, ErrorKind::serial), os_errno_(os_errno) {}
  // errno of the failing system call, 0 when none (lets callers tell ENOTTY/EINVAL apart).
  int os_errno() const { return os_errno_; }

 private:
  int os_errno_;
};

// A command-line error: usage summary and an error line on standard error.
class CommandLineError : public Error {
 public:
  explicit CommandLineError(const std::string& message) : Error(message, ErrorKind::bad_input) {}
  // `usage` is the usage summary of the (sub)command that failed, `prog` the program
  // and command name that leads the error line ("quarvel write_flash").
  CommandLineError(const std::string& message, std::string usage, std::string prog)
      : Error(message, ErrorKind::bad_input), usage_(std::move(usage)), prog_(std::move(prog)) {}
  const std::string& usage() const { return usage_; }
  const std::string& prog() const { return prog_; }

 private:
  std::string usage_;
  std::string prog_;
};

// Thrown where the process is meant to end with a given status after its output is
// printed (help: 0, no command: 1). Carried up so the library's main never calls exit().
class ExitRequest : public std::exception {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "ExitRequest"; }

 private:
  int status_;
};

// Meaning of a status code, "Unknown result" for codes outside the table.
std::string_view result_code_meaning(uint16_t code);

}  // namespace quarvel
