// Durations as a signed 64-bit count of nanoseconds, their text syntax ("300ms", "1.5h",
// "2h45m", "-1s", "0") and their text form ("5m0s", "1h0m0s", "1.5s", "500ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// Parses a duration: an optional sign, then one or more groups of a decimal number with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h). "0" alone is zero. The error text
// is `time: invalid duration "<text>"` (or "unknown unit", "missing unit", "overflow").
Result<Duration> parseDuration(std::string_view text);

// The text form: hours, minutes and seconds ("1h2m3.5s"), or ms/µs/ns under one second.
std::string formatDuration(Duration d);

// Seconds as a 64-bit float: whole seconds plus the nanosecond remainder divided by 1e9.
double seconds(Duration d);

}  // namespace base
