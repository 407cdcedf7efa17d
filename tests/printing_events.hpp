// The events of the code under test rendered as the quarvel program renders them, onto
// the console (which a ScopedConsoleCapture in the test collects): tests that check a
// text check the event and its printer together.
#pragma once

#include "quarvel/cli/human_printer.hpp"

namespace quarvel {

inline EventSink& printed_events() {
  static HumanPrinter printer;
  return printer;
}

}  // namespace quarvel
