// What both systems' ports share: the bookkeeping of calls in progress and building
// lines out of whatever SerialPort::receive brings in.
#include "drovik/serial_port.hpp"

namespace drovik {

// Registers under the lock that close() takes: either the call is counted first and close() waits
// for it, or it finds the port closed and fd_ stays -1.
SerialPort::Use::Use(SerialPort& port) : port_(port) {
  std::lock_guard lock(port_.state_mutex_);
  if (!port_.open_) return;
  ++port_.users_;
  fd_ = port_.fd_;
  wake_ = port_.wake_read_;
}

SerialPort::Use::~Use() {
  // An inactive Use never raised users_, so it must not lower it.
  if (fd_ < 0) return;
  std::lock_guard lock(port_.state_mutex_);
  if (--port_.users_ == 0) port_.idle_.notify_all();
}

SerialPort::~SerialPort() { close(); }

bool SerialPort::wait_input(std::chrono::milliseconds limit) {
  Use use(*this);
  if (!use.active()) return false;
  std::lock_guard lock(read_mutex_);
  if (!pending_.empty()) return true;
  // A completed receive may have brought no bytes, hence the second check.
  return receive(use, limit) == Wait::ready && !pending_.empty();
}

std::optional<std::string> SerialPort::read_line() {
  Use use(*this);
  if (!use.active()) return std::nullopt;
  std::lock_guard lock(read_mutex_);
  // One deadline covers all the receives below, so bytes trickling in cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + read_timeout_;
  std::size_t searched = 0;
  for (;;) {
    const auto end = pending_.find('\n', searched);
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      // Counts the newline too: "OK\n" starting at offset 10 ends at 13.
      line_end_ += line.size();
      return line;
    }
    // Text already searched is skipped: after "abc" without a newline, the next search starts at
    // 3.
    searched = pending_.size();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const Wait state = left.count() > 0 ? receive(use, left) : Wait::timeout;
    if (state == Wait::ready) continue;
    if (state == Wait::closed && pending_.empty()) return std::nullopt;
    // A time-out hands over the partial line, which may be empty; after a close this point is
    // reached only with bytes left.
    std::string line;
    line.swap(pending_);
    line_end_ += line.size();
    return line;
  }
}

std::uint64_t SerialPort::line_end() {
  std::lock_guard lock(read_mutex_);
  return line_end_;
}

}  // namespace drovik
