#include "quarvel/link/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "quarvel/link/rfc2217.hpp"
#include "quarvel/link/socket_transport.hpp"
#ifdef _WIN32
#include "quarvel/link/serial_win32.hpp"
#else
#include "quarvel/link/serial_posix.hpp"
#endif

namespace quarvel {

Bytes Transport::read_within(size_t size, Timeout timeout) {
  Bytes out(size);
  out.resize(read_within(out.data(), size, timeout));
  return out;
}

Deadline deadline_after(Clock& clock, double seconds) {
  return clock.now() + std::chrono::duration_cast<Clock::time_point::duration>(Clock::seconds(seconds));
}

double seconds_until(Clock& clock, Deadline deadline) {
  double left = Clock::seconds(deadline - clock.now()).count();
  return left > 0 ? left : 0.0;
}

size_t Transport::read_available(uint8_t* buf, size_t size, Timeout timeout) {
  if (size == 0) return 0;
  size_t waiting = std::min(in_waiting(), size);
  return read_within(buf, waiting ? waiting : 1, timeout);
}

void Transport::set_dtr_and_rts(bool new_dtr, bool new_rts) {
  // DTR first would pass through "RTS without DTR" (chip held in reset) when DTR goes
  // down while RTS is up; RTS first is then safe, as it could only hold the chip in reset
  // if DTR were already down and RTS wanted up, which is no change at all.
  if (!new_dtr && rts()) {
    set_rts(new_rts);
    set_dtr(new_dtr);
  } else {
    set_dtr(new_dtr);
    set_rts(new_rts);
  }
}

namespace {
bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}
}  // namespace

std::shared_ptr<Transport> open_transport(const std::string& name, uint32_t baud, Timeout write_timeout) {
  if (starts_with_nocase(name, "rfc2217://")) return std::make_shared<Rfc2217Transport>(name, baud, write_timeout);
  if (starts_with_nocase(name, "socket://")) {
    auto t = std::make_shared<SocketTransport>(name, write_timeout);
    t->set_baudrate(baud);
    return t;
  }
  if (name.find("://") != std::string::npos)
    throw SerialException("Cannot open " + name + ": unsupported URL scheme (use rfc2217:// or socket://)", EINVAL);
  return std::make_shared<SerialPort>(name, baud, write_timeout);
}

}  // namespace quarvel
