/*
 * Parses network port URLs and runs a raw TCP connection as a serial port. The constructor checks
 * the URL and connects within 10 seconds; after that, reads and writes turn their time-outs into a
 * deadline and leave the socket work to TcpStream. Modem-line changes throw, since a plain socket
 * has no such lines.
 */
#include "quarvel/link/socket_transport.hpp"

#include <cerrno>

namespace quarvel {

namespace {
using SteadyClock = std::chrono::steady_clock;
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
    // The last colon splits, so a host that has colons itself keeps them.
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) throw bad("no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) throw bad("no host");
  // The length and digit checks come before std::stoul, which therefore can't throw here.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    throw bad("port must be a number 1-65535");
  a.host = host;
  a.port = port;
  return a;
}

TcpStream::Deadline TcpStream::deadline_after(Timeout seconds) {
  if (!seconds) return std::nullopt;
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*seconds));
}

SocketTransport::SocketTransport(const std::string& url, Timeout write_timeout)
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
      write_timeout_(write_timeout) {}

size_t SocketTransport::read_within(uint8_t* buf, size_t size, Timeout timeout) {
  size_t got = 0;
  auto deadline = TcpStream::deadline_after(timeout);
  // Reads before it waits, so a zero time-out still collects bytes already there. One deadline
  // covers all rounds, however small the pieces.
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
  // Asking available() first ends the loop once nothing is queued, without a recv that would throw
  // if the peer had closed.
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
