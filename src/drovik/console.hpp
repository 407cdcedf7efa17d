#pragma once

#include <ostream>
#include <string_view>

namespace drovik {

// Both threads print; each line goes out whole and at once, so the device's echo
// and the sender's progress never interleave within a line and a pipe sees every
// line as soon as it is printed.
void say(std::string_view line);

// Where say() writes; standard output unless redirected (tests capture the text).
// Returns the previous target.
std::ostream* set_output(std::ostream* out);

}  // namespace drovik
