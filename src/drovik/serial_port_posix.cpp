/*
 * Drives a tty: open() claims the device, sets raw mode and creates a wake-up pipe, and reading
 * and writing then use the non-blocking descriptor together with poll. The pipe is polled next to
 * the device, which is how close() interrupts a blocked reader or writer. close() marks the port
 * closed, writes to the pipe, waits until no Use is left and only then closes the descriptors.
 * Received bytes go into pending_ and are counted in received_, on which input_mark() builds.
 */
#include "drovik/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace drovik {
namespace {

std::string system_text(int error) { return std::strerror(error); }

constexpr const char* kBusy = "the port is in use by another program";

speed_t speed_for(int baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      throw SerialError("unsupported baud rate " + std::to_string(baud));
  }
}

void configure(int fd, int baud) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) throw SerialError(system_text(errno));
  ::cfmakeraw(&tio);
  // CLOCAL makes the line ignore modem status signals, and CREAD turns the receiver on.
  tio.c_cflag |= CLOCAL | CREAD;
  // Stop bits and hardware flow control are not covered by cfmakeraw, so they are cleared here.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  // With both at zero a read returns at once with what is there; the waiting is left to poll.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // An unsupported rate throws here, before tcsetattr has changed the device.
  const speed_t speed = speed_for(baud);
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0)
    throw SerialError(system_text(errno));
  // Whatever the device said before we listened belongs to no chunk.
  ::tcflush(fd, TCIFLUSH);
}

void close_quietly(std::intptr_t& fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  fd = -1;
}

}  // namespace

void SerialPort::open(const std::string& device, int baud, std::chrono::milliseconds read_timeout) {
  std::lock_guard lock(state_mutex_);
  if (open_) throw SerialError("port is already open");
  // O_NONBLOCK keeps open from waiting for a carrier and makes later reads and writes report
  // EAGAIN instead of blocking; O_NOCTTY keeps the tty from becoming the controlling terminal.
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Another program holds the line in exclusive mode.
    if (errno == EBUSY) throw SerialError(kBusy + std::string(" (") + system_text(EBUSY) + ")");
    throw SerialError(system_text(errno));
  }
  // Two senders on one line would interleave their chunks: hold the port alone, by
  // both conventions that other programs (quarvel among them) honour.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because closing the descriptor may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw SerialError(error == EWOULDBLOCK ? std::string(kBusy) : "cannot lock the port: " + system_text(error));
  }
  // A descriptor that does not know this request (ENOTTY, EINVAL) is accepted and held by the
  // flock alone.
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
    const int error = errno;
    ::close(fd);
    throw SerialError("cannot take exclusive access: " + system_text(error));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    throw SerialError(system_text(error));
  }
  try {
    configure(fd, baud);
  } catch (...) {
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
    throw;
  }
  // The members change only after every step has succeeded, so a failed open leaves the port
  // closed and open() can be called again.
  fd_ = fd;
  wake_read_ = wake[0];
  wake_write_ = wake[1];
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
  // The pipe stays readable from now on, so every poll in progress returns.
  const char byte = 0;
  [[maybe_unused]] const auto ignored = ::write(static_cast<int>(wake_write_), &byte, 1);
  // Waiting lets go of state_mutex_, which the finishing calls need in order to lower users_.
  idle_.wait(lock, [this] { return users_ == 0; });
  close_quietly(fd_);
  close_quietly(wake_read_);
  close_quietly(wake_write_);
  return true;
}

SerialPort::Wait SerialPort::poll_fd(Handle fd, short events, std::chrono::milliseconds limit) {
  int wake;
  {
    // The lock covers only the copy; the caller's Use keeps close() from releasing the pipe while
    // the poll runs.
    std::lock_guard lock(state_mutex_);
    wake = static_cast<int>(wake_read_);
  }
  pollfd fds[2] = {{static_cast<int>(fd), events, 0}, {wake, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline stays fixed when a signal interrupts the poll. Rounding up turns 0.4 ms left
    // into 1 ms, so the last stretch is slept rather than spun through with a zero time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int rc = ::poll(fds, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw SerialError(system_text(errno));
    }
    // Checked first, so a close wins even when the device is ready too.
    if (fds[1].revents != 0) return Wait::closed;
    if (rc == 0) return Wait::timeout;
    const short got = fds[0].revents;
    // Tested before the error bits: when POLLIN comes together with POLLHUP, the bytes still
    // queued are read before the hang-up is reported.
    if ((got & events) != 0) return Wait::ready;
    if ((got & POLLNVAL) != 0) throw SerialError("the port is no longer valid");
    if ((got & POLLERR) != 0) throw SerialError("the port reported an error");
    if ((got & POLLHUP) != 0) throw SerialError("the device hung up");
  }
}

bool SerialPort::fill_pending(Handle fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    if (got > 0) {
      pending_.append(buffer, static_cast<std::size_t>(got));
      // Atomic because input_mark() reads the count without holding read_mutex_.
      received_.fetch_add(static_cast<std::uint64_t>(got));
      return true;
    }
    // poll has just reported input, so an empty read is taken as a lost device.
    if (got == 0) throw SerialError("the device signalled data but none could be read (disconnected?)");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw SerialError("read failed: " + system_text(errno));
  }
}

SerialPort::Wait SerialPort::receive(const Use& use, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const Wait state = poll_fd(use.fd(), POLLIN, left);
    if (state != Wait::ready) return state;
    if (fill_pending(use.fd())) return Wait::ready;
    // left was taken before the poll, so even a limit of zero gets one poll and, if that reports
    // input, one read.
    if (left.count() <= 0) return Wait::timeout;
  }
}

std::uint64_t SerialPort::input_mark() {
  // Read before the queue: bytes the reader takes in between are counted in neither,
  // so the mark can only come out low, never past a byte that arrived later.
  const std::uint64_t taken = received_.load();
  Use use(*this);
  int queued = 0;
  // A closed port or a failed query counts as an empty queue. With 300 bytes taken and 20 queued
  // the mark is 320.
  if (!use.active() || ::ioctl(static_cast<int>(use.fd()), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  return taken + static_cast<std::uint64_t>(queued);
}

void SerialPort::write(std::span<const std::uint8_t> data) {
  Use use(*this);
  if (!use.active()) throw SerialError("the port is closed");
  std::size_t done = 0;
  while (done < data.size()) {
    // The driver may accept only part: if 600 of 1000 bytes go out, the next turn offers the
    // remaining 400.
    const ssize_t put = ::write(static_cast<int>(use.fd()), data.data() + done, data.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // EAGAIN, or a write that took nothing, goes on to the wait below. Its 24 hours are 86,400,000
    // ms, which fits poll's int, and running out of them only leads to another write attempt.
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw SerialError("write failed: " + system_text(errno));
    // No room in the output queue: wait for the device to drain it, as long as it takes.
    if (poll_fd(use.fd(), POLLOUT, std::chrono::hours(24)) == Wait::closed)
      throw SerialError("the port was closed while writing");
  }
}

}  // namespace drovik
