// An interruptible wait: a thread sleeps until a deadline or until it is asked to stop, whichever
// comes first, so that it ends at once when its owner stops it. Any thread may wait; the stop
// request may come from any thread.
#pragma once

#include <chrono>
#include <stop_token>

#include "lib/base/duration.h"

namespace base {

// Sleeps until `deadline` or a stop request on `stop`. True when the deadline came, false when
// the stop request came first (at once when it is there already).
bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

// sleepUntil(deadlineAfter(d), stop).
bool sleepFor(Duration d, std::stop_token stop);

// now + d, where a d of a century or more counts as a century (as good as never, and far within
// the clock's range).
std::chrono::steady_clock::time_point deadlineAfter(Duration d);

}  // namespace base
