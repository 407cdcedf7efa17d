/*
 * Keeps the flag and its bookkeeping under one mutex; set() and stop() notify after releasing it,
 * so a woken waiter need not block on it again.
 */
#include "drovik/event.hpp"

namespace drovik {

void Event::expect(std::uint64_t arrived) {
  std::lock_guard lock(mutex_);
  flag_ = false;
  outstanding_ = true;
  arrived_ = arrived;
}

bool Event::set(std::uint64_t line_end) {
  {
    std::lock_guard lock(mutex_);
    // With arrived_ at 120, a line ending at 120 is refused and one ending at 121 counts.
    if (!outstanding_ || line_end <= arrived_) return false;
    outstanding_ = false;
    flag_ = true;
  }
  changed_.notify_all();
  return true;
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
  outstanding_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return flag_;
}

void Event::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool Event::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return flag_ || stopped_; });
  // An acknowledgement raised before stop() still yields true.
  return flag_;
}

}  // namespace drovik
