// EventSummaryCounter counts data-change events per node (keyed by canonical node id text) and,
// from its own task, logs a summary of the counts every Interval and starts counting afresh.
// Inc, Add, Reset and logSummary are safe to call from any thread; Counts and Total are guarded
// by mutex and may be read directly only while no task uses the counter (tests).
#pragma once

#include <cstdint>
#include <functional>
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
  // run of their events under one lock, in an array of counts rather than a map entry per text.
  // The counter reads their counts and names for each summary while the Channels exist: they
  // register with it when made and leave it when destroyed. Their texts never change and are
  // distinct, also from those of the counter's other Channels; a text may also be counted by Inc(),
  // and the summary then shows it once, with the sum. Used by one thread at a time.
  class Channels {
   public:
    using Names = std::function<std::string_view(size_t)>;
    // count channels; name(i) gives channel i's text whenever the counter needs it, as a view of
    // a text that lives as long as the Channels.
    Channels(EventSummaryCounter& counter, size_t count, Names name);
    ~Channels();
    Channels(const Channels&) = delete;
    Channels& operator=(const Channels&) = delete;

    std::string_view name(size_t i) const { return name_(i); }

   private:
    friend class EventSummaryCounter;
    EventSummaryCounter& counter_;
    Names name_;
    std::vector<int64_t> counts_;  // this period's, guarded by the counter's mutex
  };
  // Counts one event for each channel number in `events` (a number may repeat). The channels
  // belong to this counter.
  void Add(Channels& channels, std::span<const uint32_t> events);
  // Forgets all counts.
  void Reset();
  // Starts the summary task, which runs until ctx is stopped, and returns at once. A zero or
  // negative Interval has no period: the task then logs that the summary is off and ends.
  void Start(std::stop_token ctx);
  // Logs the header line and one line per node for the current period: the texts counted by
  // Inc() in the map's order, then the known channels with events in the order of their numbers.
  void logSummary();

  const base::Duration Interval;
  // The texts counted by Inc(); looked up by std::string_view. Known channels count in their
  // Channels; Total counts both.
  std::unordered_map<std::string, int64_t, base::TextHash, std::equal_to<>> Counts;
  int64_t Total = 0;

 private:
  void run(std::stop_token ctx);

  std::mutex mutex;
  std::vector<Channels*> known;  // guarded by mutex
  std::jthread task;
};

// NewEventSummaryCounter: a counter with the given interval, no counts and a total of 0.
std::unique_ptr<EventSummaryCounter> NewEventSummaryCounter(base::Duration interval);

// The process's one counter, created by the start-up sequence.
inline std::unique_ptr<EventSummaryCounter> eventSummaryCounter;

}  // namespace gantrel
