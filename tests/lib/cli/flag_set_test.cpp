/*
 * Exercises cli::FlagSet, which binds named flags of four kinds (integer, text, Boolean, duration)
 * to caller-owned variables, writes each default when the flag is defined, and then scans an
 * argument vector through those variables. Each parse returns a ParseResult with a status of kOk,
 * kError or kHelp, an error message, and the arguments left where the scan stopped. Every case
 * builds a fresh Flags, because parse writes into the bound fields and one case's values would
 * otherwise carry into the next. The usage text and the abort on a duplicate name are checked on
 * FlagSet instances of their own.
 */
#include "lib/cli/flag_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using cli::FlagSet;
using cli::ParseResult;
using Status = cli::ParseResult::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A small flag set with one flag of each kind, plus a second text flag to show that a value
// which looks like a flag is taken as a value.
struct Flags {
  // These start values differ from the defaults given in the constructor (-1 against 9686, true
  // against false), so DefineSetsTheDefault can tell that defining a flag overwrote them.
  int64_t port = -1;
  std::string prefix;
  bool debug = true;
  base::Duration timeout{};
  // parse changes the fields above after the constructor has run, so the set must keep their
  // addresses; each Flags is therefore built in place and used where it stands.
  FlagSet set;

  Flags() {
    set.intFlag(&port, "port", 9686, "Port.");
    set.textFlag(&prefix, "prom-prefix", "", "Prefix.");
    set.boolFlag(&debug, "debug", false, "Debug.");
    set.durationFlag(&timeout, "read-timeout", seconds(5), "Timeout.");
  }
};

TEST(FlagSet, DefineSetsTheDefault) {
  Flags f;
  EXPECT_EQ(f.port, 9686);
  EXPECT_EQ(f.prefix, "");
  EXPECT_FALSE(f.debug);
  EXPECT_EQ(f.timeout, seconds(5));
}

// Successful scans: what each flag holds afterwards and where the scan stopped.
TEST(FlagSet, ParsesValidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string prefix;
    bool debug;
    base::Duration timeout;
    // The arguments not consumed by the scan: "--" ends it and is dropped, while "-", an empty
    // string or any other non-flag ends it and is kept. For example, {"--", "-debug"} leaves
    // {"-debug"} and does not set debug.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 9686, "", false, seconds(5), {}},
      {{"-port", "9000"}, 9000, "", false, seconds(5), {}},
      {{"--port=9000"}, 9000, "", false, seconds(5), {}},
      {{"--port", "9000"}, 9000, "", false, seconds(5), {}},
      {{"-port=1", "-port", "2", "--port=3"}, 3, "", false, seconds(5), {}},
      // A Boolean never takes the next argument: "false" ends the scan.
      {{"-debug", "false", "-port", "1"}, 9686, "", true, seconds(5), {"false", "-port", "1"}},
      {{"-debug=false"}, 9686, "", false, seconds(5), {}},
      {{"-debug=1", "--debug=F"}, 9686, "", false, seconds(5), {}},
      {{"-debug=T"}, 9686, "", true, seconds(5), {}},
      {{"-debug=TRUE"}, 9686, "", true, seconds(5), {}},
      {{"-debug=True"}, 9686, "", true, seconds(5), {}},
      {{"-debug=t"}, 9686, "", true, seconds(5), {}},
      {{"-debug=true", "-debug=0"}, 9686, "", false, seconds(5), {}},
      {{"-debug=FALSE", "-debug", "-debug=f"}, 9686, "", false, seconds(5), {}},
      {{"-debug=False"}, 9686, "", false, seconds(5), {}},
      // A non-Boolean takes the next argument whatever it looks like.
      {{"-prom-prefix", "-x"}, 9686, "-x", false, seconds(5), {}},
      {{"-prom-prefix", "--"}, 9686, "--", false, seconds(5), {}},
      {{"-prom-prefix="}, 9686, "", false, seconds(5), {}},
      {{"-prom-prefix=a=b"}, 9686, "a=b", false, seconds(5), {}},
      {{"-read-timeout", "1.5s"}, 9686, "", false, milliseconds(1500), {}},
      {{"-read-timeout", "1500ms"}, 9686, "", false, milliseconds(1500), {}},
      {{"-read-timeout=-2h45m"}, 9686, "", false, -std::chrono::minutes(165), {}},
      {{"-read-timeout=0"}, 9686, "", false, seconds(0), {}},
      // What ends the scan.
      {{"-port", "1", "extra", "-debug"}, 1, "", false, seconds(5), {"extra", "-debug"}},
      {{"-", "-debug"}, 9686, "", false, seconds(5), {"-", "-debug"}},
      {{"--", "-debug"}, 9686, "", false, seconds(5), {"-debug"}},
      {{"x"}, 9686, "", false, seconds(5), {"x"}},
      {{""}, 9686, "", false, seconds(5), {""}},
  };
  for (const auto& c : cases) {
    Flags f;
    // The vector holds only the arguments, without a program name, so scanning starts at its first
    // element.
    ParseResult r = f.set.parse(c.args);
    std::string args = testing::PrintToString(c.args);
    // ASSERT ends the whole test at the first failing case, so later cases in the table go
    // unchecked until that one passes.
    ASSERT_EQ(r.status, Status::kOk) << args << ": " << r.error;
    EXPECT_EQ(f.port, c.port) << args;
    EXPECT_EQ(f.prefix, c.prefix) << args;
    EXPECT_EQ(f.debug, c.debug) << args;
    EXPECT_EQ(f.timeout, c.timeout) << args;
    EXPECT_EQ(r.rest, c.rest) << args;
  }
}

TEST(FlagSet, IntegerSyntax) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // none: "parse error"
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"0x2000", 8192},
      {"0X2000", 8192},
      {"0xff", 255},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"-0x10", -16},
      {"1_0", 10},
      {"1_000_000", 1000000},
      {"0x_FF", 255},
      {"0b_1", 1},
      {"0_17", 15},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"08", std::nullopt},
      {"09", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"0x_", std::nullopt},
      {"0o", std::nullopt},
      {"0xg", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x__1", std::nullopt},
      {"9223372036854775808_", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    Flags f;
    // The expected values follow these rules: 0x, 0o and 0b prefixes in either case, a bare
    // leading 0 for octal, and single underscores allowed between digits or right after a prefix.
    // So "0_17" is octal 17, which is 15, and "08" fails because 8 is no octal digit.
    ParseResult r = f.set.parse({"-port", c.text});
    if (c.want) {
      ASSERT_EQ(r.status, Status::kOk) << c.text << ": " << r.error;
      EXPECT_EQ(f.port, *c.want) << c.text;
    } else {
      ASSERT_EQ(r.status, Status::kError) << c.text;
      // A syntax failure gives this exact message, with the text quoted as it was given.
      EXPECT_EQ(r.error, "invalid value \"" + c.text + "\" for flag -port: parse error");
    }
  }
}

TEST(FlagSet, IntegerOutOfRange) {
  // Too-large magnitudes report "value out of range" even when the text is also malformed, as in
  // "99999999999999999999x". By contrast, "9223372036854775808_" in IntegerSyntax reports a parse
  // error.
  for (std::string text :
       {"9223372036854775808", "-9223372036854775809", "0x8000000000000000", "18446744073709551616",
        "99999999999999999999999", "1_000_000_000_000_000_000_000", "99999999999999999999x"}) {
    Flags f;
    ParseResult r = f.set.parse({"-port", text});
    ASSERT_EQ(r.status, Status::kError) << text;
    EXPECT_EQ(r.error, "invalid value \"" + text + "\" for flag -port: value out of range");
    EXPECT_EQ(f.port, 9686) << "a refused value must leave the flag alone";
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"--=1"}, "bad flag syntax: --=1"},
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"--foo=1"}, "flag provided but not defined: -foo"},
      {{"-port=1", "-Port", "2"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-debug", "-read-timeout"}, "flag needs an argument: -read-timeout"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-read-timeout", "10"}, "invalid value \"10\" for flag -read-timeout: parse error"},
      {{"-read-timeout="}, "invalid value \"\" for flag -read-timeout: parse error"},
      {{"-read-timeout=5d"}, "invalid value \"5d\" for flag -read-timeout: parse error"},
      // A no-break space is no blank to the duration syntax, and is escaped in the message.
      {{"-read-timeout", "1\u00a0s"},
       "invalid value \"1\\u00a0s\" for flag -read-timeout: parse error"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"-debug=\t"}, "invalid boolean value \"\\t\" for -debug: parse error"},
      // The scan stops at the first error.
      {{"-foo", "-port"}, "flag provided but not defined: -foo"},
  };
  for (const auto& c : cases) {
    Flags f;
    // The message names an unknown flag with a single dash however many were typed, so "--foo=1"
    // is reported as -foo. A flag that takes a value gets "flag needs an argument" when nothing
    // follows it.
    ParseResult r = f.set.parse(c.args);
    ASSERT_EQ(r.status, Status::kError) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(FlagSet, HelpIsAskedForByHOrHelp) {
  // -h and -help ask for help with one or two dashes, even when "=value" is attached. In the last
  // vector the scan stops at -help before it reaches the undefined -foo.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"--h"},
                                             {"-help"},
                                             {"--help"},
                                             {"-help=x"},
                                             {"-h="},
                                             {"-port", "1", "-help", "-foo"}}) {
    Flags f;
    ParseResult r = f.set.parse(args);
    EXPECT_EQ(r.status, Status::kHelp) << testing::PrintToString(args);
    EXPECT_EQ(r.error, "");
  }
  // An error before the help flag wins; a defined flag named "h" is an ordinary flag.
  Flags f;
  EXPECT_EQ(f.set.parse({"-foo", "-h"}).status, Status::kError);
  std::string h;
  FlagSet withH;
  withH.textFlag(&h, "h", "", "host");
  EXPECT_EQ(withH.parse({"-h", "x"}).status, Status::kOk);
  EXPECT_EQ(h, "x");
}

TEST(FlagSet, UsageText) {
  int64_t i;
  std::string s;
  bool b;
  base::Duration d;
  FlagSet set;
  // Defined out of order: the usage text sorts by name in byte order ("Z" < "a", "b" < "b-dur").
  set.textFlag(&s, "b", "it's \"x\"\n", "Two\nlines");
  set.boolFlag(&b, "a", false, "Short boolean.");
  set.intFlag(&i, "Z", -3, "Capital.");
  set.durationFlag(&d, "b-dur", std::chrono::minutes(5), "Period.");
  set.durationFlag(&d, "c-zero", base::Duration(0), "No default shown.");
  set.boolFlag(&b, "on", true, "Default on.");
  set.intFlag(&i, "x", 0, "Zero int.");
  set.textFlag(&s, "y", "", "Empty text.");
  // Here the Boolean -a has no type word, so its usage stays on the same line after a tab. Every
  // typed flag, and also -on, moves its usage to the next line after four spaces and a tab, and
  // each line of a multi-line usage gets that prefix. Defaults equal to zero, empty or false are
  // left out. The shown default is the one passed at definition, not the variable's current value:
  // d is 0 after c-zero, yet b-dur shows 5m0s. Text defaults are quoted with escapes.
  EXPECT_EQ(set.usage("./prog"),
            "Usage of ./prog:\n"
            "  -Z int\n"
            "    \tCapital. (default -3)\n"
            "  -a\tShort boolean.\n"
            "  -b string\n"
            "    \tTwo\n"
            "    \tlines (default \"it's \\\"x\\\"\\n\")\n"
            "  -b-dur duration\n"
            "    \tPeriod. (default 5m0s)\n"
            "  -c-zero duration\n"
            "    \tNo default shown.\n"
            "  -on\n"
            "    \tDefault on. (default true)\n"
            "  -x int\n"
            "    \tZero int.\n"
            "  -y string\n"
            "    \tEmpty text.\n");
}

TEST(FlagSetDeathTest, DuplicateNameAborts) {
  bool b;
  FlagSet set;
  set.boolFlag(&b, "debug", false, "");
  // The first definition succeeds; only the second one with the same name ends the process with
  // this message.
  EXPECT_DEATH(set.boolFlag(&b, "debug", false, ""), "duplicate flag name \"debug\"");
}

}  // namespace
