#include <algorithm>

#include "quarvel/link/ports.hpp"
#include "quarvel/link/ports_setupapi_win32.hpp"

namespace quarvel {

bool serial_port_enumeration_available() { return true; }

std::vector<PortInfo> list_serial_ports() {
  std::vector<PortInfo> out;
  for (auto& p : setupapi_serial_ports())
    out.push_back(PortInfo{std::move(p.device), p.usb_vid, p.usb_pid, std::move(p.description)});
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return out;
}

}  // namespace quarvel
