/*
 * Runs the reading loop: a pass waits for input, takes one line, decodes and strips it, prints its
 * echo and, if it acknowledges a chunk, hands its end offset to the event. A serial failure closes
 * the port and so ends the loop, while other standard exceptions are reported and the next pass
 * goes on.
 */
#include "drovik/reader.hpp"

#include <new>
#include <string>

#include "drovik/console.hpp"
#include "drovik/device_line.hpp"
#include "drovik/settings.hpp"

namespace drovik {
namespace {

const char* kind_of(const std::exception& error) {
  if (dynamic_cast<const DecodeError*>(&error) != nullptr) return "DecodeError";
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "OutOfMemory";
  return "Error";
}

// One pass: at most one line, read once input is there.
void take_line(SerialPort& port, Event& ack) {
  if (!port.wait_input(READ_TIMEOUT)) return;
  const auto raw = port.read_line();
  if (!raw) return;
  const std::string decoded = decode_utf8(*raw);
  const std::string_view text = strip_spaces(decoded);
  say(echo_line(text));
  if (is_ack(text)) ack.set(port.line_end());
}

}  // namespace

void read_logs(SerialPort* port, Event& ack) {
  // A destructor stops the event, so waiters are released on every way out, the null port
  // included.
  struct StopOnExit {
    Event& event;
    ~StopOnExit() { event.stop(); }
  } stop_on_exit{ack};

  if (port == nullptr) {
    say("ERROR - (read_logs) No serial connection.");
    return;
  }
  while (port->is_open()) {
    try {
      take_line(*port, ack);
    } catch (const SerialError& error) {
      say(std::string("ERROR - (read_logs) serial connection interrupted. Error info:    ") + error.what());
      port->close();
    } catch (const std::exception& error) {
      // A line that fails to decode has already left the port's buffer, so the next pass starts
      // with the one after it.
      say(std::string("ERROR - (read_logs) Exception:    (") + kind_of(error) + ") " + error.what());
    }
    if (!port->is_open()) {
      say("DEBUG - (read_logs) [Serial connection already closed.] Exiting thread.");
      return;
    }
  }
  say("DEBUG - (read_logs) Serial connection closed/invalid. Exiting thread.");
}

}  // namespace drovik
