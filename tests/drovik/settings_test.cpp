/*
 * Runs ack_timeout_from over a table of override texts, given in seconds, and checks the time-out
 * each one yields.
 */
#include "drovik/settings.hpp"

#include <gtest/gtest.h>

namespace drovik {
namespace {

TEST(AckTimeout, OnlyAPositiveShorterTestValueReplacesTheTenMinutes) {
  using std::chrono::milliseconds;
  const milliseconds normal{600'000};
  struct Case {
    const char* value;
    milliseconds expected;
  };
  // The whole text must be a number, so "5s" is refused for its suffix. Fractions survive: 0.25
  // gives 250 ms and 599.5 gives 599,500 ms, just under the limit.
  const Case cases[] = {
      {nullptr, normal},
      {"", normal},
      {"2", milliseconds{2000}},
      {"0.25", milliseconds{250}},
      {"0", normal},
      {"-3", normal},
      {"abc", normal},
      {"5s", normal},
      {"nan", normal},
      {"inf", normal},
      {"601", normal},
      {"599.5", milliseconds{599'500}},
      // Too large for milliseconds: once this overflowed into no wait at all.
      {"1e300", normal},
      {"1e17", normal},
      {"9.3e15", normal},
      {"600", normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ack_timeout_from(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace drovik
