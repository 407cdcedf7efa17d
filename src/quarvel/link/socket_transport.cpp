#include "quarvel/link/socket_transport.hpp"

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

namespace quarvel {

namespace {
using Clock = std::chrono::steady_clock;

int poll_ms(const TcpStream::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }
}  // namespace

NetAddress parse_net_url(const std::string& url, const std::string& scheme) {
  auto bad = [&](const std::string& why) -> SerialException {
    return SerialException("Invalid URL " + url + ": " + why + " (expected " + scheme + "host:port)", EINVAL);
  };
  std::string rest = url.substr(scheme.size());
  NetAddress a;
  auto q = rest.find('?');
  if (q != std::string::npos) {
    a.query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string host;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') throw bad("bad host");
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) throw bad("no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) throw bad("no host");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw bad("port must be a number 1-65535");
  a.host = host;
  a.port = port;
  return a;
}

TcpStream::Deadline TcpStream::deadline_after(Timeout seconds) {
  if (!seconds) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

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
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  freeaddrinfo(res);
  if (fd_ < 0) throw SerialException("Cannot open " + url + ": " + errno_text(last_err), last_err);
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpStream::require_open() const {
  if (fd_ < 0) throw SerialException("Attempting to use a port that is not open");
}

size_t TcpStream::available() {
  require_open();
  int n = 0;
  if (ioctl(fd_, FIONREAD, &n) != 0) throw SerialException("Cannot query bytes waiting: " + errno_text(errno), errno);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool TcpStream::wait_readable(const Deadline& deadline) {
  require_open();
  for (;;) {
    struct pollfd p = {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw SerialException("Read failed: " + errno_text(errno), errno);
    if (r == 0) return false;
    return true;  // readable, or hung up/error, which recv_some reports
  }
}

size_t TcpStream::recv_some(uint8_t* buf, size_t size) {
  require_open();
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw SerialException("Read failed: connection closed by " + url_, ECONNRESET);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw SerialException("Read failed: " + errno_text(errno), errno);
  }
}

void TcpStream::send_all(const uint8_t* data, size_t size, const Deadline& deadline) {
  require_open();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw SerialException("Write failed: " + errno_text(errno), errno);
    struct pollfd p = {fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, poll_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw SerialException("Write timeout", ETIMEDOUT);
    if (r < 0) throw SerialException("Write failed: " + errno_text(errno), errno);
  }
}

SocketTransport::SocketTransport(const std::string& url, Timeout read_timeout, Timeout write_timeout)
    : url_(url),
      tcp_(
          url,
          [&] {
            auto a = parse_net_url(url, "socket://");
            if (!a.query.empty())
              throw SerialException("Invalid URL " + url + ": socket ports take no options", EINVAL);
            return a;
          }(),
          10.0),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {}

size_t SocketTransport::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  size_t got = 0;
  auto deadline = TcpStream::deadline_after(timeout);
  while (got < size) {
    size_t n = tcp_.recv_some(buf + got, size - got);
    got += n;
    if (got == size) break;
    if (n == 0 && !tcp_.wait_readable(deadline)) break;
  }
  return got;
}

void SocketTransport::write(const uint8_t* data, size_t size) {
  tcp_.send_all(data, size, TcpStream::deadline_after(write_timeout_));
}

void SocketTransport::reset_input_buffer() {
  uint8_t scratch[4096];
  while (tcp_.available() > 0 && tcp_.recv_some(scratch, sizeof scratch) > 0) {
  }
}

namespace {
[[noreturn]] void no_lines(const std::string& url) {
  throw SerialException("[Errno 25] Inappropriate ioctl for device: setting DTR/RTS is not supported on " + url,
                        ENOTTY);
}
}  // namespace

void SocketTransport::set_dtr(bool) { no_lines(url_); }
void SocketTransport::set_rts(bool) { no_lines(url_); }
void SocketTransport::set_dtr_and_rts(bool, bool) { no_lines(url_); }

}  // namespace quarvel
