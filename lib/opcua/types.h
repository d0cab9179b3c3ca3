// The OPC UA built-in data types as the client holds them (OPC UA Part 6, 5.1 and 5.2.2).
//
// Every type is a plain value: copying copies, and nothing here is shared between threads
// except through std::shared_ptr<const T>, which is immutable once made and therefore safe to
// read from any thread. A decoded Variant delivers its value as an opcua::Value: scalars of
// the numeric types, Boolean, DateTime and StatusCode are held inline (no allocation); texts
// and byte strings inline as std::string; the structured records (Guid, NodeId,
// ExpandedNodeId, QualifiedName, LocalizedText, ExtensionObject, DataValue, Variant,
// DiagnosticInfo) as shared_ptr<const T> references; arrays as a List, and arrays of two or
// more dimensions as Lists of Lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace opcua {

// Built-in type ids, the low six bits of a Variant's encoding mask.
enum class TypeId : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};
inline constexpr uint8_t kMaxTypeId = 25;

// The name of a built-in type ("Int32", "LocalizedText"); "Null" for 0, "" past 25.
std::string_view builtinTypeName(uint8_t typeId);

// A text that may be null (length -1 on the wire) as well as empty. Default-constructed
// values are null; constructing from text gives a non-null value. The three texts of the
// standard (String, ByteString, XmlElement) are distinct types so that a Value keeps them apart.
template <int Tag>
struct BasicText {
  std::string value;
  bool null = true;

  BasicText() = default;
  BasicText(std::string v) : value(std::move(v)), null(false) {}  // NOLINT: implicit on purpose
  BasicText(std::string_view v) : value(v), null(false) {}        // NOLINT
  BasicText(const char* v) : value(v), null(false) {}             // NOLINT

  bool isNull() const { return null; }
  bool empty() const { return value.empty(); }
  friend bool operator==(const BasicText&, const BasicText&) = default;
};
using String = BasicText<12>;
using ByteString = BasicText<15>;
using XmlElement = BasicText<16>;

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
struct DateTime {
  int64_t ticks = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct StatusCode {
  uint32_t code = 0;
  bool isGood() const { return (code >> 30) == 0; }
  bool isBad() const { return (code >> 31) != 0; }
  friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
};

enum class IdType : uint8_t { Numeric, String, Guid, Opaque };

// A node id. For Numeric only `numeric` is used, for String and Opaque only `text` (the
// string or the bytes), for Guid only `guid`. The wire form (TwoByte, FourByte or Numeric for
// a numeric id) is chosen when encoding, from the values.
struct NodeId {
  uint16_t namespaceIndex = 0;
  IdType type = IdType::Numeric;
  uint32_t numeric = 0;
  std::string text;
  Guid guid;

  static NodeId makeNumeric(uint16_t ns, uint32_t id) {
    NodeId n;
    n.namespaceIndex = ns;
    n.numeric = id;
    return n;
  }
  static NodeId makeString(uint16_t ns, std::string s) {
    NodeId n;
    n.namespaceIndex = ns;
    n.type = IdType::String;
    n.text = std::move(s);
    return n;
  }
  bool isNull() const { return namespaceIndex == 0 && type == IdType::Numeric && numeric == 0; }
  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// A node id with an optional namespace URI (sent instead of the index when not null) and a
// server index (sent when not 0).
struct ExpandedNodeId {
  NodeId nodeId;
  String namespaceUri;
  uint32_t serverIndex = 0;
  friend bool operator==(const ExpandedNodeId&, const ExpandedNodeId&) = default;
};

struct QualifiedName {
  uint16_t namespaceIndex = 0;
  String name;
  friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

// A text with its locale; a null member is left out on the wire.
struct LocalizedText {
  String locale;
  String text;
  friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

// An encoded structure prefixed by the node id of its encoding. Bodies of the structures the
// client knows (lib/opcua/generated) are decoded into `decoded` and `body` is left empty;
// others keep their raw bytes in `body`. `encoding`: 0 no body, 1 binary, 2 XML.
struct ExtensionObject {
  NodeId typeId;
  uint8_t encoding = 0;
  std::string body;
  std::shared_ptr<const void> decoded;

  // The decoded structure if it is a T (a generated type), else null.
  template <class T>
  const T* as() const {
    if (!decoded || typeId.namespaceIndex != 0 || typeId.type != IdType::Numeric ||
        typeId.numeric != T::kBinaryEncodingId)
      return nullptr;
    return static_cast<const T*>(decoded.get());
  }

  // An extension object holding `value`, sent with its binary encoding.
  template <class T>
  static ExtensionObject make(T value) {
    ExtensionObject e;
    e.typeId = NodeId::makeNumeric(0, T::kBinaryEncodingId);
    e.encoding = 1;
    e.decoded = std::make_shared<const T>(std::move(value));
    return e;
  }
};

struct Variant;
struct DataValue;
struct DiagnosticInfo;
struct Value;

// A one-dimensional array of elements of one built-in type, or (rank > 1) a list of lists,
// rank levels deep, whose innermost lists hold the elements.
struct List {
  uint8_t typeId = 0;  // the element type id
  uint8_t rank = 1;
  std::vector<Value> items;
};

using ValueBase =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, String, DateTime, std::shared_ptr<const Guid>,
                 ByteString, XmlElement, std::shared_ptr<const NodeId>,
                 std::shared_ptr<const ExpandedNodeId>, StatusCode,
                 std::shared_ptr<const QualifiedName>, std::shared_ptr<const LocalizedText>,
                 std::shared_ptr<const ExtensionObject>, std::shared_ptr<const DataValue>,
                 std::shared_ptr<const Variant>, std::shared_ptr<const DiagnosticInfo>, List>;

// The decoded value of a Variant. The alternative index equals the built-in type id for 0..25;
// index 26 is a List. Works with std::get_if, std::holds_alternative and std::visit.
struct Value : ValueBase {
  using ValueBase::ValueBase;
  using ValueBase::operator=;
  Value() = default;

  bool isNull() const { return index() == 0; }
  bool isList() const { return index() == 26; }
};
inline constexpr size_t kListIndex = 26;

// The name of the value's type in the client's vocabulary: the built-in type name for a
// scalar ("Double", "String", "Guid"), "[]" per dimension before the element type for a list
// ("[]Int32", "[][]Boolean"), "Null" for no value.
std::string typeName(const Value& v);

// The default text form of a value for log lines: numbers plain (floats in their shortest
// exact form), Booleans true/false, texts verbatim, byte strings in base64, date-times in
// UTC as 2024-03-05T14:07:09.25Z, node ids in their canonical text, GUIDs 8-4-4-4-12, lists
// as "[a b c]", other records in {}.
std::string toText(const Value& v);

// A Variant as decoded: the encoding mask (type id in bits 0-5, dimensions flag bit 6, array
// flag bit 7), the array length (-1 when not an array), the array dimensions (empty when the
// flag is clear) and the decoded value.
struct Variant {
  uint8_t mask = 0;
  int32_t arrayLength = -1;
  std::vector<int32_t> dimensions;
  Value value;

  uint8_t typeId() const { return mask & 0x3F; }
  bool isArray() const { return (mask & 0x80) != 0; }

  // A Variant holding v, with the mask and array length filled in from it. Lists of rank > 1
  // get their dimensions from the first element at each level.
  static Variant make(Value v);
};

// A value with its quality and timestamps; the members left out on the wire are flagged off
// in `mask` (0x01 value, 0x02 status, 0x04 source timestamp, 0x08 server timestamp,
// 0x10 source picoseconds, 0x20 server picoseconds).
struct DataValue {
  uint8_t mask = 0;
  Variant value;
  StatusCode status;
  DateTime sourceTimestamp;
  uint16_t sourcePicoseconds = 0;
  DateTime serverTimestamp;
  uint16_t serverPicoseconds = 0;

  bool hasValue() const { return (mask & 0x01) != 0; }
};

// Diagnostics of a status code; members flagged off in `mask` are left out (0x01 symbolic id,
// 0x02 namespace URI, 0x04 localized text, 0x08 locale, 0x10 additional info, 0x20 inner
// status code, 0x40 inner diagnostic info).
struct DiagnosticInfo {
  uint8_t mask = 0;
  int32_t symbolicId = 0;
  int32_t namespaceUri = 0;
  int32_t locale = 0;
  int32_t localizedText = 0;
  String additionalInfo;
  StatusCode innerStatusCode;
  std::shared_ptr<const DiagnosticInfo> inner;
};

}  // namespace opcua
