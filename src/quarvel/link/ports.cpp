/*
 * Builds the port list from libserialport's enumeration, copying each port's facts into a
 * PortInfo. For USB ports it adds the physical place, which on Linux is found by resolving the
 * tty's sysfs link and searching upwards through its parent directories. A fact that cannot be had
 * leaves its field empty, and a failed enumeration gives an empty list.
 */
#include "quarvel/link/ports.hpp"

#include <libserialport.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <system_error>

namespace quarvel {

namespace {

// The library returns null for a fact it does not have, and a std::string must not be built from
// null.
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// The enumeration library reports bus and address only, and an address changes at every
// plug-in, so the place is read from the device's sysfs ancestry where there is one.
std::string usb_location(const std::string& device) {
#if defined(__linux__)
  const std::string base = std::filesystem::path(device).filename().string();
  std::error_code ec;
  // The USB ancestors appear only in the resolved path, not in the /sys/class/tty link. The
  // error_code form keeps a tty without a device entry from throwing.
  const std::filesystem::path p = std::filesystem::canonical("/sys/class/tty/" + base + "/device", ec);
  if (!ec) return usb_location_in_sysfs_path(p.string());
#else
  (void)device;
#endif
  return {};
}

}  // namespace

std::string usb_location_in_sysfs_path(const std::string& path) {
  static const std::regex place("[0-9]+-[0-9]+(\\.[0-9]+)*");
  // Climbs from the leaf, so the innermost place wins: in ".../1-2/1-2.3/1-2.3:1.0/ttyUSB0" the
  // interface directory fails the full match because of its colon, and "1-2.3" is returned before
  // "1-2" is reached. A relative path ends at the empty path, an absolute one at the root.
  for (std::filesystem::path p(path); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    const std::string name = p.filename().string();
    if (std::regex_match(name, place)) return name;
  }
  return {};
}

bool serial_port_enumeration_available() { return true; }

std::vector<PortInfo> list_serial_ports() {
  std::vector<PortInfo> out;
  struct sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) return out;
  for (struct sp_port** p = ports; p && *p; ++p) {
    PortInfo info;
    info.device = text_or_empty(sp_get_port_name(*p));
    info.description = text_or_empty(sp_get_port_description(*p));
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
      int vid = 0;
      int pid = 0;
      // VID and PID are set together or not at all. If the query fails, is_usb() stays false even
      // though the other USB fields may be filled.
      if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
        info.usb_vid = static_cast<uint16_t>(vid);
        info.usb_pid = static_cast<uint16_t>(pid);
      }
      info.serial_number = text_or_empty(sp_get_port_usb_serial(*p));
      info.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(*p));
      info.product = text_or_empty(sp_get_port_usb_product(*p));
      info.location = usb_location(info.device);
    }
    if (!info.device.empty()) out.push_back(std::move(info));
  }
  // The strings read above belong to the library's port structures, so they have to be copied
  // before this call.
  sp_free_port_list(ports);
  std::sort(out.begin(), out.end(), [](const PortInfo& a, const PortInfo& b) { return a.device < b.device; });
  return out;
}

}  // namespace quarvel
