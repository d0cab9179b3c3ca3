/*
 * Checks how plain YAML scalars resolve to typed values, and how values print as text. Each
 * resolvePlain case pairs a text with the exact Value it must yield. A text that stays a string is
 * stated as explicitly as one that becomes a number, so a change in either direction fails. The
 * print test runs toString over scalars, nested lists and maps.
 */
#include "lib/yaml/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace yaml {
namespace {

using V = Value;
// Bounds for the overflow cases: a decimal text one past kMax moves to the unsigned kind, and one
// past kUmax moves to Float.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUmax = std::numeric_limits<uint64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One resolution case: the plain text, and the Value that resolvePlain must return under Value's
// equality.
struct Case {
  const char* text;
  Value want;
};

// Only the all-lower, capitalised and all-upper spellings of a keyword count, so nULL, yES and
// .iNf stay text. A leading 0 means octal only when every digit is 0-7: 017 is 15, while 08 and
// 09.5 fall through to Float. Underscores may follow a digit or a base prefix, and may repeat, but
// may not lead. A hex text past 64 bits, or a float past double range such as 1e999, stays text
// rather than becoming a number.
TEST(ResolvePlain, ResolvesByYaml11Rules) {
  const Case cases[] = {
      // Null forms.
      {"", V()},
      {"~", V()},
      {"null", V()},
      {"Null", V()},
      {"NULL", V()},
      {"nULL", V::text("nULL")},
      // Booleans.
      {"y", V::boolean(true)},
      {"Y", V::boolean(true)},
      {"yes", V::boolean(true)},
      {"Yes", V::boolean(true)},
      {"YES", V::boolean(true)},
      {"true", V::boolean(true)},
      {"True", V::boolean(true)},
      {"TRUE", V::boolean(true)},
      {"on", V::boolean(true)},
      {"On", V::boolean(true)},
      {"ON", V::boolean(true)},
      {"n", V::boolean(false)},
      {"N", V::boolean(false)},
      {"no", V::boolean(false)},
      {"No", V::boolean(false)},
      {"NO", V::boolean(false)},
      {"false", V::boolean(false)},
      {"False", V::boolean(false)},
      {"FALSE", V::boolean(false)},
      {"off", V::boolean(false)},
      {"Off", V::boolean(false)},
      {"OFF", V::boolean(false)},
      {"yES", V::text("yES")},
      {"tRUE", V::text("tRUE")},
      // Infinities.
      {".inf", V::floating(kInf)},
      {".Inf", V::floating(kInf)},
      {".INF", V::floating(kInf)},
      {"+.inf", V::floating(kInf)},
      {"+.Inf", V::floating(kInf)},
      {"+.INF", V::floating(kInf)},
      {"-.inf", V::floating(-kInf)},
      {"-.Inf", V::floating(-kInf)},
      {"-.INF", V::floating(-kInf)},
      {"inf", V::text("inf")},
      {"+inf", V::text("+inf")},
      {".iNf", V::text(".iNf")},
      // A leading ".".
      {".5", V::floating(0.5)},
      {".5e2", V::floating(50)},
      {".x", V::text(".x")},
      {".5.", V::text(".5.")},
      {"._5", V::text("._5")},
      {".", V::text(".")},
      // Integers.
      {"3", V::integer(3)},
      {"+3", V::integer(3)},
      {"-1", V::integer(-1)},
      {"0", V::integer(0)},
      {"-0", V::integer(0)},
      {"0x1F", V::integer(31)},
      {"0X1f", V::integer(31)},
      {"0x0A", V::integer(10)},
      {"017", V::integer(15)},
      {"010", V::integer(8)},
      {"0o17", V::integer(15)},
      {"0O17", V::integer(15)},
      {"0b101", V::integer(5)},
      {"-0b101", V::integer(-5)},
      {"1_0", V::integer(10)},
      {"0x_FF", V::integer(255)},
      {"1__000", V::integer(1000)},
      {"9223372036854775807", V::integer(kMax)},
      {"-9223372036854775808", V::integer(kMin)},
      {"-0x8000000000000000", V::integer(kMin)},
      {"9223372036854775808", V::unsignedInteger(uint64_t{1} << 63)},
      {"18446744073709551615", V::unsignedInteger(kUmax)},
      {"+18446744073709551615", V::unsignedInteger(kUmax)},
      {"0xFFFFFFFFFFFFFFFF", V::unsignedInteger(kUmax)},
      // Floats.
      {"08", V::floating(8)},
      {"09.5", V::floating(9.5)},
      {"1e3", V::floating(1000)},
      {"3.0", V::floating(3)},
      {"-3.", V::floating(-3)},
      {"+.5", V::floating(0.5)},
      {"1_000.5", V::floating(1000.5)},
      {"1E-2", V::floating(0.01)},
      {"18446744073709551616", V::floating(18446744073709551616.0)},
      {"-9223372036854775809", V::floating(-9223372036854775809.0)},
      // Texts.
      {"1e999", V::text("1e999")},
      {"0x10000000000000000", V::text("0x10000000000000000")},
      {"-0x8000000000000001", V::text("-0x8000000000000001")},
      {"2001-12-14", V::text("2001-12-14")},
      {"2001-12-14t21:59:43.10-05:00", V::text("2001-12-14t21:59:43.10-05:00")},
      {"12:30:00", V::text("12:30:00")},
      {"0o8", V::text("0o8")},
      {"0b2", V::text("0b2")},
      {"0x", V::text("0x")},
      {"0xG", V::text("0xG")},
      {"+", V::text("+")},
      {"-", V::text("-")},
      {"1e", V::text("1e")},
      {"1.2.3", V::text("1.2.3")},
      {"_1", V::text("_1")},
      {"3 apples", V::text("3 apples")},
      {"hello", V::text("hello")},
      {"ns=2;s=Demo", V::text("ns=2;s=Demo")},
  };
  for (const Case& c : cases) {
    // The streamed text names the failing case, since every case runs in this one loop.
    EXPECT_EQ(resolvePlain(c.text), c.want) << "text: " << c.text;
  }
}

// NaN never equals itself, so these cases check the kind and then std::isnan instead of comparing
// Values. .Nan is not one of the three accepted spellings, so it stays text.
TEST(ResolvePlain, NotANumber) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    Value v = resolvePlain(text);
    ASSERT_EQ(v.kind(), Value::Kind::Float) << text;
    EXPECT_TRUE(std::isnan(v.asFloat())) << text;
  }
  EXPECT_EQ(resolvePlain(".Nan"), Value::text(".Nan"));
}

// Null prints as <nil>. 3.5 prints as 3.5, but 1e6 prints with an exponent as 1e+06. Lists print
// as space-separated items in brackets, and maps print as key:value pairs after map[.
TEST(Value, PlainTextForms) {
  const std::pair<Value, const char*> cases[] = {
      {V(), "<nil>"},
      {V::integer(-7), "-7"},
      {V::unsignedInteger(kUmax), "18446744073709551615"},
      {V::floating(3.5), "3.5"},
      {V::floating(1e6), "1e+06"},
      {V::floating(-kInf), "-Inf"},
      {V::boolean(true), "true"},
      {V::text("a b"), "a b"},
      {V::list({V::integer(1), V::text("x"), V::list({})}), "[1 x []]"},
      {V::map({{V::text("a"), V::integer(1)}, {V::text("b"), V()}}), "map[a:1 b:<nil>]"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(value.toString(), want);
}

}  // namespace
}  // namespace yaml
