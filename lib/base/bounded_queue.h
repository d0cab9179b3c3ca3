// BoundedQueue: a first-in first-out queue of at most `capacity` items between producers and one
// consumer. push() waits for room up to a deadline; with capacity 0 an item gets in only while
// the consumer is waiting for one (hand-over). pop() waits for an item, a time-out or a stop
// request, whichever comes first.
// Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace base {

template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Appends the item (moving from it) once there is room, waiting until `until` at the latest or
  // a stop request; true when it is in. False, the item left as it was, when there is no room by
  // then. A deadline that has passed only takes the room there is.
  bool push(T& item, Clock::time_point until, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!room()) {
      ++pushing_;
      room_.wait_until(lock, stop, until, [this] { return room(); });
      --pushing_;
      if (!room()) return false;
    }
    items_.push_back(std::move(item));
    bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) ready_.notify_one();
    return true;
  }

  enum class Outcome { Item, Timeout, Stopped };

  // Takes the oldest item into `out`. A zero or negative time-out only takes what is there.
  Outcome pop(T& out, std::chrono::nanoseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !stop.stop_requested() && timeout > timeout.zero()) {
      ++waiting_;
      if (pushing_ > 0) room_.notify_one();  // with capacity 0 a waiting consumer is the room
      ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); });
      --waiting_;
    }
    if (stop.stop_requested()) return Outcome::Stopped;
    if (items_.empty()) return Outcome::Timeout;
    out = std::move(items_.front());
    items_.pop_front();
    if (pushing_ > 0) room_.notify_one();
    return Outcome::Item;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  // REQUIRES: mutex_ held.
  bool room() const { return items_.size() < std::max(capacity_, waiting_); }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;  // for the consumer
  std::condition_variable_any room_;   // for producers
  std::deque<T> items_;
  size_t waiting_ = 0;  // consumers inside pop()
  size_t pushing_ = 0;  // producers waiting for room
};

}  // namespace base
