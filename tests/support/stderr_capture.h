// Captures what the process writes to standard error (file descriptor 2) while an instance
// lives, for tests of log output. Not thread-safe against other captures; one at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/gantrel-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

  // The lines written so far, each without its date prefix ("YYYY/MM/DD hh:mm:ss ") when it
  // has one, and without the line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
          line[19] == ' ') {
        line.erase(0, 20);
      }
      lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};
