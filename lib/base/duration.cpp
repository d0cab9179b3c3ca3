/*
 * Parses the duration text syntax into a signed nanosecond count and formats counts back into
 * text. The parser sums the magnitude of each number-and-unit group as an unsigned value capped at
 * 2^63, so the most negative int64 can still be reached, and applies the sign only at the end. The
 * formatter writes from the end of a fixed buffer toward its start, with fmtFrac and fmtInt
 * producing one field at a time.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <limits>

#include "lib/base/text.h"

namespace base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// Names must match exactly, so "M" or "Ms" is an unknown unit, and both UTF-8 spellings of micro
// are accepted.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

unexpected<Error> invalid(std::string_view what, std::string_view text) {
  return fail("time: " + std::string(what) + " " + quote(text));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", with or without a sign, may omit the unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid("invalid duration", orig);

  // A negative total may reach 2^63, which is INT64_MIN; a positive total is held to 2^63 - 1 once
  // the sign is applied.
  const uint64_t limit = uint64_t{1} << 63;  // magnitude allowed for a negative duration
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid("invalid duration", orig);
    // Whole part.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) {
      // The flag is set before the product can wrap, and the remaining digits are still consumed
      // so that the error covers the whole number.
      if (whole > (limit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > limit) overflow = true;
      ++i;
    }
    if (overflow) return invalid("invalid duration", orig);
    bool hadWhole = i > 0;
    // Fraction: kept as a scaled integer, extra digits beyond what fits are dropped.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool full = false;
      while (i < s.size() && isDigit(s[i])) {
        if (!full) {
          // Digits past what fits are dropped, and scale grows only with the kept ones, so frac /
          // scale stays the kept value. For "1.5s", frac = 5 and scale = 10, so 5 * (1e9 / 10)
          // adds 500000000 to the 1e9 from the whole part.
          if (frac > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
            full = true;
          } else {
            frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid("invalid duration", orig);
    // Unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == i) return invalid("missing unit in duration", orig);
    std::string_view unitName = s.substr(i, u - i);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return fail("time: unknown unit " + quote(unitName) + " in duration " + quote(orig));
    }
    // This check is made before multiplying, so whole * nanos cannot wrap; for hours, whole is
    // bounded by 2^63 / 3.6e12.
    if (whole > limit / unit->nanos) return invalid("invalid duration", orig);
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      uint64_t f = static_cast<uint64_t>(static_cast<double>(frac) *
                                         (static_cast<double>(unit->nanos) / scale));
      v += f;
      if (v > limit) return invalid("invalid duration", orig);
    }
    total += v;
    if (total > limit) return invalid("invalid duration", orig);
    s.remove_prefix(u);
  }
  // Negating in 128 bits turns a total of exactly 2^63 into INT64_MIN without signed overflow.
  if (neg) return Duration(static_cast<int64_t>(-static_cast<__int128>(total)));
  if (total > limit - 1) return invalid("invalid duration", orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros removed (and the point too when the
// fraction is zero) into the front of buf, ending at w. Returns the new start and leaves in v
// the quotient.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    // Zeros are skipped until the first nonzero digit from the right, so 1500000 with prec 6
    // writes only "5" and then ".", leaving v = 1 for "1.5ms".
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in 128 bits gives the magnitude of INT64_MIN. Its longest form, about 25 characters,
  // fits in the 32-byte buffer.
  uint64_t u = neg ? static_cast<uint64_t>(-(static_cast<__int128>(n))) : static_cast<uint64_t>(n);
  if (u < 1000000000) {
    // Under one second: ns, µs or ms.
    int prec = 0;
    buf[--w] = 's';
    // Zero returns early, so the 's' already written is discarded.
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign is written as its UTF-8 bytes, in reverse because the buffer fills
      // backward.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3723.5s, fmtFrac writes ".5" and leaves 3723; then 3723 % 60 writes "3", 62 % 60 writes
    // "2m", and 1 writes "1h", giving "1h2m3.5s". Whole seconds and minutes are always written, so
    // one minute reads "1m0s".
    w = fmtFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

double seconds(Duration d) {
  int64_t n = d.count();
  // Splitting into whole seconds and a remainder below 1e9 keeps both parts exact as doubles
  // before they are added.
  return static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) / 1e9;
}

}  // namespace base
