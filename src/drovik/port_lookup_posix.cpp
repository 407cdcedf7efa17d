/*
 * Copies the port names out of libserialport's null-terminated list before freeing it; when the
 * listing fails the result is empty.
 */
#include <libserialport.h>

#include "drovik/port_lookup.hpp"

namespace drovik {

std::vector<std::string> system_serial_ports() {
  std::vector<std::string> names;
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) == SP_OK && ports != nullptr) {
    for (sp_port** port = ports; *port != nullptr; ++port) {
      if (const char* name = sp_get_port_name(*port)) names.emplace_back(name);
    }
  }
  if (ports != nullptr) sp_free_port_list(ports);
  return names;
}

}  // namespace drovik
