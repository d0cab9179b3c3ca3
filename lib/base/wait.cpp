#include "lib/base/wait.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace base {

bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies cv: only the deadline or the stop request ends the wait.
  return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

bool sleepFor(Duration d, std::stop_token stop) { return sleepUntil(deadlineAfter(d), stop); }

std::chrono::steady_clock::time_point deadlineAfter(Duration d) {
  // A century is as good as never, and stays far within the clock's range.
  constexpr Duration kNever = std::chrono::hours(24 * 365 * 100);
  return std::chrono::steady_clock::now() + std::min(d, kNever);
}

}  // namespace base
