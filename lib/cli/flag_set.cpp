/*
 * Binds command-line flag names to the caller's variables and fills those variables from an
 * argument list. Each define writes the default into the target and records it in a name-sorted
 * map with its help and default text. parse() looks each name up in that map and stores parsed
 * values straight through the target pointer, stopping at the first error with a ParseResult error
 * line. usage() renders the same map as text.
 */
#include "lib/cli/flag_set.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/text.h"

namespace cli {
namespace {

enum class IntStatus { kOk, kSyntax, kRange };

// ASCII-only lowering, with no locale involved.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether every "_" in an integer text stands between two digits or between a base prefix
// ("0x", "0o", "0b") and a digit.
bool underscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // Examples: "1_000" passes; "0x_ff" passes because the prefix counts as a digit; "_1", "1__0"
  // and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or base prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer: optional sign, then decimal, "0x" hexadecimal, "0o" octal, "0b"
// binary, or octal after a leading "0"; single underscores between digits. Digits are checked
// and the magnitude bounded as they come, then the underscores, then the signed range.
IntStatus parseInt(std::string_view text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntStatus::kSyntax;
  const std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it, so a bare "0x" is read as octal and then fails on 'x'. A
    // lone "0" is octal with no digits left and yields 0.
    char p = s.size() >= 3 ? lower(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    c = lower(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      // Letters map to 10 through 35, and the next check rejects any digit not below the base, so
      // "0b2" and "12a" are syntax errors.
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return IntStatus::kSyntax;
    }
    if (d >= base) return IntStatus::kSyntax;
    // This holds only while n * base + d still fits in 64 bits. On overflow the scan stops, so a
    // later bad character is reported as out of range, not as a syntax error.
    if (n > (UINT64_MAX - d) / base) {
      overflow = true;
      break;
    }
    n = n * base + d;
  }
  // The underscore rule is checked on the text after the sign, prefix included, and only when the
  // digits themselves were valid.
  if (!overflow && underscores && !underscoresOk(digits)) return IntStatus::kSyntax;
  const uint64_t cutoff = uint64_t{1} << 63;
  // A negative value may reach 2^63 (INT64_MIN), but a positive one must stay below it.
  if (overflow || (!neg && n >= cutoff) || (neg && n > cutoff)) return IntStatus::kRange;
  // The negation is done in 128 bits because negating 2^63 in 64 bits would overflow; out is
  // written only on success.
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(n)) : static_cast<int64_t>(n);
  return IntStatus::kOk;
}

std::optional<bool> parseBool(std::string_view s) {
  // Only these exact spellings count, so "yes" and "tRuE" are rejected.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

ParseResult failure(std::string line) {
  ParseResult r;
  r.status = ParseResult::Status::kError;
  r.error = std::move(line);
  return r;
}

}  // namespace

void FlagSet::define(std::string name, Target target, std::string help, std::string defaultText) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos ||
      flags_.count(name) != 0) {
    // The line goes out through writeStderr with no date prefix, and abort ends the process
    // without running the fatal hook.
    base::writeStderr("cli: bad or duplicate flag name " + base::quote(name) + "\n");
    std::abort();
  }
  flags_.emplace(std::move(name), Flag{target, std::move(help), std::move(defaultText)});
}

void FlagSet::intFlag(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  // An empty default text makes usage() leave out "(default …)".
  define(std::move(name), target, std::move(help), def == 0 ? "" : std::to_string(def));
}

void FlagSet::textFlag(std::string* target, std::string name, std::string def, std::string help) {
  // The default is quoted before it is moved into the target.
  std::string shown = def.empty() ? "" : base::quote(def);
  *target = std::move(def);
  define(std::move(name), target, std::move(help), std::move(shown));
}

void FlagSet::boolFlag(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  define(std::move(name), target, std::move(help), def ? "true" : "");
}

void FlagSet::durationFlag(base::Duration* target, std::string name, base::Duration def,
                           std::string help) {
  *target = def;
  define(std::move(name), target, std::move(help),
         def.count() == 0 ? "" : base::formatDuration(def));
}

ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and any argument without a leading dash stay in rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // This rejects "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string_view value;
    // The name's first byte is never '=', so the search starts at 1. "-x=" attaches an empty
    // value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h ask for usage only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        ParseResult r;
        r.status = ParseResult::Status::kHelp;
        return r;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;

    if (bool** b = std::get_if<bool*>(&flag.target)) {
      // "-v false" sets v to true; "false" then ends the scan and becomes the first of rest.
      if (!hasValue) {
        **b = true;
        continue;
      }
      std::optional<bool> v = parseBool(value);
      if (!v) {
        return failure("invalid boolean value " + base::quote(value) + " for -" +
                       std::string(name) + ": parse error");
      }
      **b = *v;
      continue;
    }

    if (!hasValue) {
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: in "-port -1" the value is "-1".
      value = args[i++];
    }
    const char* problem = nullptr;
    if (int64_t** n = std::get_if<int64_t*>(&flag.target)) {
      // On a parse or range error parseInt leaves **n as it was.
      IntStatus st = parseInt(value, **n);
      if (st == IntStatus::kSyntax) problem = "parse error";
      if (st == IntStatus::kRange) problem = "value out of range";
    } else if (std::string** t = std::get_if<std::string*>(&flag.target)) {
      **t = std::string(value);
    } else if (base::Duration** d = std::get_if<base::Duration*>(&flag.target)) {
      base::Result<base::Duration> parsed = base::parseDuration(value);
      if (parsed) {
        **d = *parsed;
      } else {
        problem = "parse error";
      }
    }
    if (problem != nullptr) {
      return failure("invalid value " + base::quote(value) + " for flag -" + std::string(name) +
                     ": " + problem);
    }
  }
  ParseResult r;
  // i points just past the last flag, or past "--".
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::usage(std::string_view program) const {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    // Boolean flags show no kind word.
    if (std::holds_alternative<int64_t*>(flag.target)) entry += " int";
    if (std::holds_alternative<std::string*>(flag.target)) entry += " string";
    if (std::holds_alternative<base::Duration*>(flag.target)) entry += " duration";
    // A short start ("  -x") keeps the help text on its line; longer ones put it on the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.help) {
      entry += c;
      // Each further help line gets the same indent as the first.
      if (c == '\n') entry += "    \t";
    }
    if (!flag.defaultText.empty()) entry += " (default " + flag.defaultText + ")";
    entry += '\n';
    out += entry;
  }
  return out;
}

}  // namespace cli
