#include <windows.h>

#include "drovik/serial_port.hpp"

namespace drovik {
namespace {

std::string system_text(DWORD error) {
  char* msg = nullptr;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = n && msg ? std::string(msg, n) : "system error " + std::to_string(error);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t from_handle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

bool supported_baud(int baud) {
  for (int b : {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600})
    if (b == baud) return true;
  return false;
}

// "COM10" only opens as "\\.\COM10".
std::string device_path(const std::string& name) {
  if (name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
      (name[2] == 'M' || name[2] == 'm') && name.find_first_not_of("0123456789", 3) == std::string::npos)
    return "\\\\.\\" + name;
  return name;
}

void configure(HANDLE port, int baud) {
  if (!supported_baud(baud)) throw SerialError("unsupported baud rate " + std::to_string(baud));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) throw SerialError(system_text(GetLastError()));
  dcb.BaudRate = static_cast<DWORD>(baud);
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
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(port, &dcb)) throw SerialError(system_text(GetLastError()));
  // A read completes as soon as one byte is there (the caller bounds the wait); a write
  // when everything has been handed to the driver.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = MAXDWORD - 1;
  if (!SetCommTimeouts(port, &t)) throw SerialError(system_text(GetLastError()));
  // Whatever the device said before we listened belongs to no chunk.
  PurgeComm(port, PURGE_RXCLEAR);
}

enum class Outcome { done, timeout, closed };

// One overlapped read or write, bounded by `limit` and abandoned when `wake` is set.
// `moved` is what was transferred, also when the wait ran out just as bytes came.
Outcome transfer(HANDLE port, HANDLE wake, bool reading, void* buf, DWORD len, DWORD& moved,
                 std::chrono::milliseconds limit) {
  moved = 0;
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) throw SerialError(system_text(GetLastError()));
  struct EventCloser {
    HANDLE h;
    ~EventCloser() { CloseHandle(h); }
  } closer{ov.hEvent};
  const BOOL started = reading ? ReadFile(port, buf, len, nullptr, &ov) : WriteFile(port, buf, len, nullptr, &ov);
  if (!started && GetLastError() != ERROR_IO_PENDING)
    throw SerialError(std::string(reading ? "read failed: " : "write failed: ") + system_text(GetLastError()));
  HANDLE waits[2] = {ov.hEvent, wake};
  const auto ms = limit.count() <= 0 ? 0 : limit.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(limit.count());
  const DWORD which = WaitForMultipleObjects(2, waits, FALSE, ms);
  if (which != WAIT_OBJECT_0) CancelIoEx(port, &ov);
  if (!GetOverlappedResult(port, &ov, &moved, TRUE)) {
    const DWORD error = GetLastError();
    if (error != ERROR_OPERATION_ABORTED)
      throw SerialError(std::string(reading ? "read failed: " : "write failed: ") + system_text(error));
  }
  if (moved > 0 || which == WAIT_OBJECT_0) return Outcome::done;
  return which == WAIT_OBJECT_0 + 1 ? Outcome::closed : Outcome::timeout;
}

}  // namespace

void SerialPort::open(const std::string& device, int baud, std::chrono::milliseconds read_timeout) {
  std::lock_guard lock(state_mutex_);
  if (open_) throw SerialError("port is already open");
  HANDLE port = CreateFileA(device_path(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  if (port == INVALID_HANDLE_VALUE) throw SerialError(system_text(GetLastError()));
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) {
    const DWORD error = GetLastError();
    CloseHandle(port);
    throw SerialError(system_text(error));
  }
  try {
    configure(port, baud);
  } catch (...) {
    CloseHandle(port);
    CloseHandle(wake);
    throw;
  }
  fd_ = from_handle(port);
  wake_read_ = from_handle(wake);
  read_timeout_ = read_timeout;
  open_ = true;
}

bool SerialPort::is_open() const {
  std::lock_guard lock(state_mutex_);
  return open_;
}

bool SerialPort::close() {
  std::unique_lock lock(state_mutex_);
  if (!open_) return false;
  open_ = false;
  // The event stays set from now on, so every wait in progress returns.
  SetEvent(as_handle(wake_read_));
  idle_.wait(lock, [this] { return users_ == 0; });
  CloseHandle(as_handle(fd_));
  CloseHandle(as_handle(wake_read_));
  fd_ = -1;
  wake_read_ = -1;
  return true;
}

SerialPort::Wait SerialPort::receive(const Use& use, std::chrono::milliseconds limit) {
  char buffer[4096];
  DWORD got = 0;
  const Outcome outcome = transfer(as_handle(use.fd()), as_handle(use.wake()), true, buffer, sizeof buffer, got, limit);
  pending_.append(buffer, got);
  received_.fetch_add(got);
  if (outcome == Outcome::done) return Wait::ready;
  return outcome == Outcome::closed ? Wait::closed : Wait::timeout;
}

std::uint64_t SerialPort::input_mark() {
  // Read before the queue: bytes the reader takes in between are counted in neither,
  // so the mark can only come out low, never past a byte that arrived later.
  const std::uint64_t taken = received_.load();
  Use use(*this);
  DWORD errors = 0;
  COMSTAT stat{};
  if (!use.active() || !ClearCommError(as_handle(use.fd()), &errors, &stat)) return taken;
  return taken + stat.cbInQue;
}

void SerialPort::write(std::span<const std::uint8_t> data) {
  Use use(*this);
  if (!use.active()) throw SerialError("the port is closed");
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t left = data.size() - done;
    const DWORD want = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
    DWORD put = 0;
    // No write time-out: wait for the device to drain its queue, as long as it takes.
    const Outcome outcome = transfer(as_handle(use.fd()), as_handle(use.wake()), false,
                                     const_cast<std::uint8_t*>(data.data() + done), want, put, std::chrono::hours(24));
    done += put;
    if (outcome == Outcome::closed) throw SerialError("the port was closed while writing");
  }
}

}  // namespace drovik
