/*
 * Counts received events per channel and logs each channel's count and rate at a fixed interval.
 * Events come by text through Inc, or by index through Add on a Channels set registered with the
 * counter; both paths share one mutex and one Total. Start runs the timer on its own thread, which
 * logs and resets the counts every Interval until a stop request.
 */
#include "src/summary.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "lib/base/log.h"

namespace gantrel {

EventSummaryCounter::EventSummaryCounter(base::Duration interval) : Interval(interval) {}

std::unique_ptr<EventSummaryCounter> NewEventSummaryCounter(base::Duration interval) {
  return std::make_unique<EventSummaryCounter>(interval);
}

void EventSummaryCounter::Inc(std::string_view channel) {
  std::lock_guard lock(mutex);
  auto it = Counts.find(channel);
  if (it == Counts.end()) {
    Counts.emplace(channel, 1);
  } else {
    ++it->second;
  }
  ++Total;
}

EventSummaryCounter::Channels::Channels(EventSummaryCounter& counter, size_t count, Names name)
    : counter_(counter), name_(std::move(name)), counts_(count) {
  std::lock_guard lock(counter_.mutex);
  // Registered under the counter's mutex so that logSummary and Reset, which walk known, never see
  // a half-added set. The destructor removes it the same way.
  counter_.known.push_back(this);
}

EventSummaryCounter::Channels::~Channels() {
  std::lock_guard lock(counter_.mutex);
  std::erase(counter_.known, this);
}

void EventSummaryCounter::Add(Channels& channels, std::span<const uint32_t> events) {
  std::lock_guard lock(mutex);
  // Each event is an index into this set's counts and must be below the count the set was made
  // with. Total grows by the number of events.
  for (uint32_t i : events) ++channels.counts_[i];
  Total += static_cast<int64_t>(events.size());
}

void EventSummaryCounter::Reset() {
  std::lock_guard lock(mutex);
  Counts = {};
  Total = 0;
  for (Channels* channels : known) std::fill(channels->counts_.begin(), channels->counts_.end(), 0);
}

void EventSummaryCounter::logSummary() {
  std::lock_guard lock(mutex);
  // A known channel whose text Inc() counted too shows once, on that text's line, with the sum.
  std::unordered_map<std::string_view, int64_t, base::TextHash, std::equal_to<>> alsoKnown;
  // Counts the distinct texts from Inc, plus each nonzero indexed channel whose name Inc did not
  // also count. With Counts {"a": 2} and a set channel named "a" at 3, there is one channel, and
  // one line "a" with 5.
  size_t channelCount = Counts.size();
  for (const Channels* channels : known) {
    for (size_t i = 0; i < channels->counts_.size(); ++i) {
      if (channels->counts_[i] == 0) continue;
      if (!Counts.empty() && Counts.contains(channels->name(i))) {
        alsoKnown[channels->name(i)] += channels->counts_[i];
      } else {
        ++channelCount;
      }
    }
  }
  std::string interval = base::formatDuration(Interval);
  base::logf("Received %lld events on %zu channels in the last %s", static_cast<long long>(Total),
             channelCount, interval.c_str());
  double secs = base::seconds(Interval);
  auto line = [secs](std::string_view channel, int64_t count) {
    base::logf("CHANNEL: %.*s\tEVENTS: %lld (%.3f per second)", static_cast<int>(channel.size()),
               channel.data(), static_cast<long long>(count), static_cast<double>(count) / secs);
  };
  for (const auto& [channel, count] : Counts) {
    auto extra = alsoKnown.find(channel);
    line(channel, count + (extra == alsoKnown.end() ? 0 : extra->second));
  }
  for (const Channels* channels : known) {
    for (size_t i = 0; i < channels->counts_.size(); ++i) {
      if (channels->counts_[i] == 0) continue;
      if (Counts.empty() || !Counts.contains(channels->name(i))) {
        line(channels->name(i), channels->counts_[i]);
      }
    }
  }
}

void EventSummaryCounter::Start(std::stop_token ctx) {
  task = std::jthread([this, ctx](std::stop_token own) {
    // Ends on the run context's cancellation, or on the task's own stop request.
    std::stop_source stop;
    std::stop_callback onCtx(ctx, [&] { stop.request_stop(); });
    std::stop_callback onOwn(own, [&] { stop.request_stop(); });
    run(stop.get_token());
  });
}

void EventSummaryCounter::run(std::stop_token stop) {
  // A zero or negative interval disables the timer: the thread ends at once, and nothing is ever
  // logged or reset.
  if (Interval <= base::Duration::zero()) {
    base::logf("Summary timer off: interval %s is not positive",
               base::formatDuration(Interval).c_str());
    return;
  }
  base::logf("Starting %s summary timer", base::formatDuration(Interval).c_str());
  Reset();
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start + Interval;
  std::mutex waitMutex;
  std::condition_variable_any wake;
  std::unique_lock lock(waitMutex);
  while (true) {
    // The predicate is never true, so the wait ends only at the deadline or on a stop request.
    // waitMutex exists only because the condition variable needs one.
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) {
      base::log("Exiting summary printing loop");
      return;
    }
    logSummary();
    Reset();
    // Ticks stay on multiples of Interval from the start; ticks missed while busy are dropped.
    auto elapsed = Clock::now() - start;
    // With a 5-minute interval, a summary that finishes 11 minutes after start gives 2 whole
    // intervals, so the next tick is at 15 minutes.
    next = start + (elapsed / Interval + 1) * Interval;
  }
}

}  // namespace gantrel
