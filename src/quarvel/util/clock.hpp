// The time a session runs on: what reset sequences and connection attempts pause with
// and what elapsed times are measured against. Handed down by whoever builds the
// session, so tests can run on a clock that moves only when slept.
#pragma once

#include <chrono>
#include <vector>

namespace quarvel {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using seconds = std::chrono::duration<double>;

  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // A pause of zero or less returns at once.
  virtual void sleep_for(seconds d) = 0;
};

// The monotonic system clock and real pauses.
Clock& system_clock();

// Moves only when slept, and keeps each pause it was asked for.
class FakeClock : public Clock {
 public:
  time_point now() override { return now_; }
  void sleep_for(seconds d) override {
    slept.push_back(d.count());
    if (d.count() > 0) now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

  std::vector<double> slept;  // seconds, in order

 private:
  time_point now_{};
};

}  // namespace quarvel
