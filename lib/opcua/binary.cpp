/*
 * Out-of-line Reader steps that read length prefixes: a text length or array count is checked
 * against the bytes left before anything is copied or allocated, and any failure goes through
 * fail().
 */
#include "lib/opcua/binary.h"

namespace opcua {

void Reader::fail(std::string_view why) {
  // Only the first failure is kept; moving p_ to end_ makes remaining() 0, so every later read
  // fails without touching memory.
  if (!ok()) return;
  error_ = "opcua: ";
  error_ += why;
  p_ = end_;
}

bool Reader::readText(std::string& out) {
  int32_t n = readI32();
  if (!ok()) return false;
  if (n == -1) {
    out.clear();
    return false;
  }
  if (n < -1) {
    fail("decoding: negative text length");
    return false;
  }
  if (static_cast<size_t>(n) > remaining()) {
    fail("decoding: text length past the end of the message");
    return false;
  }
  std::string_view b = readBytes(static_cast<size_t>(n));
  out.assign(b.data(), b.size());
  return true;
}

size_t Reader::readArrayLength(size_t minElementSize) {
  int32_t n = readI32();
  if (!ok() || n == -1) return 0;
  if (n < -1) {
    fail("decoding: negative array length");
    return 0;
  }
  if (minElementSize == 0) minElementSize = 1;
  // Dividing instead of multiplying cannot overflow: with 10 bytes left and 4-byte elements, at
  // most 2 are allowed.
  if (static_cast<size_t>(n) > remaining() / minElementSize) {
    fail("decoding: array length past the end of the message");
    return 0;
  }
  return static_cast<size_t>(n);
}

Reader Reader::sub(size_t n) {
  Reader r;
  if (!need(n)) return r;
  r.p_ = p_;
  r.end_ = p_ + n;
  r.depth_ = depth_;
  p_ += n;
  return r;
}

}  // namespace opcua
