/*
 * Turns node id texts into NodeId values and NodeId values back into text. parseNodeId splits an
 * optional "ns=<n>;" prefix from the identifier and checks the namespace index against 0..65535.
 * It then picks the identifier kind from a two-letter prefix, using the signed-decimal and
 * hex-digit helpers. Every error goes through parseError, which quotes the whole input. nodeIdText
 * builds its text by plain appends, leaves out namespace 0, and uses guidText for GUIDs.
 */
#include "lib/opcua/node_id.h"

#include <charconv>

#include "lib/base/base64.h"
#include "lib/base/log.h"

namespace opcua {

namespace {

// The text is printed with an explicit length because a string_view need not end in a terminating
// zero.
base::unexpected<base::Error> parseError(const char* reason, std::string_view text) {
  return base::fail(
      base::format("opcua: %s: %.*s", reason, static_cast<int>(text.size()), text.data()));
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A decimal integer with an optional sign; false when malformed or beyond 64 bits.
bool parseSigned(std::string_view s, bool& negative, uint64_t& value) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses before value * 10 + d would pass 2^64-1: the bound for d 6 is 1844674407370955160,
    // so the digits of 18446744073709551616 fail at the last step while ...615 still fits.
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<NodeId> parseNodeId(std::string_view text) {
  // An empty text yields a default-constructed NodeId rather than an error.
  if (text.empty()) return NodeId{};
  std::string_view nsPart = "ns=0";
  std::string_view idPart = text;
  // Only the first ';' splits, so "ns=2;s=a;b" keeps "a;b" as the string id.
  if (size_t semi = text.find(';'); semi != std::string_view::npos) {
    nsPart = text.substr(0, semi);
    idPart = text.substr(semi + 1);
  }

  NodeId id;
  if (startsWith(nsPart, "nsu=")) return parseError("namespace urls are not supported", text);
  if (!startsWith(nsPart, "ns=")) return parseError("invalid node id", text);
  bool negative;
  uint64_t ns;
  if (!parseSigned(nsPart.substr(3), negative, ns)) {
    // A number too long for 64 bits is still a number: out of range rather than malformed.
    std::string_view digits = nsPart.substr(3);
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    if (!allDigits) return parseError("invalid namespace id", text);
    return parseError("namespace id out of range (0..65535)", text);
  }
  // A sign is accepted but only "-0" gets through as negative, so "ns=-0;i=1" is namespace 0 while
  // "ns=-1;i=1" fails.
  if ((negative && ns != 0) || ns > 65535) {
    return parseError("namespace id out of range (0..65535)", text);
  }
  id.namespaceIndex = static_cast<uint16_t>(ns);

  // The two-letter prefix is cut off up front; the min keeps substr in range for a one-character
  // id part such as "x".
  std::string_view rest = idPart.substr(std::min<size_t>(2, idPart.size()));
  if (startsWith(idPart, "i=")) {
    uint64_t v;
    // parseSigned allows a sign, so it is refused here first: "i=+5" and "i=-5" are invalid
    // numeric ids.
    if (rest.empty() || rest[0] == '+' || rest[0] == '-' || !parseSigned(rest, negative, v)) {
      return parseError("invalid numeric id", text);
    }
    if (v > 4294967295u) return parseError("numeric id out of range (0..2^32-1)", text);
    id.type = IdType::Numeric;
    id.numeric = static_cast<uint32_t>(v);
  } else if (startsWith(idPart, "s=")) {
    id.type = IdType::String;
    id.text.assign(rest);
  } else if (startsWith(idPart, "g=")) {
    std::string hex;
    // Dashes are dropped wherever they sit, so the 8-4-4-4-12 form and 32 bare digits both pass,
    // in either letter case.
    for (char c : rest) {
      if (c != '-') hex.push_back(c);
    }
    if (hex.size() != 32) return parseError("invalid guid node id", text);
    uint8_t b[16];
    for (int i = 0; i < 16; ++i) {
      int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return parseError("invalid guid node id", text);
      b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    id.type = IdType::Guid;
    // The first three fields are read big-endian in digit order: "00112233-4455-..." gives data1
    // 0x00112233 and data2 0x4455; the last eight bytes stay in order.
    id.guid.data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    id.guid.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    id.guid.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) id.guid.data4[i] = b[8 + i];
  } else if (startsWith(idPart, "b=")) {
    auto bytes = base::decodeBase64(rest);
    if (!bytes) return parseError("invalid opaque node id", text);
    id.type = IdType::Opaque;
    id.text = std::move(*bytes);
  } else if (startsWith(idPart, "ns=")) {
    return parseError("invalid node id", text);
  } else {
    // Any other id part is a string id as written: "Temperature" alone becomes namespace 0, string
    // "Temperature".
    id.type = IdType::String;
    id.text.assign(idPart);
  }
  return id;
}

std::string guidText(const Guid& g) {
  return base::format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                      g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                      g.data4[6], g.data4[7]);
}

std::string nodeIdText(const NodeId& id) {
  // Made for every data change, so plain appends rather than printf.
  std::string out;
  out.reserve(16 + (id.type == IdType::String ? id.text.size() : 0));
  // Sixteen characters hold the longest uint16 (5 digits) and uint32 (10 digits), so to_chars
  // cannot run short.
  char digits[16];
  // Namespace 0 is left out, so an id parsed from "ns=0;i=85" prints as "i=85".
  if (id.namespaceIndex != 0) {
    out += "ns=";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, id.namespaceIndex).ptr);
    out += ';';
  }
  switch (id.type) {
    case IdType::Numeric:
      out += "i=";
      out.append(digits, std::to_chars(digits, digits + sizeof digits, id.numeric).ptr);
      break;
    case IdType::String:
      out += "s=";
      out += id.text;
      break;
    case IdType::Guid:
      out += "g=";
      out += guidText(id.guid);
      break;
    case IdType::Opaque:
      out += "o=";
      out += base::encodeBase64(id.text);
      break;
  }
  return out;
}

}  // namespace opcua
