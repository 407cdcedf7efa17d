#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace drovik {

// A flag one thread raises and another waits for with a time limit. Once set it
// stays set until cleared, so a signal that comes before anyone waits is kept.
// stop() wakes every waiter for good: nothing will ever set the flag again.
class Event {
 public:
  void set();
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
  bool stopped_ = false;
};

}  // namespace drovik
