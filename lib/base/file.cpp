/*
 * Reads a whole file through a file descriptor in 64 KiB reads until end of file, refusing it once
 * more than maxBytes have arrived. The size fstat reports only sets the reservation; the loop
 * reads to end of file regardless, so a file that reports size zero is still read in full.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/log.h"

namespace base {

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", path.c_str(), std::strerror(errno)));
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
  }
  // Starts as a placeholder failure; each of the three ways out of the loop assigns the real
  // outcome.
  Result<std::string> out = fail(Error());
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out = fail(format("read %s: %s", path.c_str(), std::strerror(errno)));
      break;
    }
    if (n == 0) {
      out = std::move(bytes);
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
    // The check comes after the append, so up to one buffer past the limit is read before the file
    // is refused.
    if (bytes.size() > maxBytes) {
      out = fail(format("read %s: the file is larger than %zu bytes", path.c_str(), maxBytes));
      break;
    }
  }
  ::close(fd);
  // The descriptor is closed on every path, including errors, before the result is returned.
  return out;
}

}  // namespace base
