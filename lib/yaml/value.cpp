/*
 * Turns the text of plain YAML scalars into typed Values, and builds, prints and compares those
 * Values. resolvePlain first tries fixed word sets for null, Booleans, infinities and NaN. It then
 * tries integers through parseInteger, then floats through hasFloatForm and parseFloat, and
 * otherwise keeps the text. The factories start from a default null Value and set the kind tag
 * with its one matching member. toString and operator== switch on that tag and recurse into lists
 * and maps.
 */
#include "lib/yaml/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "lib/base/text.h"

namespace yaml {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set) {
    if (s == x) return true;
  }
  return false;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Any character that is not a letter or digit gets 99, which is above every base used, so the d
  // >= base test in parseInteger rejects it.
  return 99;
}

// An integer with optional sign and base prefix into *out; false if the text is not one or it
// lies outside both the signed and the unsigned 64-bit range.
bool parseInteger(std::string_view s, Value* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal, and any other leading 0 without x, o or b means octal. So "017"
  // reads as 15, while "08" fails here and later resolves as the float 8.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Rejects a bare sign or a prefix with no digits, such as "-" or "0x".
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) return false;
    // magnitude * base + d fits in 64 bits exactly when magnitude is at most (kMax - d) / base, so
    // this test runs before the multiply and nothing wraps.
    if (magnitude > (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return false;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // A negative value may reach 2^63, the magnitude of the int64 minimum. ~magnitude + 1 negates
    // it in two's complement, so "-9223372036854775808" gives that minimum.
    if (magnitude > kSignedMax + 1) return false;
    *out = Value::integer(static_cast<int64_t>(~magnitude + 1));
  } else if (magnitude <= kSignedMax) {
    *out = Value::integer(static_cast<int64_t>(magnitude));
  } else {
    *out = Value::unsignedInteger(magnitude);
  }
  return true;
}

// [-+]? ( \.[0-9]+ | [0-9]+ (\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool hasFloatForm(std::string_view s) {
  // For example ".5", "1.", "-2.5e-3" and "08" pass, while ".", "e3" and "1e" fail.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// REQUIRES: hasFloatForm(s). nullopt when the value overflows a 64-bit float.
std::optional<double> parseFloat(std::string_view s) {
  std::string copy(s);  // strtod needs a terminator; the process keeps the "C" locale
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  // Only overflow to infinity gives nullopt. An underflow, which may also set ERANGE, keeps
  // strtod's small or zero result.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

bool isNullText(std::string_view s) { return oneOf(s, {"", "~", "null", "Null", "NULL"}); }

Value resolvePlain(std::string_view s) {
  if (isNullText(s)) return Value();
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return Value::boolean(true);
  }
  if (oneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return Value::boolean(false);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return Value::floating(kInf);
  if (oneOf(s, {"-.inf", "-.Inf", "-.INF"})) return Value::floating(-kInf);
  if (oneOf(s, {".nan", ".NaN", ".NAN"})) {
    return Value::floating(std::numeric_limits<double>::quiet_NaN());
  }
  // s is non-empty here, since the empty text already resolved to null.
  char first = s[0];
  if (first == '.') {
    if (hasFloatForm(s)) {
      if (auto f = parseFloat(s)) return Value::floating(*f);
    }
    return Value::text(std::string(s));
  }
  if (isDigit(first) || first == '+' || first == '-') {
    // Dates (2001-12-14, 2001-12-14t21:59:43.10-05:00) are neither integers nor floats below,
    // so they come out as text.
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
      // Underscores are dropped anywhere in the text, so "1_000" reads as 1000 and "1_0.5" as
      // 10.5.
      if (c != '_') plain += c;
    }
    // Integers are tried before floats. A text that fails as an integer, such as "08" or a decimal
    // below the int64 minimum, can still resolve as a float.
    if (Value i; parseInteger(plain, &i)) return i;
    if (hasFloatForm(plain)) {
      if (auto f = parseFloat(plain)) return Value::floating(*f);
    }
  }
  return Value::text(std::string(s));
}

std::string Value::toString() const {
  switch (kind()) {
    case Kind::Null:
      return "<nil>";
    case Kind::Int:
      return std::to_string(asInt());
    case Kind::Uint:
      return std::to_string(asUint());
    case Kind::Float:
      return base::formatFloat(asFloat());
    case Kind::Bool:
      return asBool() ? "true" : "false";
    case Kind::Text:
      return asText();
    case Kind::List: {
      std::string out = "[";
      for (const Value& v : asList()) {
        if (out.size() > 1) out += ' ';
        out += v.toString();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const MapEntry& e : asMap()) {
        if (!first) out += ' ';
        first = false;
        out += e.key.toString();
        out += ':';
        out += e.value.toString();
      }
      return out + "]";
    }
  }
  return {};
}

Value Value::integer(int64_t v) {
  Value out;
  out.kind_ = Kind::Int;
  out.number_.i = v;
  return out;
}

Value Value::unsignedInteger(uint64_t v) {
  Value out;
  out.kind_ = Kind::Uint;
  out.number_.u = v;
  return out;
}

Value Value::floating(double v) {
  Value out;
  out.kind_ = Kind::Float;
  out.number_.f = v;
  return out;
}

Value Value::boolean(bool v) {
  Value out;
  out.kind_ = Kind::Bool;
  out.number_.b = v;
  return out;
}

Value Value::text(std::string v) {
  Value out;
  out.kind_ = Kind::Text;
  out.text_ = std::move(v);
  return out;
}

Value Value::list(List v) {
  Value out;
  out.kind_ = Kind::List;
  // The list sits behind a pointer to const, so copies of this Value share it instead of copying
  // the elements.
  out.list_ = std::make_shared<const List>(std::move(v));
  return out;
}

Value Value::map(Map v) {
  Value out;
  out.kind_ = Kind::Map;
  out.map_ = std::make_shared<const Map>(std::move(v));
  return out;
}

// Dereferences without a check, and only list() sets list_, so any other kind has nothing to
// dereference here.
const List& Value::asList() const { return *list_; }
const Map& Value::asMap() const { return *map_; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Int:
      return a.number_.i == b.number_.i;
    case Value::Kind::Uint:
      return a.number_.u == b.number_.u;
    case Value::Kind::Float:
      // Compared with ==, so a NaN never equals itself and 0.0 equals -0.0.
      return a.number_.f == b.number_.f;
    case Value::Kind::Bool:
      return a.number_.b == b.number_.b;
    case Value::Kind::Text:
      return a.text_ == b.text_;
    case Value::Kind::List:
      return *a.list_ == *b.list_;
    case Value::Kind::Map:
      // Entries compare pairwise in stored order, so the same entries in another order are
      // unequal.
      return *a.map_ == *b.map_;
  }
  return false;
}

}  // namespace yaml
