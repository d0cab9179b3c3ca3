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

// The lines a LogBatch has gathered and not written yet. Guarded by stderrMutex().
std::string batched;
constexpr size_t kBatchBytes = 64 * 1024;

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

// Appends the line of the message: the date prefix, the message, a line feed where it lacks one.
void appendLine(std::string& out, std::string_view message) {
  // The prefix changes once a second; made again only then, by each thread.
  thread_local std::time_t made = -1;
  thread_local char prefix[32];
  thread_local size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    localtime_r(&now, &tm);
    length = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    made = now;
  }
  out.append(prefix, length);
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

std::string line(std::string_view message) {
  std::string out;
  out.reserve(32 + message.size());
  appendLine(out, message);
  return out;
}

// Writes what a LogBatch has gathered. REQUIRES: stderrMutex() held.
void writeBatched() {
  if (batched.empty()) return;
  if (!silenced) writeAll(batched);
  batched.clear();
}

}  // namespace

void writeStderr(std::string_view text) {
  std::lock_guard lock(stderrMutex());
  writeBatched();
  if (!silenced) writeAll(text);
}

LogBatch::~LogBatch() {
  std::lock_guard lock(stderrMutex());
  writeBatched();
  batched.shrink_to_fit();
}

void LogBatch::log(std::string_view message) {
  std::lock_guard lock(stderrMutex());
  if (silenced) return;
  appendLine(batched, message);
  if (batched.size() >= kBatchBytes) writeBatched();
}

void LogBatch::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  log(s);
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
  std::lock_guard lock(stderrMutex());
  writeBatched();
}

void fatal(const std::vector<std::string>& before, std::string_view message) {
  claimExit();
  {
    std::lock_guard lock(stderrMutex());
    writeBatched();  // gathered after the claim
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
