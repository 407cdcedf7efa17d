#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovik {

// Device names of the serial ports present, in the order the system lists them.
using PortLister = std::function<std::vector<std::string>()>;

// The ports the system lists (port_lookup_posix.cpp, port_lookup_win32.cpp).
std::vector<std::string> system_serial_ports();

// The system's serial ports, followed by any names the test variable adds.
std::vector<std::string> list_serial_ports();

// The first listed port whose device name equals `name` exactly (letter case
// included). Prints the "not found" error and returns nothing otherwise.
std::optional<std::string> get_device(std::string_view name, const PortLister& lister = list_serial_ports);

}  // namespace drovik
