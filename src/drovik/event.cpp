#include "drovik/event.hpp"

namespace drovik {

void Event::set() {
  {
    std::lock_guard lock(mutex_);
    flag_ = true;
  }
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  flag_ = false;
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
  return flag_;
}

}  // namespace drovik
