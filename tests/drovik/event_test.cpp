#include "drovik/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace drovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Event, ASignalBeforeTheWaitIsKeptUntilCleared) {
  Event event;
  event.expect();
  EXPECT_TRUE(event.set());
  EXPECT_TRUE(event.wait_for(0ms));
  EXPECT_TRUE(event.wait_for(0ms));  // waiting does not consume it
  event.clear();
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait_for(0ms));
}

TEST(Event, AnAcknowledgementWithNoChunkOutstandingIsDiscarded) {
  Event event;
  EXPECT_FALSE(event.set());  // before the first chunk
  EXPECT_FALSE(event.wait_for(0ms));
  event.expect();
  EXPECT_TRUE(event.set());
  EXPECT_FALSE(event.set());  // a surplus one for the same chunk
  EXPECT_TRUE(event.wait_for(0ms));
  event.clear();
  EXPECT_FALSE(event.set());  // between two chunks
  event.expect();
  EXPECT_FALSE(event.wait_for(20ms));  // the next chunk waits for its own
}

TEST(Event, AnAcknowledgementThatHadArrivedBeforeTheChunkIsDiscarded) {
  Event event;
  event.expect(100);  // 100 input bytes had come when the chunk was written
  EXPECT_FALSE(event.set(90));
  EXPECT_FALSE(event.set(100));
  EXPECT_FALSE(event.wait_for(0ms));
  EXPECT_TRUE(event.set(101));
  EXPECT_TRUE(event.wait_for(0ms));
}

TEST(Event, WaitRunsOutWhenNobodySignals) {
  Event event;
  event.expect();
  const auto start = Clock::now();
  EXPECT_FALSE(event.wait_for(150ms));
  EXPECT_GE(Clock::now() - start, 150ms);
}

TEST(Event, ASignalFromAnotherThreadEndsTheWaitEarly) {
  Event event;
  event.expect();
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    event.set();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(event.wait_for(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  signaller.join();
}

TEST(Event, StopWakesTheWaiterWithoutASignal) {
  Event event;
  event.expect();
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
  event.expect();
  event.set();
  event.stop();
  EXPECT_TRUE(event.wait_for(10s));
}

TEST(Event, ManySignalsAndWaitsAcrossThreads) {
  // The signaller raises without pause; exactly one acknowledgement counts per
  // chunk, whatever the interleaving.
  Event event;
  constexpr int rounds = 2000;
  std::atomic<int> acknowledged{0};
  std::atomic<int> counted{0};
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load())
      if (event.set()) ++counted;
  });
  for (int i = 0; i < rounds; ++i) {
    event.expect();
    if (event.wait_for(5s)) ++acknowledged;
    event.clear();
  }
  done = true;
  signaller.join();
  EXPECT_EQ(acknowledged.load(), rounds);
  EXPECT_EQ(counted.load(), rounds);
}

}  // namespace
}  // namespace drovik
