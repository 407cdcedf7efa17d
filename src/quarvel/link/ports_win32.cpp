/*
 * Turns the SetupAPI port records into PortInfo entries sorted by device name.
 */
#include <algorithm>

#include "quarvel/link/ports.hpp"
#include "quarvel/link/ports_setupapi_win32.hpp"

namespace quarvel {

bool serial_port_enumeration_available() { return true; }

std::vector<PortInfo> list_serial_ports() {
  std::vector<PortInfo> out;
  for (auto& p : setupapi_serial_ports()) {
    PortInfo info;
    info.device = std::move(p.device);
    info.usb_vid = p.usb_vid;
    info.usb_pid = p.usb_pid;
    info.description = std::move(p.description);
    // A port that is not USB loses the manufacturer SetupAPI reported for it.
    if (info.is_usb()) {
      info.serial_number = std::move(p.serial_number);
      info.manufacturer = std::move(p.manufacturer);
    }
    out.push_back(std::move(info));
  }
  // Names compare as text, so "COM10" comes before "COM3".
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return out;
}

}  // namespace quarvel
