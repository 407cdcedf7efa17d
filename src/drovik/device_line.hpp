#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace drovik {

// A device line that is not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes as text; throws DecodeError at the first byte that breaks UTF-8.
std::string decode_utf8(std::string_view bytes);

// Without white space at either end.
std::string_view strip_spaces(std::string_view text);

// The device wraps every log line in a 7-character prefix and a 4-character
// suffix; what is left between them, counted in characters, not bytes.
std::string echo_text(std::string_view text);

// The echo of a stripped device line as printed on the console.
std::string echo_line(std::string_view text);

// Whether the stripped line (before the trimming) acknowledges a chunk.
bool is_ack(std::string_view text);

}  // namespace drovik
