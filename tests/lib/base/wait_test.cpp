#include "lib/base/wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stop request ends the wait at once, from another thread or before it began; otherwise the
// deadline does. A duration beyond the clock's range waits as for ever, without overflowing.
TEST(Wait, EndsAtTheDeadlineOrAtOnceOnAStopRequest) {
  auto start = Clock::now();
  EXPECT_TRUE(base::sleepFor(milliseconds(30), {}));
  EXPECT_GE(Clock::now() - start, milliseconds(30));

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(base::sleepFor(std::chrono::hours(1), stopped.get_token()));

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(30));
    later.request_stop();
  });
  start = Clock::now();
  EXPECT_FALSE(base::sleepFor(base::Duration::max(), later.get_token()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));

  EXPECT_GT(base::deadlineAfter(base::Duration::max()),
            Clock::now() + std::chrono::hours(24 * 365));
  EXPECT_LE(base::deadlineAfter(-milliseconds(5)), Clock::now());
}

}  // namespace
