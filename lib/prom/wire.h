// Small helpers for the protobuf wire encoding, shared by the series keys and the exposition.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace prom::wire {

inline size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A length-delimited field (wire type 2).
inline void appendBytesField(std::string& out, uint32_t field, std::string_view bytes) {
  appendVarint(out, (field << 3) | 2);
  appendVarint(out, bytes.size());
  out.append(bytes);
}

// The same, written at p; each returns the end of what it wrote.

inline char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

inline char* putBytesField(char* p, uint32_t field, std::string_view bytes) {
  p = putVarint(p, (field << 3) | 2);
  p = putVarint(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());  // data may be null
  return p + bytes.size();
}

inline char* putDoubleField(char* p, uint32_t field, double v) {
  p = putVarint(p, (field << 3) | 1);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
  return p;
}

}  // namespace prom::wire
