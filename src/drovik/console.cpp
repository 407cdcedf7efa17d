/*
 * Prints whole lines to a replaceable stream, with one mutex guarding both the stream pointer and
 * the writing.
 */
#include "drovik/console.hpp"

#include <iostream>
#include <mutex>

namespace drovik {
namespace {
std::mutex output_mutex;
std::ostream* output = &std::cout;
}  // namespace

void say(std::string_view line) {
  std::lock_guard lock(output_mutex);
  *output << line << '\n';
  output->flush();
}

std::ostream* set_output(std::ostream* out) {
  std::lock_guard lock(output_mutex);
  std::ostream* previous = output;
  // The caller keeps ownership of the stream.
  output = out;
  return previous;
}

}  // namespace drovik
