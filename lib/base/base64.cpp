/*
 * Encodes bytes as standard padded base64 and decodes it back. Encoding turns each three input
 * bytes into four alphabet characters and pads a one- or two-byte tail with "=". Decoding reads
 * four-character quanta through a lookup table built at compile time, skips line feeds and
 * carriage returns wherever they fall, and accepts padding only as the last thing in the input.
 * Every decoding error names the input offset of the byte at fault.
 */
#include "lib/base/base64.h"

#include <array>
#include <cstdint>

#include "lib/base/log.h"

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte maps to its 6-bit value, and 0xFF marks a byte outside the alphabet, so "=" and line
// breaks take the slower path in the decoder.
constexpr std::array<uint8_t, 256> makeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}
constexpr auto kDecode = makeDecodeMap();

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

unexpected<Error> corrupt(size_t offset) {
  return fail(format("illegal base64 data at input byte %zu", offset));
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // With one byte left, "M" (0x4D) gives v = 0x4D0000, so the characters are indexes 19 and 16,
  // "TQ", then "==".
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t len = 4;  // data characters in this quantum
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends on a quantum boundary ends decoding, so empty input decodes to an empty
        // string.
        if (j == 0) return out;
        return corrupt(si - j);  // padding is required
      }
      char in = src[si++];
      uint8_t v = kDecode[static_cast<uint8_t>(in)];
      if (v != 0xFF) {
        quantum[j] = v;
        continue;
      }
      if (isLineBreak(in)) {
        // Stepping j back means the loop's increment leaves the slot free, so a line break takes
        // no place in the quantum.
        --j;
        continue;
      }
      // Padding in slot 0 or 1 is refused because a single data character cannot carry a whole
      // byte.
      if (in != '=' || j < 2) return corrupt(si - 1);
      if (j == 2) {
        // A second "=" must follow, line breaks aside.
        while (si < src.size() && isLineBreak(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isLineBreak(src[si])) ++si;
      if (si < src.size()) return corrupt(si);  // data after the padding
      // "QQ==" stops with j = 2 and yields one byte, while "QUI=" stops with j = 3 and yields two.
      len = j;
      end = true;
      break;
    }
    // Slots that padding left out stay zero, so the low bits they would fill add nothing.
    uint32_t v = (quantum[0] << 18) | (quantum[1] << 12) | (quantum[2] << 6) | quantum[3];
    out += static_cast<char>(v >> 16);
    if (len >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (len == 4) out += static_cast<char>(v & 0xFF);
    if (end) return out;
  }
}

}  // namespace base
