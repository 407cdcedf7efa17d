/*
 * Joins the system's ports with colon-separated names from an environment variable, and looks a
 * device up by exact name in whatever list the given lister returns.
 */
#include "drovik/port_lookup.hpp"

#include <cstdlib>

#include "drovik/console.hpp"
#include "drovik/settings.hpp"

namespace drovik {

std::vector<std::string> list_serial_ports() {
  std::vector<std::string> names = system_serial_ports();

  if (const char* extra = std::getenv(EXTRA_PORTS_TEST_ENV)) {
    std::string_view rest(extra);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // For "a::b" the empty middle piece is skipped; at the last piece colon is npos and substr
      // takes all that is left.
      const auto name = rest.substr(0, colon);
      if (!name.empty()) names.emplace_back(name);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return names;
}

std::optional<std::string> get_device(std::string_view name, const PortLister& lister) {
  for (const auto& device : lister()) {
    if (device == name) return device;
  }
  say("ERROR - Port '" + std::string(name) + "' not found.");
  return std::nullopt;
}

}  // namespace drovik
