#include "drovik/event.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Event, ASignalBeforeTheWaitIsKeptUntilCleared) {
  Event event;
  event.set();
  EXPECT_TRUE(event.wait_for(0ms));
  EXPECT_TRUE(event.wait_for(0ms));  // waiting does not consume it
  event.clear();
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_for(0ms));
}

TEST(Event, WaitRunsOutWhenNobodySignals) {
  Event event;
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait_for(150ms));
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(Event, ASignalFromAnotherThreadEndsTheWaitEarly) {
  Event event;
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    event.set();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(event.wait_for(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  signaller.join();
}

TEST(Event, TwoSignalsBeforeOneWaitCountOnce) {
  // Surplus acknowledgements collapse into one: the next chunk may go at once,
  // but the one after it has to wait for its own.
  Event event;
  event.set();
  event.set();
  EXPECT_TRUE(event.wait_for(0ms));
  event.clear();
  EXPECT_FALSE(event.wait_for(20ms));
}

TEST(Event, StopWakesTheWaiterWithoutASignal) {
  Event event;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    event.stop();
  });
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait_for(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(event.stopped());
  stopper.join();
  EXPECT_FALSE(event.wait_for(10s));  // returns at once from now on
}

TEST(Event, ASignalThatCameBeforeTheStopStillCounts) {
  Event event;
  event.set();
  event.stop();
  EXPECT_TRUE(event.wait_for(10s));
}

TEST(Event, ManySignalsAndWaitsAcrossThreads) {
  Event event;
  constexpr int rounds = 2000;
  std::atomic<int> acknowledged{0};
  std::thread waiter([&] {
    for (int i = 0; i < rounds; ++i) {
      if (event.wait_for(5s)) {
        event.clear();
        ++acknowledged;
      }
    }
  });
  for (int i = 0; i < rounds; ++i) {
    event.set();
    while (event.is_set() && acknowledged.load() < rounds) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(acknowledged.load(), rounds);
}

}  // namespace
}  // namespace drovik
