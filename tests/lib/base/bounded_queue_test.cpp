#include "lib/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Queue = base::BoundedQueue<int>;

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
  Queue q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  int v = 0;
  std::stop_source stop;
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(q.tryPush(4));
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(q.pop(v, 10ms, stop.get_token()), Queue::Outcome::Timeout);
  EXPECT_EQ(q.pop(v, 0s, stop.get_token()), Queue::Outcome::Timeout);
}

TEST(BoundedQueue, CapacityZeroHandsOverOnlyToAWaitingConsumer) {
  Queue q(0);
  EXPECT_FALSE(q.tryPush(1));  // nobody waits
  std::stop_source stop;
  int got = 0;
  std::jthread consumer([&] { EXPECT_EQ(q.pop(got, 5s, stop.get_token()), Queue::Outcome::Item); });
  // Keep offering until the consumer is waiting; only one item gets through.
  bool in = false;
  for (int i = 0; i < 5000 && !in; ++i) {
    in = q.tryPush(7);
    if (!in) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(in);
  consumer.join();
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(q.tryPush(8));
}

TEST(BoundedQueue, StopEndsAWait) {
  Queue q(1);
  std::stop_source stop;
  int v = 0;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(q.pop(v, 10s, stop.get_token()), Queue::Outcome::Stopped);
}

}  // namespace
