// TCP streams over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
// Winsock before windows.h, which would otherwise pull in the old winsock.h.
#include <windows.h>

#include <cerrno>
#include <mutex>

#include "quarvel/link/socket_transport.hpp"

namespace quarvel {

namespace {
using SteadyClock = std::chrono::steady_clock;

// Converts the time left into WSAPoll's argument: -1 waits without limit, and a deadline already
// passed gives 0, a check without waiting.
int poll_ms(const TcpStream::Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// The portable error number the rest of the link compares against.
int errno_from_wsa(int err) {
  // Codes without a counterpart here become EIO; the exact number still reaches the user through
  // the text of wsa_text.
  switch (err) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAEACCES:
      return EACCES;
    default:
      return EIO;
  }
}

// Windows allocates the message buffer itself, so it must go back through LocalFree once copied.
// System messages usually end in a full stop and a line break, which are trimmed so the text fits
// inside a longer message. Without a system text, code 5 would read "[WinError 5] error 5".
std::string wsa_text(int err) {
  char* msg = nullptr;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = n && msg ? std::string(msg, n) : "error " + std::to_string(err);
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return "[WinError " + std::to_string(err) + "] " + text;
}

// Takes the code as an argument because the calls that build the text may change the thread's last
// error.
[[noreturn]] void throw_wsa(const std::string& what, int err) {
  throw SerialException(what + ": " + wsa_text(err), errno_from_wsa(err));
}

// Winsock is started once per process and stays up until it ends.
void start_winsock() {
  // If the start fails, the exception leaves the flag unset, so the next connection tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // WSAStartup returns its error directly; WSAGetLastError can't be relied on before Winsock is
    // up.
    if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) throw_wsa("Cannot start Winsock", rc);
  });
}

SOCKET sock(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// Waits for `events` (POLLRDNORM / POLLWRNORM); the result of WSAPoll.
int wait_socket(SOCKET s, short events, int ms, short* revents) {
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int r = WSAPoll(&p, 1, ms);
  if (revents) *revents = p.revents;
  return r;
}
}  // namespace

// Tries each resolved address until one connects, under one deadline that starts after the name
// lookup. A failed attempt closes its socket and leaves fd_ at -1, which keeps the loop going; the
// last error is thrown if the list runs out.
TcpStream::TcpStream(const std::string& url, const NetAddress& addr, Timeout connect_timeout) : url_(url) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &res); rc != 0)
    throw SerialException("Cannot open " + url + ": " + wsa_text(rc), ENOENT);
  int last_err = WSAECONNREFUSED;
  auto deadline = deadline_after(connect_timeout);
  for (auto* ai = res; ai && fd_ < 0; ai = ai->ai_next) {
    SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) {
      last_err = WSAGetLastError();
      continue;
    }
    u_long nonblocking = 1;
    // Must precede connect, which then returns at once with WSAEWOULDBLOCK, leaving the wait to
    // the deadline. recv_some and send_all depend on the same mode.
    ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      if (WSAGetLastError() != WSAEWOULDBLOCK) {
        last_err = WSAGetLastError();
        closesocket(s);
        continue;
      }
      // A failed connection shows as POLLERR/POLLHUP; SO_ERROR tells why.
      short revents = 0;
      const int r = wait_socket(s, POLLWRNORM, poll_ms(deadline), &revents);
      int err = 0;
      int len = sizeof err;
      if (r <= 0)
        err = r == 0 ? WSAETIMEDOUT : WSAGetLastError();
      else if (revents & (POLLERR | POLLHUP))
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      // The poll flagged a failure but SO_ERROR gave no reason. Without this substitute, err would
      // stay 0 and the dead socket would be kept as connected.
      if (err == 0 && r > 0 && (revents & (POLLERR | POLLHUP))) err = WSAECONNREFUSED;
      if (err != 0) {
        last_err = err;
        closesocket(s);
        continue;
      }
    }
    BOOL one = TRUE;
    // Turns off Nagle's algorithm, so small requests leave without waiting for earlier data to be
    // acknowledged.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    fd_ = static_cast<std::intptr_t>(s);
  }
  freeaddrinfo(res);
  if (fd_ < 0) throw_wsa("Cannot open " + url, last_err);
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  // The -1 left behind makes repeated calls harmless, including the destructor's after an explicit
  // close.
  if (fd_ >= 0) {
    closesocket(sock(fd_));
    fd_ = -1;
  }
}

void TcpStream::require_open() const {
  if (fd_ < 0) throw SerialException("Attempting to use a port that is not open");
}

size_t TcpStream::available() {
  require_open();
  u_long n = 0;
  if (ioctlsocket(sock(fd_), FIONREAD, &n) != 0) throw_wsa("Cannot query bytes waiting", WSAGetLastError());
  return static_cast<size_t>(n);
}

bool TcpStream::wait_readable(const Deadline& deadline) {
  require_open();
  const int r = wait_socket(sock(fd_), POLLRDNORM, poll_ms(deadline), nullptr);
  if (r < 0) throw_wsa("Read failed", WSAGetLastError());
  return r > 0;  // readable, or hung up/error, which recv_some reports
}

size_t TcpStream::recv_some(uint8_t* buf, size_t size) {
  require_open();
  // Winsock takes an int length, so one call asks for at most 0x40000000 bytes. A shorter read is
  // within the contract, as callers go by the returned count.
  const int want = size > 0x40000000u ? 0x40000000 : static_cast<int>(size);
  const int n = ::recv(sock(fd_), reinterpret_cast<char*>(buf), want, 0);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) throw SerialException("Read failed: connection closed by " + url_, ECONNRESET);
  const int err = WSAGetLastError();
  // Nothing has arrived yet: 0 sends the caller to wait_readable, while a closed connection has
  // thrown above.
  if (err == WSAEWOULDBLOCK) return 0;
  throw_wsa("Read failed", err);
}

void TcpStream::send_all(const uint8_t* data, size_t size, const Deadline& deadline) {
  require_open();
  size_t done = 0;
  while (done < size) {
    const size_t left = size - done;
    // Caps the length to fit an int; the loop sends the rest. For 0x60000000 bytes the first call
    // offers 0x40000000, and if all are taken the second offers 0x20000000.
    const int want = left > 0x40000000u ? 0x40000000 : static_cast<int>(left);
    const int n = ::send(sock(fd_), reinterpret_cast<const char*>(data + done), want, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) throw_wsa("Write failed", err);
    // The send buffer is full, so wait for room until the deadline, which covers the whole buffer
    // and not each piece. After a time-out, part of the data may already be on its way.
    const int r = wait_socket(sock(fd_), POLLWRNORM, poll_ms(deadline), nullptr);
    if (r == 0) throw SerialException("Write timeout", ETIMEDOUT);
    if (r < 0) throw_wsa("Write failed", WSAGetLastError());
  }
}

}  // namespace quarvel
