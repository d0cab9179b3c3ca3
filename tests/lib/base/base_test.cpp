#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/secret.h"
#include "lib/base/text.h"

namespace {

using base::Duration;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, ParsesValidTexts) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"300ms", milliseconds(300)},
      {"1.5s", milliseconds(1500)},
      {"1500ms", milliseconds(1500)},
      {"1.5h", minutes(90)},
      {"2h45m", minutes(165)},
      {"-1s", seconds(-1)},
      {"+5m", minutes(5)},
      {"1ns", nanoseconds(1)},
      {"3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"3\xCE\xBCs", microseconds(3)},
      {".5s", milliseconds(500)},
      {"5.s", seconds(5)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = base::parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, RefusesInvalidTexts) {
  for (const char* text : {"", "10", "-", "s", ".s", "1x", "1.5", "1h-5m", "9223372036854775808ns",
                           "1e3s", " 1s", "1s ", "10000000000000h"}) {
    EXPECT_FALSE(base::parseDuration(text).has_value()) << text;
  }
  EXPECT_EQ(base::parseDuration("10").error().text(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(base::parseDuration("1x").error().text(),
            "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Duration, FormatsLikeTheLog) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {minutes(1) + seconds(30), "1m30s"},
      {seconds(45), "45s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(3), "3\xC2\xB5s"},
      {nanoseconds(7), "7ns"},
      {seconds(-1), "-1s"},
      {milliseconds(-500), "-500ms"},
      {hours(26) + seconds(1) + nanoseconds(1), "26h0m1.000000001s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want);
}

TEST(Duration, SecondsKeepsTheNanosecondRemainder) {
  EXPECT_DOUBLE_EQ(base::seconds(milliseconds(1500)), 1.5);
  EXPECT_DOUBLE_EQ(base::seconds(minutes(5)), 300.0);
}

// Printable runes (categories L, M, N, P, S of Unicode 15.0, and U+0020) stand as they are;
// every other rune is escaped, and so is every byte that is not valid UTF-8.
TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"08", R"("08")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {" ~", R"(" ~")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Non-ASCII that is printable, above U+FFFF too, up to U+E01EF, the last printable rune.
      {"\u00e9 gr\u00fc\u00df \u65e5\u672c \u00a1 \ufffd",
       "\"\u00e9 gr\u00fc\u00df \u65e5\u672c \u00a1 \ufffd\""},
      {"\U00010000\U0001F600\U000E0100\U000E01EF", "\"\U00010000\U0001F600\U000E0100\U000E01EF\""},
      // New in Unicode 15.0: printable. New in 15.1 (U+2FFC): not assigned yet, so escaped.
      {"\U0001FAE8", "\"\U0001FAE8\""},
      {"\u2ffc", R"("\u2ffc")"},
      // Spaces other than U+0020, line and paragraph separators, controls, format characters,
      // private use and unassigned runes.
      {"1\u00a0s", R"("1\u00a0s")"},
      {"\u0080\u009f", R"("\u0080\u009f")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u3000\u2028\u2029", R"("\u200b\u3000\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000\u0378\ufffe", R"("\ue000\u0378\ufffe")"},
      // Above U+FFFF: eight hex digits.
      {"\U000E0001\U0001D173", R"("\U000e0001\U0001d173")"},
      {"\U000F0000\U0010FFFF\U000E01F0", R"("\U000f0000\U0010ffff\U000e01f0")"},
      // Invalid UTF-8, byte by byte: stray, truncated, overlong, surrogate, beyond U+10FFFF.
      {"\xff\x80", R"("\xff\x80")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xe6\x97", R"("\xe6\x97")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.text), c.want) << c.want;
}

TEST(FormatFloat, ShortestExactText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {100, "100"},
      {12.5, "12.5"},
      {-0.0, "-0"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatFloat(c.v), c.want) << c.want;
}

TEST(Error, WrapPutsContextFirst) {
  base::Error cause("key is not RSA private key");
  EXPECT_EQ(cause.wrap("failed to parse private key").text(),
            "failed to parse private key: key is not RSA private key");
}

}  // namespace

#include "lib/base/base64.h"

namespace {

// A move hands the one buffer over, so no second copy of the bytes is left to wipe; a copy or an
// assignment keeps each secret's bytes its own.
TEST(Secret, MovesWithoutCopyingAndCopiesApart) {
  base::Secret a(std::string_view("s3cret"));
  const char* buffer = a.view().data();
  base::Secret moved(std::move(a));
  EXPECT_EQ(moved.view(), "s3cret");
  EXPECT_EQ(moved.view().data(), buffer);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is the point

  base::Secret copy(moved);
  EXPECT_EQ(copy.view(), "s3cret");
  EXPECT_NE(copy.view().data(), buffer);
  copy = base::Secret(std::string_view("other"));
  EXPECT_EQ(copy.view(), "other");
  EXPECT_EQ(moved.view(), "s3cret");

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.size(), 0u);
}

TEST(Base64, RoundTripsAndSkipsLineBreaks) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                          "foobar", std::string("\0\xff\x80", 3)}) {
    auto back = base::decodeBase64(base::encodeBase64(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base::encodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*base::decodeBase64("Zm9v\r\nYmE=\n"), "fooba");
  EXPECT_EQ(*base::decodeBase64("Zm\n9vYg=\n="), "foob");
}

TEST(Base64, NamesTheOffendingByte) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"Zm9", "illegal base64 data at input byte 0"},       // padding missing
      {"Zm9vY", "illegal base64 data at input byte 4"},     // length not a multiple of four
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},  // outside the alphabet
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after the padding
      {"Z===", "illegal base64 data at input byte 1"},      // padding too early
      {"Zg=", "illegal base64 data at input byte 3"},       // half the padding
      {"Zm9-", "illegal base64 data at input byte 3"},      // URL alphabet
  };
  for (const auto& c : cases) {
    auto got = base::decodeBase64(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

}  // namespace
