#include "lib/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Queue = base::BoundedQueue<int>;
using Clock = Queue::Clock;

// Offers v without waiting.
bool offer(Queue& q, int v) { return q.push(v, Clock::now()); }

TEST(BoundedQueue, KeepsOrderAndTakesNoMoreThanItsCapacity) {
  Queue q(2);
  EXPECT_TRUE(offer(q, 1));
  EXPECT_TRUE(offer(q, 2));
  int refused = 3;
  EXPECT_FALSE(q.push(refused, Clock::now() + 20ms));  // waited for room in vain
  EXPECT_EQ(refused, 3);
  int v = 0;
  std::stop_source stop;
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(offer(q, 4));
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(q.pop(v, 10ms, stop.get_token()), Queue::Outcome::Timeout);
  EXPECT_EQ(q.pop(v, 0s, stop.get_token()), Queue::Outcome::Timeout);
}

// A producer that finds the queue full gets in as soon as the consumer takes an item, in order,
// and a stop request ends its wait.
TEST(BoundedQueue, AProducerWaitsForRoom) {
  Queue q(1);
  ASSERT_TRUE(offer(q, 1));
  std::stop_source stop;
  std::atomic<bool> in{false};
  std::jthread producer([&] {
    int v = 2;
    in = q.push(v, Clock::now() + 10s);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(in.load());
  int v = 0;
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 1);
  producer.join();
  EXPECT_TRUE(in.load());
  EXPECT_EQ(q.pop(v, 1s, stop.get_token()), Queue::Outcome::Item);
  EXPECT_EQ(v, 2);

  ASSERT_TRUE(offer(q, 3));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  int w = 4;
  EXPECT_FALSE(q.push(w, Clock::now() + 10s, stop.get_token()));
  EXPECT_EQ(q.size(), 1u);
}

TEST(BoundedQueue, CapacityZeroHandsOverOnlyToAWaitingConsumer) {
  Queue q(0);
  EXPECT_FALSE(offer(q, 1));  // nobody waits
  std::stop_source stop;
  int got = 0;
  std::jthread consumer([&] { EXPECT_EQ(q.pop(got, 5s, stop.get_token()), Queue::Outcome::Item); });
  // Waits until the consumer is waiting; only one item gets through.
  int v = 7;
  ASSERT_TRUE(q.push(v, Clock::now() + 5s));
  consumer.join();
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(offer(q, 8));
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
