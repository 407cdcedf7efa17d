// Enumeration of the serial ports present on this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct PortInfo {
  std::string device;               // e.g. "/dev/ttyUSB0"
  std::optional<uint16_t> usb_vid;  // absent for ports that are not USB devices
  std::optional<uint16_t> usb_pid;
  std::string description;
};

// False when this platform offers no port enumeration.
bool serial_port_enumeration_available();

// Every serial port present, sorted by device name. Empty when none (or when
// enumeration is not available).
std::vector<PortInfo> list_serial_ports();

}  // namespace quarvel
