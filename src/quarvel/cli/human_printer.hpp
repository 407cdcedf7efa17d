// The texts a user reads: one renderer for every event code the core and the device
// path emit, and the sink that writes them to the console.
#pragma once

#include <string>
#include <vector>

#include "quarvel/util/console.hpp"
#include "quarvel/util/events.hpp"

namespace quarvel {

// One piece of rendered output.
struct TextPiece {
  enum class Mode {
    line,            // a whole line
    raw,             // exactly this text, flushed (the line goes on later)
    overwrite,       // a progress line the next one replaces on a terminal
    overwrite_last,  // the last of those: it ends the line
  };
  Mode mode = Mode::line;
  std::string text;
};

// What `event` looks like to a user; empty for events that show nothing (and for codes
// this printer does not know, so a newer core still runs under an older printer).
std::vector<TextPiece> render_event(const Event& event);

// The text of an event as one string, lines joined by "\n" (warning and error messages
// in the JSON stream).
std::string event_text(const Event& event);

// Without a console of its own it prints through the console of the thread that emits,
// so one printer serves every board of a run over several ports.
class HumanPrinter : public EventSink {
 public:
  HumanPrinter() = default;
  explicit HumanPrinter(Console& console) : console_(&console) {}
  void emit(const Event& event) override;

 private:
  Console* console_ = nullptr;
};

}  // namespace quarvel
