// The machine-readable face of a run: one JSON object per line on standard output,
// built from the same events the human printer renders. docs/JSON.md is its schema.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "quarvel/util/events.hpp"

namespace quarvel {

// Raise it when a field changes meaning or goes away; new fields and codes keep it.
inline constexpr int JSON_SCHEMA_VERSION = 1;

class JsonStream : public EventSink {
 public:
  // Each finished line (newline included) goes to `write`, which must flush it.
  using Writer = std::function<void(std::string_view)>;
  explicit JsonStream(Writer write);
  // Writes to `out` and flushes after every line.
  static JsonStream to_file(FILE* out);
  // One board's part of a run over several ports: no `begin` of its own (the run's
  // stream wrote it), and every line it writes carries `port`.
  static JsonStream for_board(Writer write, std::string command, std::string port);

  // The "begin" line; the stage event "started" writes it too. Once only.
  void begin(std::string_view command, const EventFields& port);
  void emit(const Event& event) override;

  // The closing line: exactly one of these, after which the stream writes nothing.
  void finish_result(int exit_status);
  void finish_error(std::string_view kind, int exit_status, std::string_view message);
  // The closing line of a run over several ports, in place of result or error: one
  // member of `boards` per board.
  void finish_summary(const EventFields& boards, int exit_status);
  bool finished() const { return finished_; }

 private:
  void write_line(const EventFields& object);
  // The closing line's first members (the stream begun first if nothing began it) and its writing.
  EventFields closing_line(std::string_view type);
  void write_closing_line(const EventFields& object);

  Writer write_;
  std::string command_;
  std::string port_;  // the board's, for a board's stream
  EventFields values_ = EventFields::object();
  bool begun_ = false;
  bool finished_ = false;
};

}  // namespace quarvel
