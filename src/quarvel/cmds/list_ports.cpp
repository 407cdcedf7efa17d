/*
 * Turns the ports returned by a lister into one event holding an array, which is empty when there
 * are none. Taking the lister as a parameter lets a caller supply its own port list.
 */
#include "quarvel/cmds/list_ports.hpp"

#include "quarvel/cmds/operations.hpp"
#include "quarvel/link/port_select.hpp"

namespace quarvel::cmds {

void list_ports(const PortLister& lister, EventSink& events) {
  const std::vector<PortInfo> ports = lister();
  EventFields list = EventFields::array();
  for (const PortInfo& p : ports) {
    EventFields f = {{"device", p.device}};
    if (p.is_usb()) {
      // Dereferenced only behind is_usb(), as other ports may have no IDs.
      f["usb_vid"] = *p.usb_vid;
      f["usb_pid"] = *p.usb_pid;
    }
    f["serial_number"] = p.serial_number;
    f["manufacturer"] = p.manufacturer;
    f["product"] = p.product;
    f["location"] = p.location;
    f["summary"] = describe_port(p);
    // Needs the whole list, since whether a selector is unique depends on the other ports.
    f["selectors"] = selector_spellings(p, ports);
    list.push_back(std::move(f));
  }
  events.result("ports", {{"ports", std::move(list)}});
}

void list_ports(EventSink& events) { list_ports(list_serial_ports, events); }

}  // namespace quarvel::cmds
