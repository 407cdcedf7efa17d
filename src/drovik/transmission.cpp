#include "drovik/transmission.hpp"

#include <cstdint>
#include <exception>
#include <thread>

#include "drovik/chunks.hpp"
#include "drovik/console.hpp"
#include "drovik/event.hpp"
#include "drovik/messages.hpp"
#include "drovik/reader.hpp"
#include "drovik/serial_port.hpp"
#include "drovik/settings.hpp"

namespace drovik {
namespace {

Outcome send_file(const std::string& path, SerialPort& port, Event& ack, std::chrono::milliseconds ack_timeout) {
  ChunkSource source(path);
  const std::uint64_t total = chunk_count(source.size());
  say(stars(44));
  say(start_line(source.size(), total));
  say(stars(44));

  Chunk chunk{};
  std::uint64_t sent = 0;
  std::uint64_t acknowledged = 0;
  // Only the size announced above is sent, even if the file grows meanwhile.
  while (port.is_open() && sent < total) {
    if (source.next(chunk) == 0) break;
    // Expected before the write, so an acknowledgement that comes while the
    // write is still going counts; one that had already arrived does not.
    ack.expect(port.input_mark());
    port.write(chunk);
    ++sent;
    say(progress_line(sent, total));
    if (!ack.wait_for(ack_timeout)) {
      // A stopped event means the reader is gone with the port; it has said why.
      if (!ack.stopped()) say("ERROR - No response received. Exiting...");
      break;
    }
    ack.clear();
    ++acknowledged;
  }

  if (total > 0 && acknowledged >= total) {
    say(stars(28));
    say("********  Success!  ********");
    say(stars(28));
    return Outcome::success;
  }
  say(stars(44));
  say(incomplete_line(acknowledged, total));
  say(stars(44));
  return Outcome::incomplete;
}

}  // namespace

Outcome start_transmission(const std::string& path, const std::string& device, std::chrono::milliseconds ack_timeout) {
  SerialPort port;
  try {
    port.open(device, BAUD_RATE, READ_TIMEOUT);
  } catch (const SerialError& error) {
    say("ERROR - Could not open " + device + ": " + error.what());
    return Outcome::not_opened;
  }

  Event ack;
  std::thread reader(read_logs, &port, std::ref(ack));

  Outcome outcome;
  try {
    outcome = send_file(path, port, ack, ack_timeout);
  } catch (const std::exception& error) {
    say(stars(46));
    say(std::string("ERROR - An error occurred while transmitting: ") + error.what());
    say(stars(46));
    outcome = Outcome::failed;
  }

  if (!port.is_open()) {
    say("DEBUG - [Serial connection already closed.] Exiting.");
  } else {
    say("DEBUG - Closing serial connection...");
    port.close();
    say("DEBUG - Serial connection closed. Exiting.");
  }
  // Closing woke the reader; it ends at once, and must not outlive the port.
  reader.join();
  return outcome;
}

}  // namespace drovik
