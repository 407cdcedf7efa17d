#include "quarvel/link/serial_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace quarvel {

namespace {

// A read is handed its wait in seconds; poll() counts it down on the steady clock.
using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

[[noreturn]] void throw_os(const std::string& what, int err) {
  throw SerialException(what + ": " + errno_text(err), err);
}

// Milliseconds left until `deadline` for poll(), -1 for no deadline.
int poll_ms(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

std::optional<SteadyClock::time_point> deadline_for(const Timeout& t) {
  if (!t) return std::nullopt;
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*t));
}

}  // namespace

SerialPort::SerialPort(const std::string& path, uint32_t baud, Timeout write_timeout)
    : path_(path), write_timeout_(write_timeout) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    throw SerialException("Cannot open " + path + ": " + errno_text(err), err);
  }
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    throw SerialException("Cannot open " + path + ": " + what + ": " + errno_text(err), err);
  };
  if (!isatty(fd)) {
    errno = ENOTTY;
    fail("not a serial port");
  }
  // Other programs that honour either convention are kept out while we hold the port.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      errno = EBUSY;
      fail("port is in use by another process");
    }
    fail("cannot lock port");
  }
  if (ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) fail("cannot get exclusive access");

  struct termios tio;
  if (tcgetattr(fd, &tio) != 0) fail("cannot read port settings");
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // VMIN 1 with O_NONBLOCK: "no data" is EAGAIN, so a read of 0 bytes means hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail("cannot apply port settings");
  if (!set_tty_baudrate(fd, baud)) {
    int err = errno;
    ::close(fd);
    throw BaudRateRefused("Cannot set baud rate " + std::to_string(baud) + ": " + errno_text(err), err);
  }
  baud_ = baud;
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) == 0) {
    dtr_ = (bits & TIOCM_DTR) != 0;
    rts_ = (bits & TIOCM_RTS) != 0;
  }
  fd_ = fd;
}

SerialPort::~SerialPort() { close(); }

void SerialPort::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void SerialPort::require_open() const {
  if (fd_ < 0) throw SerialException("Attempting to use a port that is not open");
}

void SerialPort::set_baudrate(uint32_t baud) {
  require_open();
  if (!set_tty_baudrate(fd_, baud)) {
    int err = errno;
    throw BaudRateRefused("Cannot set baud rate " + std::to_string(baud) + ": " + errno_text(err), err);
  }
  baud_ = baud;
}

size_t SerialPort::in_waiting() {
  require_open();
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) throw_os("Cannot query bytes waiting", errno);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// One read() of up to `size` bytes: the count, or 0 when nothing is there yet.
size_t SerialPort::read_now(uint8_t* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_os("Read failed", errno);
    if (n == 0) {
      // A read of 0 bytes is a hang-up: the device is gone.
      throw SerialException(
          "Read failed: device reports readiness to read but returned no data "
          "(device disconnected?)",
          EIO);
    }
    return 0;
  }
}

// Waits until the port has something to read: false once `deadline` has passed first.
bool SerialPort::wait_readable(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    int ms = poll_ms(deadline);
    if (deadline && ms == 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os("Read failed", errno);
    }
    if (r == 0) return false;
    if (p.revents & (POLLERR | POLLNVAL))
      throw SerialException("Read failed: device error (device disconnected?)", EIO);
    if ((p.revents & POLLHUP) && !(p.revents & POLLIN))
      throw SerialException("Read failed: device hung up (device disconnected?)", EIO);
    return true;
  }
}

size_t SerialPort::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  require_open();
  size_t got = 0;
  auto deadline = deadline_for(timeout);
  while (got < size) {
    size_t n = read_now(buf + got, size - got);
    got += n;
    if (n == 0 && !wait_readable(deadline)) break;
  }
  return got;
}

size_t SerialPort::read_available(uint8_t* buf, size_t size, Timeout timeout) {
  require_open();
  if (size == 0) return 0;
  // While a reply streams in, bytes are usually waiting and one read() is the only system
  // call, with no count query before it. Right after a request went out the answer cannot
  // be there yet, so the wait comes first and saves a read that would find nothing.
  const bool reply_pending = wrote_since_read_;
  wrote_since_read_ = false;
  if (!reply_pending) {
    if (size_t n = read_now(buf, size)) return n;
  }
  auto deadline = deadline_for(timeout);
  for (;;) {
    // Out of time: what came meanwhile (or is there at once for a zero wait) still counts.
    if (!wait_readable(deadline)) return read_now(buf, size);
    if (size_t n = read_now(buf, size)) return n;
  }
}

void SerialPort::write(const uint8_t* data, size_t size) {
  require_open();
  wrote_since_read_ = true;
  size_t done = 0;
  auto deadline = deadline_for(write_timeout_);
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // A short write means the driver's buffer is full: another write now would only
      // come back empty, so the wait for room comes first.
      if (done == size) break;
    } else {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_os("Write failed", errno);
    }
    int ms = poll_ms(deadline);
    if (deadline && ms == 0) {
      // Out of time: only a write that itself finds no room ends in the time-out.
      if (n > 0) continue;
      throw SerialException("Write timeout", ETIMEDOUT);
    }
    struct pollfd p = {fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_os("Write failed", errno);
    }
    if (r == 0) throw SerialException("Write timeout", ETIMEDOUT);
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) throw SerialException("Write failed: device disconnected", EIO);
  }
}

void SerialPort::flush() {
  require_open();
  while (tcdrain(fd_) != 0) {
    if (errno != EINTR) throw_os("Flush failed", errno);
  }
}

void SerialPort::reset_input_buffer() {
  require_open();
  if (tcflush(fd_, TCIFLUSH) != 0) throw_os("Cannot discard input", errno);
}

void SerialPort::reset_output_buffer() {
  require_open();
  if (tcflush(fd_, TCOFLUSH) != 0) throw_os("Cannot discard output", errno);
}

void SerialPort::set_line(int bit, bool state) {
  require_open();
  if (ioctl(fd_, state ? TIOCMBIS : TIOCMBIC, &bit) != 0)
    throw_os(std::string("Cannot set ") + (bit == TIOCM_DTR ? "DTR" : "RTS"), errno);
}

void SerialPort::set_dtr(bool state) {
  set_line(TIOCM_DTR, state);
  dtr_ = state;
}

void SerialPort::set_rts(bool state) {
  set_line(TIOCM_RTS, state);
  rts_ = state;
}

void SerialPort::set_dtr_and_rts(bool dtr, bool rts) {
  require_open();
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) throw_os("Cannot read modem lines", errno);
  bits = dtr ? (bits | TIOCM_DTR) : (bits & ~TIOCM_DTR);
  bits = rts ? (bits | TIOCM_RTS) : (bits & ~TIOCM_RTS);
  if (ioctl(fd_, TIOCMSET, &bits) != 0) throw_os("Cannot set modem lines", errno);
  dtr_ = dtr;
  rts_ = rts;
}

}  // namespace quarvel
