// The answers a server is writing and the requests waiting to make one, with the memory the
// answers hold across all connections. The server (lib/http/server.cpp) keeps one: it tells which
// request may make its answer now, which waits for room, which is to be told that the server is
// busy, and which connections, whose answers have stalled, are closed to make room.
//
// The rules:
//   - Answers being written, and the room kept for answers being made, hold `budget` bytes at
//     most together, or room for two of the largest whole answer so far where that is more (two
//     Prometheus servers scraping one target, each served whatever the size of its answer). A
//     request asks for room for an answer as big as the largest whole answer so far (the whole
//     budget while there has been none). It gets it when no other answer holds any, or when its
//     answer fits beside the others.
//   - Otherwise the answer that has not moved for longest, if it has not moved for `stall` at
//     least, is taken off the list and its connection closed, until the new answer fits.
//   - Requests wait for room in the order they asked. The first waits while an answer holding
//     room may still turn out stalled: one being made, or one that has not moved since its first
//     `stall` (what it moved then may be no more than the socket's buffers filling). Once every
//     answer holding room has moved after its first `stall`, and within `stall`, all make
//     progress, and the waiting requests are turned away: busy.
//
// A connection has at most one request asking or answer being written at a time: it is one
// Sender, in one of the states below.
//
// Safe to use from any thread. The list calls a sender's drop() and wake() with its lock held:
// they must only arrange for the connection to act on its own thread. Times are passed in.
#pragma once

#include <algorithm>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace http {

class Sender : public boost::intrusive::list_base_hook<> {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    Idle,      // no request asking, no answer being written
    Waiting,   // for room
    Admitted,  // room is kept for its answer: make it
    Busy,      // turned away: answer that the server is busy
    Writing,   // its answer is being written
  };

  // Its answer was taken off the list to make room: close the connection.
  virtual void drop() = 0;
  // Its state changed, or, first of the waiting, it is to poll() at another time.
  virtual void wake() = 0;

 protected:
  ~Sender() = default;

 private:
  friend class AnswerList;
  State state_ = State::Idle;
  size_t held_ = 0;             // room kept for its answer, or the answer's bytes
  Clock::time_point pollAt_{};  // waiting: when to poll(); max() for only when woken
  Clock::time_point began_{};   // writing: when its answer began
  Clock::time_point moved_{};   // writing: when its answer began or last moved
};

class AnswerList {
 public:
  using Clock = Sender::Clock;

  AnswerList(size_t budget, Clock::duration stall) : budget_(budget), stall_(stall) {}
  ~AnswerList() {
    waiting_.clear();
    writing_.clear();
  }
  AnswerList(const AnswerList&) = delete;
  AnswerList& operator=(const AnswerList&) = delete;

  // s (Idle) asks for room for its answer. It is woken once that is decided, which may be
  // before this returns.
  void ask(Sender& s, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    s.state_ = Sender::State::Waiting;
    s.pollAt_ = Clock::time_point::min();
    waiting_.push_back(s);
    settle(now);
  }

  // What s is to do; waiting, when to poll() unless woken before (max(): only when woken).
  struct Look {
    Sender::State state;
    Clock::time_point pollAt;
  };
  Look look(const Sender& s) const {
    std::lock_guard lock(mutex_);
    return {s.state_, s.pollAt_};
  }

  // Looks at the waiting requests again: the time the first was given has come.
  void poll(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    settle(now);
  }

  // s begins to write its answer of `bytes`, a whole answer or not (a refusal, an error): after
  // Admitted or Busy, or, for an answer that needs no room asked for (a refusal of a malformed
  // request), from Idle.
  void start(Sender& s, size_t bytes, bool whole, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (whole) expected_ = std::max(expected_, bytes);
    total_ -= s.held_;
    if (s.state_ == Sender::State::Admitted) --admitted_;
    s.state_ = Sender::State::Writing;
    s.held_ = bytes;
    s.began_ = now;
    s.moved_ = now;
    total_ += bytes;
    writing_.push_back(s);
    settle(now);
  }

  // A write of s's answer ended with some of it written. False when the answer was taken off
  // the list meanwhile: the connection is being closed.
  bool moved(Sender& s, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (s.state_ != Sender::State::Writing) return false;
    s.moved_ = now;
    writing_.erase(writing_.iterator_to(s));
    writing_.push_back(s);
    return true;
  }

  // s's answer is written, or its connection ends: it holds nothing and waits for nothing.
  void leave(Sender& s, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (s.state_ == Sender::State::Idle) return;
    remove(s);
    settle(now);
  }

  // Bytes the answers hold, with the room kept for answers being made.
  size_t held() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  using Queue = boost::intrusive::list<Sender>;

  void remove(Sender& s) {
    switch (s.state_) {
      case Sender::State::Waiting:
        waiting_.erase(waiting_.iterator_to(s));
        break;
      case Sender::State::Admitted:
        --admitted_;
        break;
      case Sender::State::Writing:
        writing_.erase(writing_.iterator_to(s));
        break;
      case Sender::State::Idle:
      case Sender::State::Busy:
        break;
    }
    total_ -= s.held_;
    s.held_ = 0;
    s.state_ = Sender::State::Idle;
  }

  // Decides for the waiting requests in order, as far as can be decided now.
  void settle(Clock::time_point now) {
    while (!waiting_.empty()) {
      Sender& s = waiting_.front();
      auto pollAt = Clock::time_point::max();
      size_t need = expected_ != 0 ? expected_ : budget_;
      Sender::State verdict = decide(need, now, pollAt);
      if (verdict == Sender::State::Waiting) {
        if (pollAt != s.pollAt_) {
          s.pollAt_ = pollAt;
          s.wake();
        }
        return;
      }
      waiting_.pop_front();
      s.state_ = verdict;
      if (verdict == Sender::State::Admitted) {
        s.held_ = need;
        total_ += need;
        ++admitted_;
      }
      s.wake();
    }
  }

  // Admitted (after closing stalled answers as needed), Busy, or Waiting until pollAt at the
  // latest, for an answer of `need` bytes.
  Sender::State decide(size_t need, Clock::time_point now, Clock::time_point& pollAt) {
    const size_t budget = std::max(budget_, 2 * expected_);
    while (total_ != 0 && total_ + need > budget) {
      if (!writing_.empty() && now - writing_.front().moved_ >= stall_) {
        Sender& stalled = writing_.front();
        remove(stalled);
        stalled.drop();
        continue;
      }
      if (writing_.empty()) return Sender::State::Waiting;  // for answers being made
      // An answer makes progress once it has moved after its first `stall`: what it moved
      // before may be no more than the socket's buffers filling.
      bool unproven = std::any_of(writing_.begin(), writing_.end(),
                                  [this](const Sender& w) { return w.moved_ - w.began_ < stall_; });
      if (admitted_ == 0 && !unproven) return Sender::State::Busy;
      pollAt = writing_.front().moved_ + stall_;  // when the answer still longest may be stalled
      return Sender::State::Waiting;
    }
    return Sender::State::Admitted;
  }

  const size_t budget_;
  const Clock::duration stall_;
  mutable std::mutex mutex_;
  Queue waiting_;        // guarded by mutex_; in the order they asked
  Queue writing_;        // guarded by mutex_; the answer that moved longest ago first
  size_t total_ = 0;     // guarded by mutex_
  size_t expected_ = 0;  // guarded by mutex_; the largest whole answer so far
  size_t admitted_ = 0;  // guarded by mutex_; answers being made, with room kept
};

}  // namespace http
