// What the boards of a run over several ports show: on a terminal one line per board
// (port, chip, stage, percent) rewritten in place; elsewhere every line a board prints,
// whole and prefixed with its port; at the end a summary table. It reads the lines a
// board prints, so it is the one place to change when boards report in another form.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/util/console.hpp"

namespace quarvel {

struct BoardState {
  std::string port;
  std::string chip;
  std::string mac;
  std::string stage;
  std::optional<int> percent;
  std::string error;  // why the board failed, as its report said
  bool done = false;
  int status = 0;
  double seconds = 0;
};

class BoardReport {
 public:
  // Writes to `out` (the process console, whatever thread calls); `width`: the columns
  // of a terminal, which live lines never exceed.
  BoardReport(std::vector<std::string> ports, Console& out, bool terminal, size_t width = 80);

  // Text board `board` printed, in pieces as it came; only whole lines are shown.
  void out_text(size_t board, std::string_view text);
  void err_text(size_t board, std::string_view text);
  void finished(size_t board, int status, double seconds);
  // Draws what changed since the live lines were last drawn (a change that came within
  // the pause between redraws waits for this or the next change).
  void refresh();
  // The last live lines and the summary table.
  void finish();

  BoardState state(size_t board) const;

 private:
  void take(size_t board, std::string& pending, std::string_view text, bool err);
  void take_line(size_t board, std::string_view line, bool err);
  void draw(bool force);
  std::string live_line(const BoardState& b) const;

  mutable std::mutex lock_;
  Console& out_;
  bool terminal_;
  size_t width_;
  size_t port_width_ = 4;
  std::vector<BoardState> boards_;
  std::vector<std::string> pending_out_;
  std::vector<std::string> pending_err_;
  bool drawn_ = false;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// The table of port, chip, MAC, result, seconds and error, with a closing count line.
std::string summary_table(const std::vector<BoardState>& boards);

}  // namespace quarvel
