// EventSummaryCounter counts data-change events per node (keyed by canonical node id text) and,
// from its own task, logs a summary of the counts every Interval and starts counting afresh.
// Inc, Reset and logSummary are safe to call from any thread; Counts and Total are guarded by
// mutex and may be read directly only while no task uses the counter (tests).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/text.h"

namespace gantrel {

class EventSummaryCounter {
 public:
  explicit EventSummaryCounter(base::Duration interval);

  // Counts one event for the node.
  void Inc(std::string_view channel);

  // Channels known in advance, such as the monitored nodes, numbered 0, 1, ...: Add() counts a
  // run of their events under one lock and finds each channel's count through a slot it keeps
  // until the next Reset, instead of a lookup per event. Used with one counter, by one thread at
  // a time.
  class Channels {
   public:
    explicit Channels(std::vector<std::string> names)
        : names_(std::move(names)), slots_(names_.size()) {}
    const std::string& name(size_t i) const { return names_[i]; }

   private:
    friend class EventSummaryCounter;
    std::vector<std::string> names_;
    std::vector<int64_t*> slots_;  // into Counts; valid while generation_ is current
    uint64_t generation_ = 0;
  };
  // Counts one event for each channel number in `events` (a number may repeat).
  void Add(Channels& channels, std::span<const uint32_t> events);
  // Forgets all counts.
  void Reset();
  // Starts the summary task, which runs until ctx is stopped, and returns at once. A zero or
  // negative Interval has no period: the task then logs that the summary is off and ends.
  void Start(std::stop_token ctx);
  // Logs the header line and one line per node for the current period.
  void logSummary();

  const base::Duration Interval;
  // Looked up by std::string_view, so counting a known channel makes no string.
  std::unordered_map<std::string, int64_t, base::TextHash, std::equal_to<>> Counts;
  int64_t Total = 0;

 private:
  void run(std::stop_token ctx);

  std::mutex mutex;
  uint64_t generation = 1;  // raised by each Reset, which invalidates every Channels' slots
  std::jthread task;
};

// NewEventSummaryCounter: a counter with the given interval, no counts and a total of 0.
std::unique_ptr<EventSummaryCounter> NewEventSummaryCounter(base::Duration interval);

// The process's one counter, created by the start-up sequence.
inline std::unique_ptr<EventSummaryCounter> eventSummaryCounter;

}  // namespace gantrel
