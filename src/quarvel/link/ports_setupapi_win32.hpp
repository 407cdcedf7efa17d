// The serial ports Windows knows, as its device installer (SetupAPI) reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct SetupApiPort {
  std::string device;               // "COM5"
  std::optional<uint16_t> usb_vid;  // absent for ports that are not USB devices
  std::optional<uint16_t> usb_pid;
  std::string serial_number;  // the USB device's serial number, empty when none
  std::string manufacturer;   // as the driver names it
  std::string description;    // the device's friendly name
};

// Every present port with a COM name, in the order the system lists them.
std::vector<SetupApiPort> setupapi_serial_ports();

}  // namespace quarvel
