#pragma once

#include "drovik/event.hpp"
#include "drovik/serial_port.hpp"

namespace drovik {

// Body of the reader thread: echoes the device's log lines and offers `ack` every
// line that acknowledges a chunk (with where the line ends in the input), until the port is closed (by either
// side). A port failure closes the port. When it returns, `ack` is stopped:
// nothing is left that could raise it.
void read_logs(SerialPort* port, Event& ack);

}  // namespace drovik
