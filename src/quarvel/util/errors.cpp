/*
 * Builds the wording and the kind of failures from status codes, reply bytes and opcodes. A
 * loader's status bytes become a 16-bit code, which is looked up in one table and stored in the
 * error next to the finished message, so callers can test the number instead of the text. The
 * constructors fix the kind to unsupported, and kinds in turn map to names for output.
 */
#include "quarvel/util/errors.hpp"

#include "quarvel/util/printf_format.hpp"
#include "quarvel/util/util.hpp"

namespace quarvel {

std::string_view result_code_meaning(uint16_t code) {
  switch (code) {
    case 0x0101:
      return "Out of memory";
    case 0x0102:
      return "Invalid argument";
    case 0x0103:
      return "Invalid state";
    case 0x0104:
      return "Invalid size";
    case 0x0105:
      return "Requested resource not found";
    case 0x0106:
      return "Operation or feature not supported";
    case 0x0107:
      return "Operation timed out";
    case 0x0108:
      return "Received response was invalid";
    case 0x0109:
      return "CRC or checksum was invalid";
    case 0x010A:
      return "Version was invalid";
    case 0x010B:
      return "MAC address was invalid";
    case 0x6001:
      return "Flash operation failed";
    case 0x6002:
      return "Flash operation timed out";
    case 0x6003:
      return "Flash not initialised properly";
    case 0x6004:
      return "Operation not supported by the host SPI bus";
    case 0x6005:
      return "Operation not supported by the flash chip";
    case 0x6006:
      return "Can't write, protection enabled";
    // From here on the low byte of each code is zero, so a reply cut to its first byte still finds
    // its entry: a lone C1 is widened to 0xC100.
    case 0xC000:
      return "Bad data length";
    case 0xC100:
      return "Bad data checksum";
    case 0xC200:
      return "Bad blocksize";
    case 0xC300:
      return "Invalid command";
    case 0xC400:
      return "Failed SPI operation";
    case 0xC500:
      return "Failed SPI unlock";
    case 0xC600:
      return "Not in flash mode";
    case 0xC700:
      return "Inflate error";
    case 0xC800:
      return "Not enough data";
    case 0xC900:
      return "Too much data";
    case 0xFF00:
      return "Command not implemented";
    default:
      return "Unknown result";
  }
}

// The first two bytes form the code, high byte first: C1 00 gives 0xC100. Further bytes appear
// only in the hex text. An empty result gives code 0, which reads "Unknown result", and
// chip_status() then holds 0 rather than being empty.
FatalError FatalError::WithResult(const std::string& message, const Bytes& result) {
  uint16_t code = 0;
  if (result.size() >= 2)
    code = static_cast<uint16_t>((result[0] << 8) | result[1]);
  else if (result.size() == 1)
    code = static_cast<uint16_t>(result[0] << 8);
  FatalError e(message + " (result was " + hexify(result) + ": " + std::string(result_code_meaning(code)) + ")",
               ErrorKind::refused);
  e.chip_status_ = code;
  return e;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::failure:
      return "failure";
    case ErrorKind::timeout:
      return "timeout";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::unsupported:
      return "unsupported";
    case ErrorKind::bad_input:
      return "bad_input";
    case ErrorKind::no_answer:
      return "no_answer";
    case ErrorKind::verify_failed:
      return "verify_failed";
    case ErrorKind::serial:
      return "serial";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind lacks a name.
  return "failure";
}

NotImplementedInROMError::NotImplementedInROMError(std::string_view chip_name, std::string_view function)
    : FatalError(std::string(chip_name) + " ROM does not support function " + std::string(function) + ".",
                 ErrorKind::unsupported) {}

NotSupportedError::NotSupportedError(std::string_view chip_name, std::string_view function_phrase)
    : FatalError(std::string(function_phrase) + " is not supported by " + std::string(chip_name) + ".",
                 ErrorKind::unsupported) {}

// A separate function because the message must be complete before the base class is constructed.
// Opcodes print without leading zeros: 10 becomes 0xa.
static std::string unsupported_message(bool sdm, uint32_t opcode) {
  return sdm ? strfmt("This command (0x%x) is not supported in Secure Download Mode", opcode)
             : strfmt("Invalid (unsupported) command 0x%x", opcode);
}

UnsupportedCommandError::UnsupportedCommandError(bool secure_download_mode, uint32_t opcode)
    : Error(unsupported_message(secure_download_mode, opcode), ErrorKind::unsupported), opcode_(opcode) {}

}  // namespace quarvel
