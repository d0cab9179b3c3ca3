// Text helpers shared by the libraries: quoting and the shortest exact text of a float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base {

// The length of the valid UTF-8 sequence at the front of s, its code point in rune; 0 when s is
// empty or starts otherwise (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF).
size_t decodeRune(std::string_view s, uint32_t& rune);

// Whether text is valid UTF-8 throughout.
bool validUtf8(std::string_view text);

// The text in double quotes with backslash escapes. Printable runes (the Unicode categories L, M,
// N, P and S, and U+0020; lib/base/generated/printable.h) stand as they are, \\ and \" excepted.
// Every other rune is escaped: \a \b \f \n \r \t \v, else \xNN below U+0080, \uNNNN up to U+FFFF
// and \UNNNNNNNN above; a byte that is not valid UTF-8 becomes \xNN.
std::string quote(std::string_view text);

// The shortest decimal text that reads back to exactly v, in exponent form ("1.234567e+06",
// "1e-05") when the decimal exponent is below -4 or at least 6, else plain ("123456",
// "0.0001"). NaN, +Inf and -Inf for the special values.
std::string formatFloat(double v);

// Appends formatFloat(v) to out without a temporary string.
void appendFloat(std::string& out, double v);

// A hash for maps keyed by std::string that may be looked up by std::string_view without
// making a string: std::unordered_map<std::string, V, base::TextHash, std::equal_to<>>.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace base
