#include "quarvel/cmds/list_ports.hpp"

#include "quarvel/cmds/operations.hpp"
#include "quarvel/link/port_select.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {

void list_ports(const PortLister& lister) {
  const std::vector<PortInfo> ports = lister();
  if (ports.empty()) {
    print("No serial ports found.");
    return;
  }
  for (const PortInfo& p : ports) {
    std::string line = describe_port(p);
    const std::vector<std::string> spellings = selector_spellings(p, ports);
    if (spellings.empty()) {
      line += " select: by name only";
    } else {
      line += " select:";
      for (const std::string& s : spellings) line += " " + s;
    }
    print(line);
  }
}

void list_ports(Options&) { list_ports(list_serial_ports); }

}  // namespace quarvel::cmds
