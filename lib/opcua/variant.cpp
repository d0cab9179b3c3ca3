// Names and default texts of decoded values, and building a Variant from a value.
#include <ctime>

#include "lib/base/base64.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/types.h"

namespace opcua {

namespace {

// Indexed by built-in type id. The position of each name must match the type id and the order of
// Value's alternatives, because typeName() indexes with both.
constexpr std::string_view kTypeNames[] = {
    "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
    "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
    "Float",         "Double",        "String",          "DateTime",       "Guid",
    "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
    "DiagnosticInfo"};

// Declared ahead because TextAppender recurses through it for DataValue, Variant and List items
// before the definition below.
void appendText(std::string& out, const Value& v);

// UTC in the ISO 8601 form with the 100-ns fraction, trailing zeros dropped:
// "2024-03-05T14:07:09.25Z".
std::string dateTimeText(DateTime d) {
  constexpr int64_t kTicksPerSecond = 10000000;
  constexpr int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
  // Ticks count 100-ns units since 1601-01-01.
  int64_t seconds = d.ticks / kTicksPerSecond;
  int64_t fraction = d.ticks % kTicksPerSecond;
  // Makes the fraction non-negative for times before 1601. For example, ticks = -5 gives seconds 0
  // and fraction -5, which becomes fraction 9999995 and seconds -1, printed as
  // "1600-12-31T23:59:59.9999995Z".
  if (fraction < 0) {
    fraction += kTicksPerSecond;
    --seconds;
  }
  time_t t = static_cast<time_t>(seconds - kUnixEpochSeconds);
  struct tm tm;
  // If gmtime_r cannot convert the time, the raw tick count is printed instead of a date.
  if (!gmtime_r(&t, &tm)) return std::to_string(d.ticks);
  std::string out = base::format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction != 0) {
    // Seven zero-padded digits, trimmed from the right. For example, 2500000 gives ".2500000" and
    // then ".25". The loop stops before the point because a non-zero fraction has a non-zero
    // digit.
    std::string digits = base::format(".%07lld", static_cast<long long>(fraction));
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += "Z";
  return out;
}

void appendText(std::string& out, const Variant& v) { appendText(out, v.value); }

struct TextAppender {
  std::string& out;
  void operator()(std::monostate) { out += "<nil>"; }
  void operator()(bool b) { out += b ? "true" : "false"; }
  void operator()(int8_t x) { out += std::to_string(x); }
  void operator()(uint8_t x) { out += std::to_string(x); }
  void operator()(int16_t x) { out += std::to_string(x); }
  void operator()(uint16_t x) { out += std::to_string(x); }
  void operator()(int32_t x) { out += std::to_string(x); }
  void operator()(uint32_t x) { out += std::to_string(x); }
  void operator()(int64_t x) { out += std::to_string(x); }
  void operator()(uint64_t x) { out += std::to_string(x); }
  void operator()(float x) { base::appendFloat(out, x); }
  void operator()(double x) { base::appendFloat(out, x); }
  void operator()(const String& s) { out += s.value; }
  void operator()(const XmlElement& s) { out += s.value; }
  void operator()(const ByteString& s) { out += base::encodeBase64(s.value); }
  void operator()(DateTime d) { out += dateTimeText(d); }
  void operator()(StatusCode s) { out += base::format("0x%08X", s.code); }
  // Each shared-pointer case prints a null pointer as "<nil>", as the monostate case does.
  void operator()(const std::shared_ptr<const Guid>& g) { out += g ? guidText(*g) : "<nil>"; }
  void operator()(const std::shared_ptr<const NodeId>& n) { out += n ? nodeIdText(*n) : "<nil>"; }
  void operator()(const std::shared_ptr<const ExpandedNodeId>& n) {
    if (!n) return (void)(out += "<nil>");
    // A namespace URI comes first as "nsu=<uri>;". A server index of 0 adds nothing.
    if (!n->namespaceUri.isNull()) out += "nsu=" + n->namespaceUri.value + ";";
    out += nodeIdText(n->nodeId);
    if (n->serverIndex != 0) out += base::format(" (server %u)", n->serverIndex);
  }
  void operator()(const std::shared_ptr<const QualifiedName>& q) {
    if (!q) return (void)(out += "<nil>");
    out += base::format("%u:", unsigned{q->namespaceIndex});
    out += q->name.value;
  }
  void operator()(const std::shared_ptr<const LocalizedText>& t) {
    if (!t) return (void)(out += "<nil>");
    out += "{" + t->locale.value + " " + t->text.value + "}";
  }
  void operator()(const std::shared_ptr<const ExtensionObject>& e) {
    if (!e) return (void)(out += "<nil>");
    out += "{" + nodeIdText(e->typeId) + "}";
  }
  void operator()(const std::shared_ptr<const DataValue>& d) {
    if (!d) return (void)(out += "<nil>");
    out += "{";
    appendText(out, d->value);
    out += base::format(" 0x%08X}", d->status.code);
  }
  void operator()(const std::shared_ptr<const Variant>& v) {
    if (!v) return (void)(out += "<nil>");
    appendText(out, *v);
  }
  void operator()(const std::shared_ptr<const DiagnosticInfo>& d) {
    if (!d) return (void)(out += "<nil>");
    out += "{" + d->additionalInfo.value + "}";
  }
  // Items are separated by spaces inside brackets, and nested lists recurse. For example, a rank-2
  // list prints as "[[1 2] [3 4]]".
  void operator()(const List& l) {
    out += "[";
    for (size_t i = 0; i < l.items.size(); ++i) {
      if (i) out += " ";
      appendText(out, l.items[i]);
    }
    out += "]";
  }
};

void appendText(std::string& out, const Value& v) {
  // The cast lets std::visit work on the variant base of Value.
  std::visit(TextAppender{out}, static_cast<const ValueBase&>(v));
}

}  // namespace

// Ids above kMaxTypeId give an empty view rather than reading past the table.
std::string_view builtinTypeName(uint8_t typeId) {
  return typeId <= kMaxTypeId ? kTypeNames[typeId] : std::string_view();
}

std::string typeName(const Value& v) {
  // Adds one "[]" per rank before the element type's name. For example, rank 2 of Int32 gives
  // "[][]Int32".
  if (const List* l = std::get_if<List>(&v)) {
    std::string name;
    for (int i = 0; i < l->rank; ++i) name += "[]";
    name += builtinTypeName(l->typeId);
    return name;
  }
  // A scalar's type id is taken from its variant index.
  return std::string(builtinTypeName(static_cast<uint8_t>(v.index())));
}

std::string toText(const Value& v) {
  std::string out;
  appendText(out, v);
  return out;
}

Variant Variant::make(Value v) {
  Variant out;
  if (const List* l = std::get_if<List>(&v)) {
    // Low 6 bits hold the element type id, and 0x80 marks an array.
    out.mask = static_cast<uint8_t>((l->typeId & 0x3F) | 0x80);
    out.arrayLength = static_cast<int32_t>(l->items.size());
    // 0x40 marks explicit dimensions. Each dimension is the size of the first list at each level,
    // and arrayLength is their product. For example, 3 lists of 4 give dimensions [3, 4] and
    // length 12. An empty level makes the dimensions below it 0, and the total 0.
    if (l->rank > 1) {
      out.mask |= 0x40;
      const List* level = l;
      int32_t total = 1;
      for (int i = 0; i < l->rank; ++i) {
        int32_t n = level ? static_cast<int32_t>(level->items.size()) : 0;
        out.dimensions.push_back(n);
        total *= n;
        level = level && !level->items.empty() ? std::get_if<List>(&level->items[0]) : nullptr;
      }
      out.arrayLength = total;
    }
  } else {
    // A scalar's mask is its type id with no flag bits.
    out.mask = static_cast<uint8_t>(v.index());
  }
  out.value = std::move(v);
  return out;
}

}  // namespace opcua
