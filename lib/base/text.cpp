/*
 * Decodes and checks UTF-8, quotes text with Go-style backslash escapes, and writes doubles as
 * their shortest round-trip decimal text. quote() walks the text rune by rune through decodeRune()
 * and uses isPrintable() to choose between the rune's own bytes and an escape. appendFloat() takes
 * the shortest scientific digits from std::to_chars and rewrites them, by decimal exponent, as
 * exponent or plain form; formatFloat() wraps it in a fresh string.
 */
#include "lib/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "lib/base/generated/printable.h"

namespace base {
namespace {

// Printable runes stand as they are in quoted text; see lib/base/gen/printable.py.
bool isPrintable(uint32_t rune) {
  // ASCII is settled without the table: only 0x20 through 0x7E are printable, so control bytes and
  // DEL are escaped.
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const auto& ranges = printable::kRanges;
  // upper_bound finds the first range starting above rune, so only the range before it can hold
  // rune; this needs kRanges sorted by first and not overlapping.
  auto it =
      std::upper_bound(ranges.begin(), ranges.end(), rune,
                       [](uint32_t r, const printable::Range& range) { return r < range.first; });
  return it != ranges.begin() && rune <= std::prev(it)->last;
}

}  // namespace

size_t decodeRune(std::string_view s, uint32_t& rune) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t n;
  uint32_t r;
  uint32_t min;
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and above would
  // give code points past U+10FFFF, so both fall to the else branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 gives r = 0, below 0x800. UTF-16 surrogates are rejected
  // as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return n;
}

bool validUtf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    uint32_t rune;
    size_t n = decodeRune(text.substr(pos), rune);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char hex[16];
  while (!text.empty()) {
    uint32_t rune = 0;
    size_t n = decodeRune(text, rune);
    if (n == 0) {
      // A bad byte is escaped alone and decoding resumes at the very next byte, so a broken lead
      // byte does not swallow the bytes after it.
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += hex;
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrintable(rune)) {
          // The rune's original bytes are copied, which is the same as re-encoding it since
          // decodeRune rejects overlong forms.
          out.append(text.substr(0, n));
        } else if (rune < 0x80) {
          std::snprintf(hex, sizeof hex, "\\x%02x", rune);
          out += hex;
        } else if (rune < 0x10000) {
          std::snprintf(hex, sizeof hex, "\\u%04x", rune);
          out += hex;
        } else {
          std::snprintf(hex, sizeof hex, "\\U%08x", rune);
          out += hex;
        }
    }
    text.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char sci[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, such as
  // "1.234567e+06" for 1234567.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // exponent.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  // The significant digits without the point.
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (exp < -4 || exp >= 6) {
    // The mantissa is kept as to_chars wrote it, sign included, and the exponent is rewritten with
    // at least two digits: 1e-05 stays "1e-05".
    out.append(s.substr(0, e));
    char eb[8];
    int n = std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out.append(eb, static_cast<size_t>(n));
    return;
  }
  if (neg) out.push_back('-');
  if (exp < 0) {
    out += "0.";
    // For 0.0001, "1e-04" gives digits "1" and exp -4: "0.", three zeros, then "1".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t intDigits = static_cast<size_t>(exp) + 1;
  // For 1200, "1.2e+03" gives digits "12" and four integer digits, so two zeros are added; for
  // 12.5, digits "125" and two integer digits give "12.5".
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, nd - intDigits);
  }
}

std::string formatFloat(double v) {
  std::string out;
  appendFloat(out, v);
  return out;
}

}  // namespace base
