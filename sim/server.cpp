/*
 * Serves one simulated chip over a pseudo-terminal or a loopback TCP port until a stop is
 * requested, the client has been gone for the linger time, the link stays idle too long or the
 * device asks to close. Each serve function announces its port, then runs a poll loop that passes
 * client bytes to a Pump, whose sink sends the chip's output back through write_all. On the TCP
 * path a TelnetServer sits between socket and pump: decode separates serial data from control
 * commands, and escape prepares the output.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pump.hpp"
#include "telnet.hpp"

namespace vynsim {

uint32_t pty_client_baud(int master_fd);

namespace {

// Nothing here sets this back to false, so after one stop request a later serve call in the same
// process ends at once.
std::atomic<bool> g_stop{false};

// Writes everything unless the peer is gone or stops reading for long.
bool write_all(int fd, const Bytes& data, bool socket) {
  std::size_t done = 0;
  // The deadline is set once for the whole call and partial progress does not extend it. It is
  // looked at only when a write could not proceed.
  const double give_up = monotonic_seconds() + 30;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; a plain send would raise SIGPIPE,
    // which by default ends the process.
    ssize_t n = socket ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                       : ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (monotonic_seconds() > give_up || g_stop) return false;
      // Waiting at most 50 ms at a time lets the loop notice g_stop soon after it is set.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      if (p.revents & (POLLHUP | POLLERR)) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

void request_stop() { g_stop = true; }

int serve_pty(const Config& cfg, Device& dev, const Announce& announce) {
  int master = -1, slave = -1;
  char name[256] = {0};
  termios tio{};
  // Raw mode keeps the terminal layer from echoing, translating line ends or acting on control
  // bytes, which would corrupt binary traffic.
  cfmakeraw(&tio);
  if (::openpty(&master, &slave, name, &tio, nullptr) != 0)
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Our end of the slave must go, or the client's leaving could not be seen.
  ::close(slave);
  announce(name);

  Pump pump(dev, cfg, [master](const Bytes& b) { write_all(master, b, false); });
  bool connected = false, ever = false;
  double left_at = 0, last_activity = monotonic_seconds();
  Bytes buf(65536);
  while (!g_stop) {
    pollfd p{master, POLLIN, 0};
    ::poll(&p, 1, 20);
    const double now = monotonic_seconds();
    const bool hup = (p.revents & POLLHUP) != 0;
    // With the slave closed on our side, the master reports POLLHUP until a client opens it, so
    // the absence of POLLHUP is the sign of a connection.
    if (!hup && !connected) {
      connected = ever = true;
      last_activity = now;
    }
    if (p.revents & POLLIN) {
      if (cfg.baud_check) pump.set_host_baud(pty_client_baud(master));
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        pump.exchange(buf.data(), static_cast<std::size_t>(n));
        // long answers (a slow erase) count as traffic until they end
        last_activity = monotonic_seconds();
      }
    }
    if (hup) {
      if (connected) {
        connected = false;
        left_at = now;
        ::tcflush(master, TCIOFLUSH);  // nothing stale for the next client
      }
      // Before the first client, ever is false and the linger rule cannot end the loop. The sleep
      // below is needed because poll returns immediately while POLLHUP stands.
      if (ever && now - left_at >= cfg.linger) break;
      ::usleep(20000);
    }
    if (dev.close_requested()) break;
    if (cfg.idle_timeout > 0 && now - last_activity > cfg.idle_timeout) break;
  }
  ::close(master);
  return 0;
}

int serve_rfc2217(const Config& cfg, Device& dev, const Announce& announce) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below then finds the number to
  // announce.
  a.sin_port = htons(static_cast<uint16_t>(cfg.rfc2217_port.value_or(0)));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0)
    throw std::runtime_error(std::string("cannot listen on the RFC 2217 port: ") + std::strerror(errno));
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  announce("rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));

  int cfd = -1;
  bool alive = false;
  // One pump outlives the successive connections, so the sink captures cfd and alive by reference.
  // After a failed write alive is false and the remaining pieces are skipped.
  Pump pump(dev, cfg, [&](const Bytes& b) {
    if (alive) alive = write_all(cfd, TelnetServer::escape(b), true);
  });
  bool ever = false;
  double left_at = 0, last_activity = monotonic_seconds();
  Bytes buf(65536);
  while (!g_stop) {
    pollfd lp{lfd, POLLIN, 0};
    ::poll(&lp, 1, 50);
    const double now = monotonic_seconds();
    if (!(lp.revents & POLLIN)) {
      if (ever && now - left_at >= cfg.linger) break;
      if (cfg.idle_timeout > 0 && now - last_activity > cfg.idle_timeout) break;
      continue;
    }
    cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ever = true;
    last_activity = now;
    TelnetServer telnet({
        [&](uint32_t b) { pump.set_host_baud(b); },
        [&](bool dtr, bool rts) { dev.set_lines(dtr, rts, monotonic_seconds()); },
        [] {},
    });
    // Each connection starts with a fresh TelnetServer at its default rate; without this call the
    // pump would keep the previous client's rate.
    pump.set_host_baud(telnet.baud());
    alive = write_all(cfd, telnet.greeting(), true);
    while (alive && !g_stop) {
      pollfd p{cfd, POLLIN, 0};
      ::poll(&p, 1, 5);
      const double t = monotonic_seconds();
      // The short poll timeout above keeps the device's clock and its unprompted output moving
      // while the client is silent.
      dev.poll(t);
      pump.drain();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(cfd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        last_activity = t;
        Bytes answer;
        Bytes data = telnet.decode(buf.data(), static_cast<std::size_t>(n), answer);
        // Telnet answers leave before the chip's response to data from the same read.
        if (!answer.empty()) alive = write_all(cfd, answer, true);
        if (!data.empty()) {
          pump.exchange(data.data(), data.size());
          last_activity = monotonic_seconds();
        }
      }
      if (dev.close_requested()) break;
      if (cfg.idle_timeout > 0 && t - last_activity > cfg.idle_timeout) break;
    }
    ::close(cfd);
    left_at = monotonic_seconds();
    if (dev.close_requested()) break;
    // An idle timeout that ended the inner loop must end the outer one too, instead of waiting for
    // another client.
    if (cfg.idle_timeout > 0 && left_at - last_activity > cfg.idle_timeout) break;
  }
  ::close(lfd);
  return 0;
}

}  // namespace vynsim
