#pragma once
// list_ports: one line per serial port with its USB facts and the selectors that pick it
// alone, or "No serial ports found."
#include "quarvel/link/ports.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel::cmds {

void list_ports(const PortLister& lister, EventSink& events);

}  // namespace quarvel::cmds
