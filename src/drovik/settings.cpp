/*
 * Turns the text of an environment variable into the wait for an acknowledgement, falling back to
 * the normal limit for text it cannot use.
 */
#include "drovik/settings.hpp"

#include <cmath>
#include <cstdlib>

namespace drovik {

std::chrono::milliseconds ack_timeout_from(const char* value) {
  const auto normal = std::chrono::duration_cast<std::chrono::milliseconds>(ACK_TIMEOUT);
  if (value == nullptr || *value == '\0') return normal;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (end == value || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0) return normal;
  // Compared before converting: a huge value would overflow the milliseconds.
  if (seconds >= static_cast<double>(ACK_TIMEOUT.count())) return normal;
  // Rounding up keeps a tiny positive value from becoming a zero wait: 0.0004 seconds gives 0.4
  // and then 1 ms.
  const auto wanted = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
  return wanted < normal ? wanted : normal;
}

std::chrono::milliseconds ack_timeout() { return ack_timeout_from(std::getenv(ACK_TIMEOUT_TEST_ENV)); }

}  // namespace drovik
