// BoundedQueue: a first-in first-out queue of at most `capacity` items between producers that
// never wait and one consumer that does. tryPush() refuses an item when the queue is full;
// with capacity 0 an item gets in only while the consumer is waiting for one (hand-over).
// pop() waits for an item, a time-out or a stop request, whichever comes first.
// Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Appends the item unless the queue is full; never waits. Wakes the consumer only if it is
  // waiting.
  bool tryPush(T item) {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= std::max(capacity_, waiting_)) return false;
      items_.push_back(std::move(item));
      wake = waiting_ > 0;
    }
    if (wake) ready_.notify_one();
    return true;
  }

  enum class Outcome { Item, Timeout, Stopped };

  // Takes the oldest item into `out`. A zero or negative time-out only takes what is there.
  Outcome pop(T& out, std::chrono::nanoseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (items_.empty() && !stop.stop_requested() && timeout > timeout.zero()) {
      ++waiting_;
      ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); });
      --waiting_;
    }
    if (stop.stop_requested()) return Outcome::Stopped;
    if (items_.empty()) return Outcome::Timeout;
    out = std::move(items_.front());
    items_.pop_front();
    return Outcome::Item;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  size_t waiting_ = 0;  // consumers inside pop()
};

}  // namespace base
