#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace drovik {

// The acknowledgement of the chunk in flight: the sender expects one, the reader
// raises it, the sender waits for it with a time limit. An acknowledgement counts
// only while a chunk is outstanding (expected and not yet acknowledged); one that
// comes at any other time, or whose line had arrived whole before the chunk was
// written, belongs to no chunk and is discarded. Once raised the flag stays set
// until cleared, so an acknowledgement that comes before the wait starts is kept.
// stop() wakes every waiter for good: nothing will ever raise the flag again.
class Event {
 public:
  // A chunk is about to be written; input up to offset `arrived` (the port's
  // input_mark()) came before it. Drops a flag still set.
  void expect(std::uint64_t arrived = 0);
  // An acknowledgement line ending at input offset `line_end`. True when it counted.
  bool set(std::uint64_t line_end = std::numeric_limits<std::uint64_t>::max());
  // The chunk is done with: nothing is outstanding.
  void clear();
  [[nodiscard]] bool is_set() const;

  void stop();
  [[nodiscard]] bool stopped() const;

  // True when the flag is set; false after the time-out or once stopped.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool flag_ = false;
  bool outstanding_ = false;
  std::uint64_t arrived_ = 0;
  bool stopped_ = false;
};

}  // namespace drovik
