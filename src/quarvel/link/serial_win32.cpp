#include "quarvel/link/serial_win32.hpp"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace quarvel {

namespace {

// A read is handed its wait in seconds; COMMTIMEOUTS count it down on the steady clock.
using SteadyClock = std::chrono::steady_clock;

HANDLE h(void* p) { return static_cast<HANDLE>(p); }

// Errno-style numbers for the failures the link and the loader tell apart: a missing
// port, a busy one, and line control the driver does not offer.
int errno_from_win32(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOTTY;
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
      return EIO;
    default:
      return EIO;
  }
}

// "[Errno 2] The system cannot find the file specified": the errno-style number first,
// so the loader's hints match as they do on other systems, then the system's own words.
std::string error_text(DWORD err) {
  char* msg = nullptr;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, err, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = n && msg ? std::string(msg, n) : "system error " + std::to_string(err);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return "[Errno " + std::to_string(errno_from_win32(err)) + "] " + text;
}

[[noreturn]] void throw_last(const std::string& what) {
  const DWORD err = GetLastError();
  throw SerialException(what + ": " + error_text(err), errno_from_win32(err));
}

std::optional<SteadyClock::time_point> deadline_for(const Timeout& t) {
  if (!t) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*t));
}

// Milliseconds until `deadline`, at least 1 while it lies ahead (0 means "no wait" to
// COMMTIMEOUTS); MAXDWORD - 1 without a deadline.
DWORD ms_until(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return MAXDWORD - 1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left >= MAXDWORD - 1 ? MAXDWORD - 1 : static_cast<DWORD>(left);
}

DWORD timeout_ms(const Timeout& t) {
  if (!t) return 0;
  const double ms = *t * 1000.0;
  if (ms <= 0) return 1;
  return ms >= double(MAXDWORD - 1) ? MAXDWORD - 1 : static_cast<DWORD>(ms + 0.999);
}

}  // namespace

std::string win32_device_path(const std::string& name) {
  if (name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
      std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
      std::toupper(static_cast<unsigned char>(name[2])) == 'M' &&
      name.find_first_not_of("0123456789", 3) == std::string::npos)
    return "\\\\.\\" + name;
  return name;
}

SerialPort::SerialPort(const std::string& name, uint32_t baud, Timeout write_timeout)
    : name_(name), write_timeout_(write_timeout) {
  const std::string path = win32_device_path(name);
  // No sharing: a second opener gets "Access is denied" while we hold the port.
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) throw_last("Cannot open " + name);
  auto fail = [&](const std::string& what) {
    const DWORD err = GetLastError();
    CloseHandle(port);
    throw SerialException("Cannot open " + name + ": " + what + ": " + error_text(err), errno_from_win32(err));
  };
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) fail("not a serial port");
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  // Low before any setting takes effect: raising either line can reset the chip.
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!SetCommState(port, &dcb)) {
    const DWORD err = GetLastError();
    CloseHandle(port);
    throw BaudRateRefused("Cannot set baud rate " + std::to_string(baud) + ": " + error_text(err),
                          errno_from_win32(err));
  }
  handle_ = port;
  baud_ = baud;
  dtr_ = false;
  rts_ = false;
  try {
    set_timeouts(0, 0);
  } catch (...) {
    close();
    throw;
  }
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
  if (handle_) {
    CloseHandle(h(handle_));
    handle_ = nullptr;
  }
}

void SerialPort::require_open() const {
  if (!handle_) throw SerialException("Attempting to use a port that is not open");
}

// read_ms 0: return at once with what is there; otherwise wait up to read_ms for the
// first byte and return as soon as any came. write_ms 0: no write time-out.
void SerialPort::set_timeouts(unsigned long read_ms, unsigned long write_ms) {
  if (timeouts_applied_ && read_ms == applied_read_ms_ && write_ms == applied_write_ms_) return;
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = read_ms ? MAXDWORD : 0;
  t.ReadTotalTimeoutConstant = read_ms;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = write_ms;
  if (!SetCommTimeouts(h(handle_), &t)) throw_last("Cannot set port time-outs");
  applied_read_ms_ = read_ms;
  applied_write_ms_ = write_ms;
  timeouts_applied_ = true;
}

void SerialPort::set_baudrate(uint32_t baud) {
  require_open();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h(handle_), &dcb)) throw_last("Cannot set baud rate " + std::to_string(baud));
  dcb.BaudRate = baud;
  // The lines as they are now: a driver that reports them otherwise must not move them
  // (and perhaps reset the chip) along with the rate.
  dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  if (!SetCommState(h(handle_), &dcb)) {
    const DWORD err = GetLastError();
    throw BaudRateRefused("Cannot set baud rate " + std::to_string(baud) + ": " + error_text(err),
                          errno_from_win32(err));
  }
  baud_ = baud;
}

size_t SerialPort::in_waiting() {
  require_open();
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(h(handle_), &errors, &stat)) throw_last("Cannot query bytes waiting");
  return stat.cbInQue;
}

size_t SerialPort::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  require_open();
  size_t got = 0;
  const auto deadline = deadline_for(timeout);
  const DWORD write_ms = timeout_ms(write_timeout_);
  while (got < size) {
    // Waits for the first byte at most until the deadline and returns with whatever
    // is there once one came; with no time left it only takes what is waiting.
    const DWORD wait = ms_until(deadline);
    set_timeouts(wait, write_ms);
    const size_t want = size - got > 0x10000000u ? 0x10000000u : size - got;
    DWORD n = 0;
    if (!ReadFile(h(handle_), buf + got, static_cast<DWORD>(want), &n, nullptr)) throw_last("Read failed");
    got += n;
    if (n == 0 && deadline && (wait == 0 || ms_until(deadline) == 0)) break;
  }
  return got;
}

void SerialPort::write(const uint8_t* data, size_t size) {
  require_open();
  set_timeouts(applied_read_ms_, timeout_ms(write_timeout_));
  size_t done = 0;
  while (done < size) {
    const size_t want = size - done > 0x10000000u ? 0x10000000u : size - done;
    DWORD n = 0;
    if (!WriteFile(h(handle_), data + done, static_cast<DWORD>(want), &n, nullptr)) throw_last("Write failed");
    if (n == 0) throw SerialException("Write timeout", ETIMEDOUT);
    done += n;
  }
}

void SerialPort::flush() {
  require_open();
  if (!FlushFileBuffers(h(handle_))) throw_last("Flush failed");
}

void SerialPort::reset_input_buffer() {
  require_open();
  if (!PurgeComm(h(handle_), PURGE_RXCLEAR | PURGE_RXABORT)) throw_last("Cannot discard input");
}

void SerialPort::reset_output_buffer() {
  require_open();
  if (!PurgeComm(h(handle_), PURGE_TXCLEAR | PURGE_TXABORT)) throw_last("Cannot discard output");
}

void SerialPort::set_dtr(bool state) {
  require_open();
  if (!EscapeCommFunction(h(handle_), state ? SETDTR : CLRDTR)) throw_last("Cannot set DTR");
  dtr_ = state;
}

void SerialPort::set_rts(bool state) {
  require_open();
  if (!EscapeCommFunction(h(handle_), state ? SETRTS : CLRRTS)) throw_last("Cannot set RTS");
  rts_ = state;
}

}  // namespace quarvel
