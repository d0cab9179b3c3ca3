// Bounded little-endian reading and appending writing of the OPC UA binary encoding
// (OPC UA Part 6, 5.2).
//
// Reader reads from bytes it does not own; the caller keeps them alive while the reader is
// used. Every read checks the remaining length first. The first failure makes the reader
// sticky-failed: later reads return zero values without touching memory, and error() tells
// what went wrong first. Nesting of Variant, DataValue, DiagnosticInfo, ExtensionObject and
// structures is counted and capped (kMaxDepth), and array counts are checked against the
// remaining bytes before any allocation. Writer appends to its own std::string. Neither is
// shared between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace opcua {

class Reader {
 public:
  // Nesting limit for recursive types (the standard asks for at least 100 levels).
  static constexpr int kMaxDepth = 100;

  Reader() = default;
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}
  explicit Reader(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }
  int depth() const { return depth_; }

  // Records the first failure ("opcua: " and why) and makes every later read fail.
  void fail(std::string_view why);

  bool readBool() { return read8() != 0; }
  uint8_t read8() {
    if (!need(1)) return 0;
    return *p_++;
  }
  uint16_t read16() { return static_cast<uint16_t>(readLE(2)); }
  uint32_t read32() { return static_cast<uint32_t>(readLE(4)); }
  uint64_t read64() { return readLE(8); }
  int8_t readI8() { return static_cast<int8_t>(read8()); }
  int16_t readI16() { return static_cast<int16_t>(read16()); }
  int32_t readI32() { return static_cast<int32_t>(read32()); }
  int64_t readI64() { return static_cast<int64_t>(read64()); }
  float readFloat() {
    uint32_t u = read32();
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  double readDouble() {
    uint64_t u = read64();
    double d;
    std::memcpy(&d, &u, 8);
    return d;
  }

  // n raw bytes, or an empty view after a failure.
  std::string_view readBytes(size_t n) {
    if (!need(n)) return {};
    std::string_view v(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return v;
  }

  // A String/ByteString/XmlElement length prefix and body. Returns false for a null text
  // (length -1); a length below -1 or past the end fails the reader.
  bool readText(std::string& out);

  // An array length prefix. -1 (null) gives 0; other negative lengths fail, and so does a
  // count whose elements (at least minElementSize bytes each) cannot fit in what is left.
  size_t readArrayLength(size_t minElementSize = 1);

  // A sub-reader over the next n bytes, sharing this reader's depth; this reader skips them.
  Reader sub(size_t n);
  // Takes over a sub-reader's failure, if any.
  void absorb(const Reader& sub) {
    if (!sub.ok() && ok()) error_ = sub.error_;
  }

  // Raises the nesting depth; false (and failed) past kMaxDepth. Pair with leave().
  bool enter() {
    if (++depth_ > kMaxDepth) {
      fail("decoding: nesting deeper than 100 levels");
      return false;
    }
    return true;
  }
  void leave() { --depth_; }

 private:
  bool need(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n && ok()) return true;
    if (ok()) fail("decoding: message ends early");
    p_ = end_;
    return false;
  }
  uint64_t readLE(int n) {
    if (!need(static_cast<size_t>(n))) return 0;
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += n;
    return v;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int depth_ = 0;
  std::string error_;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  std::string& bytes() { return out_; }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

  void writeBool(bool v) { write8(v ? 1 : 0); }
  void write8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void write16(uint16_t v) { writeLE(v, 2); }
  void write32(uint32_t v) { writeLE(v, 4); }
  void write64(uint64_t v) { writeLE(v, 8); }
  void writeI8(int8_t v) { write8(static_cast<uint8_t>(v)); }
  void writeI16(int16_t v) { write16(static_cast<uint16_t>(v)); }
  void writeI32(int32_t v) { write32(static_cast<uint32_t>(v)); }
  void writeI64(int64_t v) { write64(static_cast<uint64_t>(v)); }
  void writeFloat(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    write32(u);
  }
  void writeDouble(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    write64(u);
  }
  void writeBytes(std::string_view b) { out_.append(b); }
  // Length prefix and bytes; a null text is written as length -1.
  void writeText(std::string_view v, bool null = false) {
    if (null) {
      writeI32(-1);
      return;
    }
    writeI32(static_cast<int32_t>(v.size()));
    out_.append(v);
  }
  // Overwrites 4 bytes at `at` (for lengths known only after the body is written).
  void patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

 private:
  void writeLE(uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    out_.append(b, static_cast<size_t>(n));
  }

  std::string out_;
};

}  // namespace opcua
