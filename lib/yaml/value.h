// A decoded YAML value: null, a signed or unsigned 64-bit integer, a 64-bit float, a Boolean,
// a text, a list or a mapping. A plain value type, safe to copy and to share read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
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
  enum class Kind { Null, Int, Uint, Float, Bool, Text, List, Map };

  Value();
  static Value integer(int64_t v);
  static Value unsignedInteger(uint64_t v);
  static Value floating(double v);
  static Value boolean(bool v);
  static Value text(std::string v);
  static Value list(List v);
  static Value map(Map v);

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }

  // REQUIRES: kind() is the matching kind.
  int64_t asInt() const;
  uint64_t asUint() const;
  double asFloat() const;
  bool asBool() const;
  const std::string& asText() const;
  const List& asList() const;
  const Map& asMap() const;

  // The value's plain text form: <nil>, 42, 1e+06, NaN, true, the text itself, [a b], map[a:1].
  std::string toString() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  using Data =
      std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, List, Map>;
  explicit Value(Data d);
  Data data_;
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Defined here, where MapEntry is complete, as the variant needs.
inline Value::Value() = default;
inline Value::Value(Data d) : data_(std::move(d)) {}
inline Value Value::integer(int64_t v) { return Value(Data(std::in_place_index<1>, v)); }
inline Value Value::unsignedInteger(uint64_t v) { return Value(Data(std::in_place_index<2>, v)); }
inline Value Value::floating(double v) { return Value(Data(std::in_place_index<3>, v)); }
inline Value Value::boolean(bool v) { return Value(Data(std::in_place_index<4>, v)); }
inline Value Value::text(std::string v) {
  return Value(Data(std::in_place_index<5>, std::move(v)));
}
inline Value Value::list(List v) { return Value(Data(std::in_place_index<6>, std::move(v))); }
inline Value Value::map(Map v) { return Value(Data(std::in_place_index<7>, std::move(v))); }
inline Value::Kind Value::kind() const { return static_cast<Kind>(data_.index()); }
inline int64_t Value::asInt() const { return std::get<1>(data_); }
inline uint64_t Value::asUint() const { return std::get<2>(data_); }
inline double Value::asFloat() const { return std::get<3>(data_); }
inline bool Value::asBool() const { return std::get<4>(data_); }
inline const std::string& Value::asText() const { return std::get<5>(data_); }
inline const List& Value::asList() const { return std::get<6>(data_); }
inline const Map& Value::asMap() const { return std::get<7>(data_); }

// Resolves the text of a plain (untagged, unquoted) scalar by YAML 1.1 rules: null forms,
// Booleans (y/yes/on/true and their negations in three casings), .inf/.nan, floats such as .5,
// 1e3 or 08, integers in bases 10, 16 (0x), 8 (0o or a leading 0) and 2 (0b) with "_" ignored,
// signed where they fit in 64 bits and unsigned above that; anything else, dates included, is
// text.
Value resolvePlain(std::string_view text);

}  // namespace yaml
