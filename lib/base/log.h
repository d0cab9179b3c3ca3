// The process log: whole lines on standard error, each prefixed with the local date and time
// ("2024/03/05 14:07:09 "), a line feed added only when the message lacks one. Each line is
// written with one write call under a lock, so lines from many threads never interleave.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Logs one line with the date prefix.
void log(std::string_view message);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// log(format(...)).
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs the message like log() and ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes text to standard error as it is (no prefix, no line feed added), atomically with
// respect to the log lines. For diagnostic traces that carry their own prefix.
void writeStderr(std::string_view text);

}  // namespace base
