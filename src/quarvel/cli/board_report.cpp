/*
 * Collects what several boards print into one state per board and shows it as live lines on a
 * terminal or as prefixed lines elsewhere. Text arrives in pieces through out_text and err_text,
 * take cuts it into whole lines, and take_line reads chip, MAC, stage, percent and error from
 * them. One mutex guards states, leftover text and drawing: the public calls lock it, and the
 * private helpers expect it to be held. After each board's finished, finish draws a last time and
 * writes the summary.
 */
#include "quarvel/cli/board_report.hpp"

#include <algorithm>

#include "quarvel/util/printf_format.hpp"

namespace quarvel {

namespace {

// Live lines are redrawn at most this often; a finished board is drawn at once.
constexpr auto REDRAW_PAUSE = std::chrono::milliseconds(100);

// substr stops at the end of s, so a text shorter than the prefix compares unequal and nothing
// throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// "Writing at 0x00010000... (42 %)": the percent, and the text before it.
std::optional<int> split_percent(std::string_view& line) {
  if (line.size() < 4 || line.substr(line.size() - 3) != " %)") return std::nullopt;
  const size_t open = line.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  // For "... (42 %)" this leaves "42". The last three characters hold no opening bracket, so the
  // length cannot drop below zero.
  const std::string_view digits = line.substr(open + 1, line.size() - 3 - open - 1);
  // Three digits at most keep stoi far from overflow; a value above 100 is not refused.
  if (digits.empty() || digits.size() > 3 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // The caller's view is shortened only after every check has passed, so a line without a percent
  // stays whole as the stage.
  line = line.substr(0, open);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  return std::stoi(std::string(digits));
}

}  // namespace

// A width of at least 20 keeps the subtraction width_ - 1 in live_line from wrapping.
BoardReport::BoardReport(std::vector<std::string> ports, Console& out, bool terminal, size_t width)
    : out_(out), terminal_(terminal), width_(std::max<size_t>(width, 20)) {
  for (std::string& p : ports) {
    port_width_ = std::max(port_width_, p.size());
    BoardState b;
    b.port = std::move(p);
    b.stage = "connecting";
    boards_.push_back(std::move(b));
  }
  // Each board has a buffer for each stream, so half a line of output is never joined to text from
  // the error stream.
  pending_out_.resize(boards_.size());
  pending_err_.resize(boards_.size());
  if (terminal_) {
    std::lock_guard<std::mutex> g(lock_);
    draw(true);
  }
}

void BoardReport::out_text(size_t board, std::string_view text) {
  std::lock_guard<std::mutex> g(lock_);
  take(board, pending_out_[board], text, false);
}

void BoardReport::err_text(size_t board, std::string_view text) {
  std::lock_guard<std::mutex> g(lock_);
  take(board, pending_err_[board], text, true);
}

// Pieces "Chi" and "p is X\nMA" give the line "Chip is X" and leave "MA" waiting for its newline.
void BoardReport::take(size_t board, std::string& pending, std::string_view text, bool err) {
  pending.append(text);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    take_line(board, std::string_view(pending).substr(start, nl - start), err);
  // Erased only after the loop, because the views handed to take_line point into this buffer.
  pending.erase(0, start);
}

void BoardReport::take_line(size_t board, std::string_view line, bool err) {
  BoardState& b = boards_[board];
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  if (!terminal_) {
    const std::string text = b.port + ": " + std::string(line);
    if (err)
      out_.error_line(text);
    else
      out_.line(text);
  }
  if (err) {
    // An unexpected error ends with the exception's type and text.
    b.error = std::string(line);
    return;
  }
  for (std::string_view prefix : {"A fatal error occurred: ", "A serial exception error occurred: "}) {
    if (starts_with(line, prefix)) {
      b.error = std::string(line.substr(prefix.size()));
      return;
    }
  }
  if (starts_with(line, "Chip is ")) {
    const std::string_view rest = line.substr(8);
    // Only the first word is kept: "Chip is ABC (rev 1)" gives "ABC". With no blank after it, find
    // returns npos and the whole rest is taken.
    b.chip = std::string(rest.substr(0, rest.find(' ')));
  } else if (starts_with(line, "MAC: ") && b.mac.empty()) {
    b.mac = std::string(line.substr(5));
  }
  // Chip and MAC lines become the stage too. A line without a percent clears the one shown before.
  std::string_view stage = line;
  b.percent = split_percent(stage);
  b.stage = std::string(stage);
  dirty_ = true;
  if (terminal_) draw(false);
}

void BoardReport::finished(size_t board, int status, double seconds) {
  std::lock_guard<std::mutex> g(lock_);
  BoardState& b = boards_[board];
  // Text that never got its newline is taken as a last line first, so an error in it is known
  // before the result is composed below.
  for (std::string* pending : {&pending_out_[board], &pending_err_[board]}) {
    if (!pending->empty()) {
      // Copied out because take_line gets a view, which must not point into the buffer being
      // cleared.
      const std::string rest = *pending;
      pending->clear();
      take_line(board, rest, pending == &pending_err_[board]);
    }
  }
  b.done = true;
  b.status = status;
  b.seconds = seconds;
  b.percent.reset();
  if (status != 0 && b.error.empty()) b.error = "exit status " + std::to_string(status);
  b.stage = status == 0 ? "done" : "failed: " + b.error;
  if (terminal_) draw(true);
}

std::string BoardReport::live_line(const BoardState& b) const {
  std::string text = pad(b.port, port_width_) + "  " + pad(b.chip.empty() ? "-" : b.chip, 10) + "  ";
  const std::string percent = b.percent ? std::to_string(*b.percent) + " %" : "";
  // The 6 columns are one blank and five for "100 %". At width 80 with a 12-column port the text
  // so far is 26 long, leaving 79 - 26 - 6 = 47 for the stage. Comparing before subtracting avoids
  // an unsigned wrap.
  const size_t room = width_ - 1 > text.size() + 6 ? width_ - 1 - text.size() - 6 : 0;
  std::string stage = b.stage.size() > room ? b.stage.substr(0, room) : b.stage;
  text += pad(stage, room) + " " + std::string(percent.size() < 5 ? 5 - percent.size() : 0, ' ') + percent;
  if (text.size() > width_ - 1) text.resize(width_ - 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void BoardReport::refresh() {
  std::lock_guard<std::mutex> g(lock_);
  if (terminal_ && dirty_) draw(false);
}

void BoardReport::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  // Returning here leaves dirty_ set, so a later refresh still shows the change.
  if (!force && drawn_ && now - last_draw_ < REDRAW_PAUSE) return;
  dirty_ = false;
  std::string s;
  // Back to the first board's line, then every line cleared and written again.
  if (drawn_) s += "\x1b[" + std::to_string(boards_.size()) + "A";
  for (const BoardState& b : boards_) s += "\r\x1b[2K" + live_line(b) + "\n";
  out_.write(s);
  out_.flush();
  drawn_ = true;
  last_draw_ = now;
}

void BoardReport::finish() {
  std::lock_guard<std::mutex> g(lock_);
  if (terminal_) draw(true);
  out_.write(summary_table(boards_));
  out_.flush();
}

BoardState BoardReport::state(size_t board) const {
  std::lock_guard<std::mutex> g(lock_);
  return boards_[board];
}

std::string summary_table(const std::vector<BoardState>& boards) {
  const std::vector<std::string> head{"PORT", "CHIP", "MAC", "RESULT", "SECONDS", "ERROR"};
  std::vector<std::vector<std::string>> rows{head};
  size_t failed = 0;
  for (const BoardState& b : boards) {
    const std::string seconds = strfmt("%.1f", b.seconds);
    // A board that never reached finished still has status 0, so done is needed to count it as
    // failed.
    const bool ok = b.done && b.status == 0;
    if (!ok) ++failed;
    rows.push_back({b.port, b.chip.empty() ? "-" : b.chip, b.mac.empty() ? "-" : b.mac, ok ? "ok" : "failed", seconds,
                    ok ? "" : b.error});
  }
  // The heading is a row like the others, so a column is never narrower than its title.
  std::vector<size_t> width(head.size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string out = "\n";
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      // Seconds are right-aligned; the last column is not padded.
      if (i == 4)
        line += std::string(width[i] - r[i].size(), ' ') + r[i];
      else
        line += i + 1 < r.size() ? pad(r[i], width[i]) : r[i];
      if (i + 1 < r.size()) line += "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  out += std::to_string(boards.size()) + (boards.size() == 1 ? " board: " : " boards: ") +
         std::to_string(boards.size() - failed) + " succeeded, " + std::to_string(failed) + " failed.\n";
  return out;
}

}  // namespace quarvel
