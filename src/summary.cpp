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

void EventSummaryCounter::Add(Channels& channels, std::span<const uint32_t> events) {
  std::lock_guard lock(mutex);
  if (channels.generation_ != generation) {
    std::fill(channels.slots_.begin(), channels.slots_.end(), nullptr);
    channels.generation_ = generation;
  }
  for (uint32_t i : events) {
    int64_t*& slot = channels.slots_[i];
    if (!slot) {
      // A channel enters Counts with its first event of the period, as with Inc().
      auto it = Counts.find(channels.names_[i]);
      if (it == Counts.end()) it = Counts.emplace(channels.names_[i], 0).first;
      slot = &it->second;  // stays valid: the map never moves its elements
    }
    ++*slot;
  }
  Total += static_cast<int64_t>(events.size());
}

void EventSummaryCounter::Reset() {
  std::lock_guard lock(mutex);
  Counts = {};
  Total = 0;
  ++generation;
}

void EventSummaryCounter::logSummary() {
  std::lock_guard lock(mutex);
  std::string interval = base::formatDuration(Interval);
  base::logf("Received %lld events on %zu channels in the last %s", static_cast<long long>(Total),
             Counts.size(), interval.c_str());
  double secs = base::seconds(Interval);
  for (const auto& [channel, count] : Counts) {
    base::logf("CHANNEL: %s\tEVENTS: %lld (%.3f per second)", channel.c_str(),
               static_cast<long long>(count), static_cast<double>(count) / secs);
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
    wake.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) {
      base::log("Exiting summary printing loop");
      return;
    }
    logSummary();
    Reset();
    // Ticks stay on multiples of Interval from the start; ticks missed while busy are dropped.
    auto elapsed = Clock::now() - start;
    next = start + (elapsed / Interval + 1) * Interval;
  }
}

}  // namespace gantrel
