#pragma once

#include <chrono>
#include <string>

namespace drovik {

enum class Outcome {
  success,     // every chunk was acknowledged
  incomplete,  // a chunk went unacknowledged, or there was nothing to send
  failed,      // the file could not be read or the port refused a write
  not_opened,  // the port could not be opened
};

// Opens the port, runs the reader beside the sender and sends the file chunk by
// chunk, each one only after the previous one was acknowledged within
// `ack_timeout`. Closes the port and waits for the reader before returning.
Outcome start_transmission(const std::string& path, const std::string& device, std::chrono::milliseconds ack_timeout);

}  // namespace drovik
