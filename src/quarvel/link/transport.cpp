#include "quarvel/link/transport.hpp"

#include <cctype>
#include <cerrno>

#include "quarvel/link/rfc2217.hpp"
#include "quarvel/link/serial_posix.hpp"
#include "quarvel/link/socket_transport.hpp"

namespace quarvel {

Bytes Transport::read(size_t size) {
  Bytes out(size);
  out.resize(read(out.data(), size));
  return out;
}

namespace {
bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}
}  // namespace

std::shared_ptr<Transport> open_transport(const std::string& name, uint32_t baud, Timeout read_timeout,
                                          Timeout write_timeout) {
  if (starts_with_nocase(name, "rfc2217://"))
    return std::make_shared<Rfc2217Transport>(name, baud, read_timeout, write_timeout);
  if (starts_with_nocase(name, "socket://")) {
    auto t = std::make_shared<SocketTransport>(name, read_timeout, write_timeout);
    t->set_baudrate(baud);
    return t;
  }
  if (name.find("://") != std::string::npos)
    throw SerialException("Cannot open " + name + ": unsupported URL scheme (use rfc2217:// or socket://)", EINVAL);
  return std::make_shared<SerialPort>(name, baud, read_timeout, write_timeout);
}

}  // namespace quarvel
