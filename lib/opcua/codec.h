// Binary encoding and decoding of the OPC UA built-in types (OPC UA Part 6, 5.2.2).
//
// decode(Reader&, T&) reads one T; on malformed input the reader fails (sticky, see
// binary.h) and T holds whatever was read so far, to be discarded. encode(Writer&, const T&)
// appends T. The generated structures (lib/opcua/generated/types.h) add overloads of the same
// two functions, so arrays and messages are handled uniformly. Stateless and thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/opcua/binary.h"
#include "lib/opcua/types.h"

namespace opcua {

inline void decode(Reader& r, bool& v) { v = r.readBool(); }
inline void decode(Reader& r, int8_t& v) { v = r.readI8(); }
inline void decode(Reader& r, uint8_t& v) { v = r.read8(); }
inline void decode(Reader& r, int16_t& v) { v = r.readI16(); }
inline void decode(Reader& r, uint16_t& v) { v = r.read16(); }
inline void decode(Reader& r, int32_t& v) { v = r.readI32(); }
inline void decode(Reader& r, uint32_t& v) { v = r.read32(); }
inline void decode(Reader& r, int64_t& v) { v = r.readI64(); }
inline void decode(Reader& r, uint64_t& v) { v = r.read64(); }
inline void decode(Reader& r, float& v) { v = r.readFloat(); }
inline void decode(Reader& r, double& v) { v = r.readDouble(); }
inline void decode(Reader& r, DateTime& v) { v.ticks = r.readI64(); }
inline void decode(Reader& r, StatusCode& v) { v.code = r.read32(); }
template <int Tag>
void decode(Reader& r, BasicText<Tag>& v) {
  v.null = !r.readText(v.value);
}
void decode(Reader& r, Guid& v);
void decode(Reader& r, NodeId& v);
void decode(Reader& r, ExpandedNodeId& v);
void decode(Reader& r, QualifiedName& v);
void decode(Reader& r, LocalizedText& v);
void decode(Reader& r, ExtensionObject& v);
void decode(Reader& r, DataValue& v);
void decode(Reader& r, Variant& v);
void decode(Reader& r, DiagnosticInfo& v);

inline void encode(Writer& w, bool v) { w.writeBool(v); }
inline void encode(Writer& w, int8_t v) { w.writeI8(v); }
inline void encode(Writer& w, uint8_t v) { w.write8(v); }
inline void encode(Writer& w, int16_t v) { w.writeI16(v); }
inline void encode(Writer& w, uint16_t v) { w.write16(v); }
inline void encode(Writer& w, int32_t v) { w.writeI32(v); }
inline void encode(Writer& w, uint32_t v) { w.write32(v); }
inline void encode(Writer& w, int64_t v) { w.writeI64(v); }
inline void encode(Writer& w, uint64_t v) { w.write64(v); }
inline void encode(Writer& w, float v) { w.writeFloat(v); }
inline void encode(Writer& w, double v) { w.writeDouble(v); }
inline void encode(Writer& w, DateTime v) { w.writeI64(v.ticks); }
inline void encode(Writer& w, StatusCode v) { w.write32(v.code); }
template <int Tag>
void encode(Writer& w, const BasicText<Tag>& v) {
  w.writeText(v.value, v.null);
}
void encode(Writer& w, const Guid& v);
void encode(Writer& w, const NodeId& v);
void encode(Writer& w, const ExpandedNodeId& v);
void encode(Writer& w, const QualifiedName& v);
void encode(Writer& w, const LocalizedText& v);
void encode(Writer& w, const ExtensionObject& v);
void encode(Writer& w, const DataValue& v);
void encode(Writer& w, const Variant& v);
void encode(Writer& w, const DiagnosticInfo& v);

// The smallest number of bytes one element of a type takes on the wire; bounds array counts
// against the bytes left before anything is allocated.
template <class T>
constexpr size_t minWireSize() {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return 8;
  } else if constexpr (std::is_same_v<T, StatusCode>) {
    return 4;
  } else if constexpr (std::is_same_v<T, Guid>) {
    return 16;
  } else if constexpr (std::is_same_v<T, String> || std::is_same_v<T, ByteString> ||
                       std::is_same_v<T, XmlElement>) {
    return 4;
  } else if constexpr (std::is_same_v<T, NodeId> || std::is_same_v<T, ExpandedNodeId>) {
    return 2;
  } else if constexpr (std::is_same_v<T, ExtensionObject>) {
    return 3;
  } else if constexpr (std::is_same_v<T, QualifiedName>) {
    return 6;
  } else if constexpr (requires { T::kMinWireSize; }) {
    return T::kMinWireSize;  // generated structures
  } else {
    return 1;
  }
}

// Arrays: an Int32 count (-1 for null, sent for an empty vector) and the elements.
template <class T>
void decode(Reader& r, std::vector<T>& v) {
  size_t n = r.readArrayLength(minWireSize<T>());
  v.clear();
  if (!r.ok()) return;
  v.resize(n);
  for (size_t i = 0; i < n && r.ok(); ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      v[i] = r.readBool();
    } else {
      decode(r, v[i]);
    }
  }
}
template <class T>
void encode(Writer& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.writeI32(-1);
    return;
  }
  w.writeI32(static_cast<int32_t>(v.size()));
  for (const T& e : v) encode(w, e);
}

// Decodes a whole T from bytes, which it must use up exactly.
template <class T>
base::Result<T> decodeAll(std::string_view bytes) {
  Reader r(bytes);
  T v{};
  decode(r, v);
  if (r.ok() && r.remaining() != 0) r.fail("decoding: bytes left over after the value");
  if (!r.ok()) return base::fail(r.error());
  return v;
}

template <class T>
std::string encodeToBytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

namespace detail {
// Bodies of the extension objects the client knows, by binary encoding id (namespace 0).
// Defined by the generated code. decodeExtensionBody returns null for an unknown id and leaves
// the reader untouched; encodeExtensionBody returns false for an unknown id.
std::shared_ptr<const void> decodeExtensionBody(uint32_t encodingId, Reader& r);
bool encodeExtensionBody(uint32_t encodingId, const void* value, Writer& w);
}  // namespace detail

}  // namespace opcua
