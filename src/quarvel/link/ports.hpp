// Enumeration of the serial ports present on this machine: one record of facts per port
// and one function per operating system that lists them. Choosing a port by those facts
// lives in port_select.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct PortInfo {
  std::string device;               // e.g. "/dev/ttyUSB0"
  std::optional<uint16_t> usb_vid;  // absent for ports that are not USB devices
  std::optional<uint16_t> usb_pid;
  std::string description;
  // USB facts; empty where the device does not report them or the port is not USB.
  std::string serial_number;
  std::string manufacturer;
  std::string product;
  std::string location;  // the physical place on the host: bus, then the hub port path ("1-2.3")

  bool is_usb() const { return usb_vid.has_value() && usb_pid.has_value(); }
};

// The USB device's place as the kernel names its sysfs directory, taken from the
// nearest such directory in `path` (a tty's device path): bus number, a dash, then the
// hub ports from the root down joined by dots ("1-2.3"). Empty when there is none.
std::string usb_location_in_sysfs_path(const std::string& path);

// Anything that lists ports: the system's enumeration, or a fixed table in tests.
using PortLister = std::function<std::vector<PortInfo>()>;

// False when this platform offers no port enumeration.
bool serial_port_enumeration_available();

// Every serial port present, sorted by device name. Empty when none (or when
// enumeration is not available).
std::vector<PortInfo> list_serial_ports();

// The listing the boards of a run over several ports share, taken by the first board
// that asks (util/shared_work.hpp); otherwise a fresh listing at every call.
std::shared_ptr<const std::vector<PortInfo>> shared_serial_ports();
// A port came back under a new name: the next shared listing is taken anew.
void forget_shared_serial_ports();

}  // namespace quarvel
