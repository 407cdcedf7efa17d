// Error types through which every expected failure of quarvel travels.
// They are caught once, at the top (cli/entry), and mapped to exit statuses there.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

using Bytes = std::vector<uint8_t>;

// A failure the user is meant to read as a message. Exit status 2.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}

  // Builds (does not throw) an error from a loader's status bytes:
  // "<message> (result was C100: Bad data checksum)".
  static FatalError WithResult(const std::string& message, const Bytes& result);
};

// Raised by the availability guards and by operations a ROM lacks.
class NotImplementedInROMError : public FatalError {
 public:
  explicit NotImplementedInROMError(const std::string& message) : FatalError(message) {}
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
class UnsupportedCommandError : public std::runtime_error {
 public:
  UnsupportedCommandError(bool secure_download_mode, uint32_t opcode);
  uint32_t opcode() const { return opcode_; }

 private:
  uint32_t opcode_;
};

// The SLIP reader already failed once; the chip stopped responding. Exit status 2.
class SlipStreamEnded : public std::exception {
 public:
  const char* what() const noexcept override { return "SlipStreamEnded"; }
};

// A reply payload does not have the length its fixed layout needs.
class ReplyFormatError : public std::exception {
 public:
  const char* what() const noexcept override { return "ReplyFormatError"; }
};

// A failure of the serial-port layer (open, read, write, modem lines) that the link
// did not turn into a FatalError. Exit status 1 with the serial-exception report.
class SerialException : public std::runtime_error {
 public:
  explicit SerialException(const std::string& message, int os_errno = 0)
      : std::runtime_error(message), os_errno_(os_errno) {}
  // errno of the failing system call, 0 when none (lets callers tell ENOTTY/EINVAL apart).
  int os_errno() const { return os_errno_; }

 private:
  int os_errno_;
};

// A command-line error: usage summary and an error line on standard error, exit status 2.
class CommandLineError : public std::runtime_error {
 public:
  explicit CommandLineError(const std::string& message) : std::runtime_error(message) {}
  // `usage` is the usage summary of the (sub)command that failed, `prog` the program
  // and command name that leads the error line ("quarvel write_flash").
  CommandLineError(const std::string& message, std::string usage, std::string prog)
      : std::runtime_error(message), usage_(std::move(usage)), prog_(std::move(prog)) {}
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
