#include "quarvel/link/ports_setupapi_win32.hpp"

#include <windows.h>
// windows.h first: the device installer headers depend on it.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cctype>
#include <cstdlib>

namespace quarvel {

namespace {

// The "Ports (COM & LPT)" device class.
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

std::string registry_string(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
  char buf[1024];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, &dev, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 1,
                                         nullptr))
    return {};
  buf[sizeof buf - 1] = '\0';
  return buf;  // a REG_MULTI_SZ yields its first string
}

std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
  HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return {};
  char buf[256];
  DWORD size = sizeof buf - 1;
  DWORD type = 0;
  std::string name;
  if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    buf[size < sizeof buf ? size : sizeof buf - 1] = '\0';
    name = buf;
  }
  RegCloseKey(key);
  return name;
}

// The four hex digits after `tag` ("VID_") in a hardware or instance ID.
std::optional<uint16_t> id_field(const std::string& id, const char* tag) {
  std::string upper;
  for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto at = upper.find(tag);
  if (at == std::string::npos || at + 8 > upper.size()) return std::nullopt;
  const std::string digits = upper.substr(at + 4, 4);
  if (digits.size() != 4 || digits.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
  return static_cast<uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
}

std::string instance_id(DEVINST inst) {
  char buf[MAX_DEVICE_ID_LEN + 1];
  if (CM_Get_Device_IDA(inst, buf, sizeof buf, 0) != CR_SUCCESS) return {};
  return buf;
}

// "USB\VID_xxxx&PID_xxxx\SERIAL": the last part, unless the system made it up (it then
// holds '&'), as it does for each interface of a composite device, whose parent then
// carries the serial number.
std::string usb_serial(DEVINST inst) {
  for (int up = 0; up < 2; ++up) {
    const std::string id = instance_id(inst);
    if (id.rfind("USB\\", 0) == 0 && id_field(id, "VID_")) {
      const auto slash = id.rfind('\\');
      const std::string last = id.substr(slash + 1);
      if (!last.empty() && last.find('&') == std::string::npos) return last;
    }
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, inst, 0) != CR_SUCCESS) break;
    inst = parent;
  }
  return {};
}

}  // namespace

std::vector<SetupApiPort> setupapi_serial_ports() {
  std::vector<SetupApiPort> out;
  HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return out;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    SetupApiPort port;
    port.device = port_name(set, dev);
    if (port.device.rfind("COM", 0) != 0) continue;  // printer ports share the class
    const std::string hwid = registry_string(set, dev, SPDRP_HARDWAREID);
    port.usb_vid = id_field(hwid, "VID_");
    port.usb_pid = id_field(hwid, "PID_");
    if (!port.usb_vid || !port.usb_pid) {
      port.usb_vid.reset();
      port.usb_pid.reset();
    } else {
      port.serial_number = usb_serial(dev.DevInst);
    }
    port.manufacturer = registry_string(set, dev, SPDRP_MFG);
    port.description = registry_string(set, dev, SPDRP_FRIENDLYNAME);
    if (port.description.empty()) port.description = registry_string(set, dev, SPDRP_DEVICEDESC);
    out.push_back(std::move(port));
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace quarvel
