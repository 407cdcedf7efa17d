/*
 * Supplies real time from one shared instance, built on first use; being monotonic, it ignores
 * changes to the wall clock.
 */
#include "quarvel/util/clock.hpp"

#include <thread>

namespace quarvel {

namespace {

class SystemClock : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(seconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quarvel
