/*
 * Walks the present devices of the ports class through SetupAPI and reads the PortName value from
 * each device's registry key, keeping names that begin with COM. If the set cannot be opened the
 * list is empty; a device whose key or value cannot be read is left out.
 */
#include <windows.h>
// windows.h first: the device installer header depends on it.
#include <setupapi.h>

#include "drovik/port_lookup.hpp"

namespace drovik {

namespace {
// The "Ports (COM & LPT)" device class.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
}  // namespace

std::vector<std::string> system_serial_ports() {
  std::vector<std::string> names;
  HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char buf[256];
    // One byte is held back for the terminator written below, because a registry string may be
    // stored without one.
    DWORD size = sizeof buf - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
      buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
      const std::string name = buf;
      if (name.rfind("COM", 0) == 0) names.push_back(name);  // printer ports share the class
    }
    RegCloseKey(key);
  }
  SetupDiDestroyDeviceInfoList(set);
  return names;
}

}  // namespace drovik
