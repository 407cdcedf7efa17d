#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace drovik {

// The device takes the file in fixed blocks; it is never told the real length.
inline constexpr std::size_t CHUNK_SIZE = 4096;
inline constexpr std::chrono::seconds ACK_TIMEOUT{600};
inline constexpr int BAUD_RATE = 115200;
inline constexpr std::chrono::seconds READ_TIMEOUT{1};
inline constexpr std::string_view ACK_TEXT = "chunk sent";
inline constexpr std::string_view DEFAULT_FILE = "./rx9.bin";

// Tests cannot wait ten minutes for a lost acknowledgement, so they may shorten
// (never lengthen) the wait through this variable, in seconds.
inline constexpr const char* ACK_TIMEOUT_TEST_ENV = "DROVIK_ACK_TIMEOUT_TEST";

// Pseudo-terminals are not listed by the port enumeration; tests name theirs here
// (colon-separated) so the lookup can find them.
inline constexpr const char* EXTRA_PORTS_TEST_ENV = "DROVIK_EXTRA_PORTS_TEST";

// ACK_TIMEOUT unless the test variable holds a positive number of seconds below it.
std::chrono::milliseconds ack_timeout();

// The same rule applied to a given variable value (nullptr when unset).
std::chrono::milliseconds ack_timeout_from(const char* value);

}  // namespace drovik
