// TCP streams over BSD sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarvel/link/socket_transport.hpp"

namespace quarvel {

namespace {
using SteadyClock = std::chrono::steady_clock;

// Converts the time left into poll's argument: -1 waits without limit, 0 only checks. It is worked
// out anew for each poll, so a repeated wait gets the remainder and not the full time-out again.
int poll_ms(const TcpStream::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }
}  // namespace

// Tries the resolved addresses in turn until one connects. All attempts share one deadline, which
// starts after the name lookup, so a slow first address leaves less time for the next. If none
// connects, the error of the last failed attempt is the one thrown.
TcpStream::TcpStream(const std::string& url, const NetAddress& addr, Timeout connect_timeout) : url_(url) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res);
  if (rc != 0) throw SerialException("Cannot open " + url + ": [Errno -2] " + gai_strerror(rc), ENOENT);
  int last_err = ECONNREFUSED;
  auto deadline = deadline_after(connect_timeout);
  for (auto* ai = res; ai && fd_ < 0; ai = ai->ai_next) {
    // Non-blocking from the start: connect can then be bounded by the deadline, and recv_some and
    // send_all get EAGAIN where they would otherwise block. SOCK_CLOEXEC keeps the descriptor out
    // of programs this process executes.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_err = errno;
        ::close(fd);
        continue;
      }
      // Writability only says that the attempt has ended, not that it succeeded; SO_ERROR below
      // holds the outcome, 0 for a connection.
      struct pollfd p = {fd, POLLOUT, 0};
      int r;
      do r = ::poll(&p, 1, poll_ms(deadline));
      while (r < 0 && errno == EINTR);
      int err = 0;
      socklen_t len = sizeof err;
      if (r <= 0)
        err = r == 0 ? ETIMEDOUT : errno;
      else
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last_err = err;
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    // Turns off Nagle's algorithm, so a small request isn't held back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  freeaddrinfo(res);
  if (fd_ < 0) throw SerialException("Cannot open " + url + ": " + errno_text(last_err), last_err);
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  // Resetting fd_ to -1 makes a second close harmless, such as the destructor's after an explicit
  // one. Without it, a descriptor number reused elsewhere could be closed.
  if (fd_ >= 0) {
    ::close(static_cast<int>(fd_));
    fd_ = -1;
  }
}

void TcpStream::require_open() const {
  if (fd_ < 0) throw SerialException("Attempting to use a port that is not open");
}

size_t TcpStream::available() {
  require_open();
  int n = 0;
  if (ioctl(static_cast<int>(fd_), FIONREAD, &n) != 0)
    throw SerialException("Cannot query bytes waiting: " + errno_text(errno), errno);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool TcpStream::wait_readable(const Deadline& deadline) {
  require_open();
  for (;;) {
    struct pollfd p = {static_cast<int>(fd_), POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(deadline));
    // A signal interrupted the wait; the next round uses the same deadline, so the total wait
    // doesn't grow.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SerialException("Read failed: " + errno_text(errno), errno);
    if (r == 0) return false;
    return true;  // readable, or hung up/error, which recv_some reports
  }
}

size_t TcpStream::recv_some(uint8_t* buf, size_t size) {
  require_open();
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(fd_), buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw SerialException("Read failed: connection closed by " + url_, ECONNRESET);
    if (errno == EINTR) continue;
    // Nothing to read right now, which is not an error: 0 tells the caller to go on to
    // wait_readable. A peer that closed has thrown above.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw SerialException("Read failed: " + errno_text(errno), errno);
  }
}

void TcpStream::send_all(const uint8_t* data, size_t size, const Deadline& deadline) {
  require_open();
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default.
    ssize_t n = ::send(static_cast<int>(fd_), data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw SerialException("Write failed: " + errno_text(errno), errno);
    // The send buffer is full, so wait for room. On a time-out the first `done` bytes have already
    // been handed to the kernel and can't be taken back.
    struct pollfd p = {static_cast<int>(fd_), POLLOUT, 0};
    int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw SerialException("Write timeout", ETIMEDOUT);
    if (r < 0) throw SerialException("Write failed: " + errno_text(errno), errno);
  }
}

}  // namespace quarvel
