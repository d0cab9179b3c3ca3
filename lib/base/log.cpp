#include "lib/base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::atomic<void (*)()> fatalHook{nullptr};

std::mutex& stderrMutex() {
  static std::mutex m;
  return m;
}

// Set once the fatal line is written, so that it stays the last line. Guarded by stderrMutex().
bool silenced = false;

void writeAll(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::string line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + message.size() + 1);
  out.append(prefix, n);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

}  // namespace

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrMutex());
  if (!silenced) writeAll(text);
}

void log(std::string_view message) { writeStderr(line(message)); }

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  log(s);
}

void setFatalHook(void (*hook)()) { fatalHook.store(hook); }

void fatal(std::string_view message) { fatal({}, message); }

void claimExit() {
  static std::atomic<bool> claimed{false};
  if (claimed.exchange(true)) {
    while (true) pause();
  }
}

void fatal(const std::vector<std::string>& before, std::string_view message) {
  claimExit();
  {
    std::lock_guard lock(stderrMutex());
    std::string text;
    for (const std::string& b : before) text += line(b);
    writeAll(text + line(message));
    silenced = true;
  }
  if (auto hook = fatalHook.load()) hook();
  std::_Exit(1);
}

void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  fatal(s);
}

}  // namespace base
