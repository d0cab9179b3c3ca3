// The metric values: Gauge, Counter and CounterVec (counters told apart by one label).
//
// A Registry (registry.h) creates and owns every metric and hands out pointers that stay valid
// for the registry's life. Setting, adding and reading a value is lock-free and safe from any
// thread; a reader sees each value either before or after a concurrent write, never a mixture.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

// A value that goes up and down. Starts at 0. clear() takes its sample away: scrapes leave the
// gauge out until the next set(), for a value that is not known (yet).
class Gauge {
 public:
  Gauge() = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(double v) {
    value_.store(v, std::memory_order_relaxed);
    known_.store(true, std::memory_order_release);
  }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void clear() { known_.store(false, std::memory_order_relaxed); }
  // The value, also after clear(): the last one set (or added to).
  double value() const { return value_.load(std::memory_order_relaxed); }
  // What a scrape shows: the value, or nothing after clear() until the next set().
  std::optional<double> sample() const {
    if (!known_.load(std::memory_order_acquire)) return std::nullopt;
    return value();
  }

 private:
  std::atomic<double> value_{0};
  std::atomic<bool> known_{true};
};

// A count that only goes up. Starts at 0.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // REQUIRES: v >= 0. A negative or NaN amount is ignored, so the count never goes down.
  void add(double v) {
    if (v >= 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A label of a series; and a series' labels as the encoders write them (makeSeriesKey): the
// "{label=\"value\"}" text-format part and the encoded protobuf LabelPair fields, labels in the
// order given.
struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};
struct SeriesKey {
  std::string text;   // "{a=\"b\"}", empty without labels
  std::string proto;  // Metric.label fields, each a tag, a length and a LabelPair
};
SeriesKey makeSeriesKey(const std::vector<Label>& labels);

// Counters of one family, one per value of a single label. with() creates a series on first
// use; the reference it returns stays valid for the life of the vector. Keep the reference on hot
// paths: with() takes a lock to find the series, the counter itself does not.
class CounterVec {
 public:
  explicit CounterVec(std::string labelName) : labelName_(std::move(labelName)) {}
  CounterVec(const CounterVec&) = delete;
  CounterVec& operator=(const CounterVec&) = delete;

  Counter& with(std::string_view labelValue);

  const std::string& labelName() const { return labelName_; }

  // Calls f(std::string_view labelValue, double count) for each series in byte order of the
  // label value.
  template <class F>
  void forEach(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [value, counter] : series_) f(value, counter->value());
  }

 private:
  const std::string labelName_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> series_;
};

}  // namespace prom
