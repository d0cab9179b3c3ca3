// The connections of a server that wait for a request, and the memory their unfinished requests
// hold across all of them. The server (lib/http/server.cpp) keeps one; it decides which
// connections to drop when unfinished requests hold more than the budget, or when the process
// runs out of descriptors. A connection leaves it once its request is handed to its handler (a
// whole request that waits for room for its answer stays in it).
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <mutex>

namespace http {

// One waiting connection, as the list sees it.
struct Waiter : boost::intrusive::list_base_hook<> {
  size_t held = 0;      // bytes of its unfinished request; 0 while idle
  bool listed = false;  // in the list; false once it left or was dropped
};

// Safe to use from any thread. Waiters are kept in two queues, each in the order its members
// joined it: idle ones (nothing of a request yet) and unfinished ones (some of a request).
class WaitList {
 public:
  explicit WaitList(size_t budget) : budget_(budget) {}
  ~WaitList() {
    idle_.clear();
    unfinished_.clear();
  }
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // w begins to wait for a request, of which it holds `held` bytes already.
  void enter(Waiter& w, size_t held) {
    std::lock_guard lock(mutex_);
    w.listed = true;
    w.held = 0;
    place(w, held);
  }

  // w's unfinished request now holds `held` bytes. While all of them together hold more than
  // the budget, the oldest unfinished requests are dropped: each other waiter dropped is passed
  // to drop(Waiter&), which is called with the list locked and must only arrange for the
  // connection to close. Returns false when w itself was dropped (or had been).
  template <class Drop>
  bool hold(Waiter& w, size_t held, Drop&& drop) {
    std::lock_guard lock(mutex_);
    if (!w.listed) return false;
    if ((w.held == 0) == (held == 0)) {
      total_ = total_ - w.held + held;  // keeps its place in its queue
      w.held = held;
    } else {
      unlink(w);
      place(w, held);
    }
    bool kept = true;
    while (total_ > budget_ && !unfinished_.empty()) {
      Waiter& oldest = unfinished_.front();
      remove(oldest);
      if (&oldest == &w) {
        kept = false;
      } else {
        drop(oldest);
      }
    }
    return kept;
  }

  // w stops waiting: its request is whole, or its connection ends. Returns false when it had
  // been dropped meanwhile (or was not waiting).
  bool leave(Waiter& w) {
    std::lock_guard lock(mutex_);
    if (!w.listed) return false;
    remove(w);
    return true;
  }

  // Drops up to n waiters to free their descriptors: idle ones first, the longest idle first,
  // then unfinished requests, the oldest first. drop(Waiter&) as for hold(). Returns how many.
  template <class Drop>
  size_t shed(size_t n, Drop&& drop) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (auto* queue : {&idle_, &unfinished_}) {
      while (count < n && !queue->empty()) {
        Waiter& w = queue->front();
        remove(w);
        drop(w);
        ++count;
      }
    }
    return count;
  }

  // Bytes the unfinished requests hold together.
  size_t held() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  using Queue = boost::intrusive::list<Waiter>;

  void place(Waiter& w, size_t held) {
    w.held = held;
    total_ += held;
    (held == 0 ? idle_ : unfinished_).push_back(w);
  }

  // Takes w out of its queue.
  void unlink(Waiter& w) {
    (w.held == 0 ? idle_ : unfinished_).erase(Queue::s_iterator_to(w));
    total_ -= w.held;
  }

  void remove(Waiter& w) {
    unlink(w);
    w.held = 0;
    w.listed = false;
  }

  const size_t budget_;
  mutable std::mutex mutex_;
  Queue idle_;        // guarded by mutex_
  Queue unfinished_;  // guarded by mutex_
  size_t total_ = 0;  // guarded by mutex_
};

}  // namespace http
