#include "quarvel/link/ports.hpp"

#include <libserialport.h>

#include <algorithm>

namespace quarvel {

bool serial_port_enumeration_available() { return true; }

std::vector<PortInfo> list_serial_ports() {
  std::vector<PortInfo> out;
  struct sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return out;
  for (struct sp_port** p = ports; p && *p; ++p) {
    PortInfo info;
    if (const char* name = sp_get_port_name(*p)) info.device = name;
    if (const char* desc = sp_get_port_description(*p)) info.description = desc;
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0;
      int pid = 0;
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.usb_vid = static_cast<uint16_t>(vid);
        info.usb_pid = static_cast<uint16_t>(pid);
      }
    }
    if (!info.device.empty()) out.push_back(std::move(info));
  }
  sp_free_port_list(ports);
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return out;
}

}  // namespace quarvel
