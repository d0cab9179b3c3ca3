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

// A double field (wire type 1), little-endian.
inline void appendDoubleField(std::string& out, uint32_t field, double v) {
  appendVarint(out, (field << 3) | 1);
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(bits >> (8 * i));
  out.append(b, 8);
}

}  // namespace prom::wire
