// The process log: whole lines on standard error, each prefixed with the local date and time
// ("2024/03/05 14:07:09 "), a line feed added only when the message lacks one. Each line is
// written with one write call under a lock, so lines from many threads never interleave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Logs one line with the date prefix.
void log(std::string_view message);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// log(format(...)).
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs the message like log() and ends the process with exit status 1: at once, or after the
// fatal hook has run. The fatal line is the last line: nothing logged after it is written.
[[noreturn]] void fatal(std::string_view message);
// The same with lines that explain the fatal one logged right before it, once the exit is
// claimed, so that they do not appear when another exit went first.
[[noreturn]] void fatal(const std::vector<std::string>& before, std::string_view message);
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Claims the process's exit: the first caller (every fatal() calls it first) writes the lines a
// LogBatch holds, returns and goes on to end the process; a later caller waits for that, for
// ever. For other exit paths, such as a signal's orderly exit, which must not run alongside a
// fatal one.
void claimExit();

// Sets the function every fatal() runs after it has written its line, for closing connections on
// the way out. It must bound its own time and must not call fatal(); what it logs is not written.
// nullptr: none.
void setFatalHook(void (*hook)());

// Writes text to standard error as it is (no prefix, no line feed added), atomically with
// respect to the log lines. For diagnostic traces that carry their own prefix.
void writeStderr(std::string_view text);

// Lines logged in a burst, such as one per node list entry, gathered into writes of some 64 KiB
// instead of one write each. They keep their place among all other lines: every other line, and
// the claim of the exit (fatal or not), writes the gathered ones first, and the batch writes what
// it still holds when destroyed. One batch at a time.
class LogBatch {
 public:
  LogBatch() = default;
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // As log() and logf().
  void log(std::string_view message);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace base
