// A decoded YAML value: null, a signed or unsigned 64-bit integer, a 64-bit float, a Boolean,
// a text, a list or a mapping. A plain value type, safe to copy and to share read-only: lists
// and mappings are immutable once made and shared between copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace yaml {

class Value;
struct MapEntry;
using List = std::vector<Value>;
// A mapping's entries in document order with merge keys expanded; a key given twice appears
// twice, and a lookup should take the last.
using Map = std::vector<MapEntry>;

class Value {
 public:
  // Uint holds only integers above the signed 64-bit range.
  enum class Kind : uint8_t { Null, Int, Uint, Float, Bool, Text, List, Map };

  Value() = default;
  static Value integer(int64_t v);
  static Value unsignedInteger(uint64_t v);
  static Value floating(double v);
  static Value boolean(bool v);
  static Value text(std::string v);
  static Value list(List v);
  static Value map(Map v);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }

  // REQUIRES: kind() is the matching kind.
  int64_t asInt() const { return number_.i; }
  uint64_t asUint() const { return number_.u; }
  double asFloat() const { return number_.f; }
  bool asBool() const { return number_.b; }
  const std::string& asText() const { return text_; }
  const List& asList() const;
  const Map& asMap() const;

  // The value's plain text form: <nil>, 42, 1e+06, NaN, true, the text itself, [a b], map[a:1].
  std::string toString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // A tagged layout rather than std::variant: g++ 12 reports false "may be used uninitialized"
  // warnings on moves of a variant holding strings and vectors in optimised sanitizer builds.
  union Number {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  };
  Kind kind_ = Kind::Null;
  Number number_{0};
  std::string text_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Resolves the text of a plain (untagged, unquoted) scalar by YAML 1.1 rules: null forms,
// Booleans (y/yes/on/true and their negations in three casings), .inf/.nan, floats such as .5,
// 1e3 or 08, integers in bases 10, 16 (0x), 8 (0o or a leading 0) and 2 (0b) with "_" ignored,
// signed where they fit in 64 bits and unsigned above that; anything else, dates included, is
// text.
Value resolvePlain(std::string_view text);

// Whether resolvePlain() gives null for this text.
bool isNullText(std::string_view text);

}  // namespace yaml
