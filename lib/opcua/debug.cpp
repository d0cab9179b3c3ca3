/*
 * Formats trace lines and writes them to standard error with a "debug: " prefix, but only while a
 * process-wide atomic switch is on.
 */
#include "lib/opcua/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "lib/base/log.h"

namespace opcua {
namespace {
std::atomic<bool> debugSwitch{false};
}  // namespace

void setDebug(bool on) { debugSwitch.store(on, std::memory_order_relaxed); }

bool debugEnabled() { return debugSwitch.load(std::memory_order_relaxed); }

void debugf(const char* fmt, ...) {
  if (!debugEnabled()) return;
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The sizing pass consumes ap, so the copy feeds the second vsnprintf; the extra byte holds its
  // terminator and is trimmed off afterwards.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string line = "debug: ";
  size_t prefix = line.size();
  if (n > 0) {
    line.resize(prefix + static_cast<size_t>(n) + 1);
    std::vsnprintf(line.data() + prefix, static_cast<size_t>(n) + 1, fmt, ap2);
    line.resize(prefix + static_cast<size_t>(n));
  }
  va_end(ap2);
  if (line.empty() || line.back() != '\n') line += '\n';
  base::writeStderr(line);
}

}  // namespace opcua
