/*
 * Reads and writes the composite OPC UA built-in types on top of the Reader and Writer primitives.
 * NodeIds use the smallest numeric form that fits, and ExpandedNodeIds add flag bits to the same
 * encoding byte. Variants carry a scalar, a flat List, or nested Lists rebuilt from their array
 * dimensions. ExtensionObject bodies with numeric namespace-0 type ids are handed to
 * detail::decodeExtensionBody and detail::encodeExtensionBody, and any other body is kept as raw
 * bytes. Reader failure is sticky, and the decoders that can recurse wrap their work in
 * enter/leave.
 */
#include "lib/opcua/codec.h"

#include "lib/base/log.h"

namespace opcua {

namespace {

// NodeId encoding bytes (OPC UA Part 6, 5.2.2.9).
constexpr uint8_t kTwoByte = 0, kFourByte = 1, kNumeric = 2, kString = 3, kGuid = 4,
                  kByteString = 5;
// The two high bits of a NodeId encoding byte mark the extra ExpandedNodeId fields, and the low
// six bits hold the form.
constexpr uint8_t kNamespaceUriFlag = 0x80, kServerIndexFlag = 0x40;

// Reads the NodeId part after its encoding byte.
void decodeNodeIdBody(Reader& r, uint8_t form, NodeId& v) {
  // Resetting first stops the text, guid or namespace of an earlier value from surviving. The
  // numeric forms also rely on the type that NodeId{} leaves set, since they never assign it.
  v = NodeId{};
  switch (form) {
    case kTwoByte:
      v.numeric = r.read8();
      break;
    case kFourByte:
      v.namespaceIndex = r.read8();
      v.numeric = r.read16();
      break;
    case kNumeric:
      v.namespaceIndex = r.read16();
      v.numeric = r.read32();
      break;
    case kString:
      v.namespaceIndex = r.read16();
      v.type = IdType::String;
      r.readText(v.text);
      break;
    case kGuid:
      v.namespaceIndex = r.read16();
      v.type = IdType::Guid;
      decode(r, v.guid);
      break;
    case kByteString:
      v.namespaceIndex = r.read16();
      v.type = IdType::Opaque;
      r.readText(v.text);
      break;
    default:
      // Any unknown form fails the reader and leaves the reset NodeId. This includes a byte that
      // still carries flag bits.
      r.fail(base::format("decoding: invalid node id encoding 0x%02X", form));
  }
}

void encodeNodeId(Writer& w, const NodeId& v, uint8_t flags) {
  switch (v.type) {
    case IdType::Numeric:
      // Picks the smallest form. For example, namespace 0 with id 85 takes two bytes, namespace 2
      // with id 1000 takes the four-byte form, and namespace 300 or id 70000 needs the full
      // numeric form.
      if (v.namespaceIndex == 0 && v.numeric <= 255) {
        // flags is 0 for a plain NodeId and holds the ExpandedNodeId bits otherwise.
        w.write8(kTwoByte | flags);
        w.write8(static_cast<uint8_t>(v.numeric));
      } else if (v.namespaceIndex <= 255 && v.numeric <= 65534) {
        w.write8(kFourByte | flags);
        w.write8(static_cast<uint8_t>(v.namespaceIndex));
        w.write16(static_cast<uint16_t>(v.numeric));
      } else {
        w.write8(kNumeric | flags);
        w.write16(v.namespaceIndex);
        w.write32(v.numeric);
      }
      return;
    case IdType::String:
      w.write8(kString | flags);
      w.write16(v.namespaceIndex);
      w.writeText(v.text);
      return;
    case IdType::Guid:
      w.write8(kGuid | flags);
      w.write16(v.namespaceIndex);
      encode(w, v.guid);
      return;
    case IdType::Opaque:
      w.write8(kByteString | flags);
      w.write16(v.namespaceIndex);
      w.writeText(v.text);
      return;
  }
}

// Value holds these record types behind shared_ptr<const T>, so they are decoded onto the heap.
// decodePlain stores its types inline.
template <class T>
Value decodeRecord(Reader& r) {
  T v{};
  decode(r, v);
  return std::make_shared<const T>(std::move(v));
}

template <class T>
Value decodePlain(Reader& r) {
  T v{};
  decode(r, v);
  return v;
}

// One element of a Variant of the given built-in type (1..25).
Value decodeElement(Reader& r, uint8_t typeId) {
  // A type id outside the enum's cases falls past the switch, fails the reader and yields a null
  // Value.
  switch (static_cast<TypeId>(typeId)) {
    case TypeId::Null:
      return Value{};
    case TypeId::Boolean:
      return r.readBool();
    case TypeId::SByte:
      return r.readI8();
    case TypeId::Byte:
      return r.read8();
    case TypeId::Int16:
      return r.readI16();
    case TypeId::UInt16:
      return r.read16();
    case TypeId::Int32:
      return r.readI32();
    case TypeId::UInt32:
      return r.read32();
    case TypeId::Int64:
      return r.readI64();
    case TypeId::UInt64:
      return r.read64();
    case TypeId::Float:
      return r.readFloat();
    case TypeId::Double:
      return r.readDouble();
    case TypeId::String:
      return decodePlain<String>(r);
    case TypeId::DateTime:
      return DateTime{r.readI64()};
    case TypeId::Guid:
      return decodeRecord<Guid>(r);
    case TypeId::ByteString:
      return decodePlain<ByteString>(r);
    case TypeId::XmlElement:
      return decodePlain<XmlElement>(r);
    case TypeId::NodeId:
      return decodeRecord<NodeId>(r);
    case TypeId::ExpandedNodeId:
      return decodeRecord<ExpandedNodeId>(r);
    case TypeId::StatusCode:
      return StatusCode{r.read32()};
    case TypeId::QualifiedName:
      return decodeRecord<QualifiedName>(r);
    case TypeId::LocalizedText:
      return decodeRecord<LocalizedText>(r);
    case TypeId::ExtensionObject:
      return decodeRecord<ExtensionObject>(r);
    case TypeId::DataValue:
      return decodeRecord<DataValue>(r);
    case TypeId::Variant:
      return decodeRecord<Variant>(r);
    case TypeId::DiagnosticInfo:
      return decodeRecord<DiagnosticInfo>(r);
  }
  r.fail("decoding: invalid variant type");
  return Value{};
}

// Bytes one element of each built-in type takes at least.
size_t minElementSize(uint8_t typeId) {
  switch (static_cast<TypeId>(typeId)) {
    case TypeId::Int16:
    case TypeId::UInt16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float:
    case TypeId::StatusCode:
    case TypeId::String:
    case TypeId::ByteString:
    case TypeId::XmlElement:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Double:
    case TypeId::DateTime:
      return 8;
    case TypeId::Guid:
      return 16;
    case TypeId::QualifiedName:
      return 6;
    case TypeId::NodeId:
    case TypeId::ExpandedNodeId:
      return 2;
    case TypeId::ExtensionObject:
      return 3;
    default:
      return 1;
  }
}

// Splits a flat list of elements into lists of lists following dims[level..].
List nest(std::vector<Value>& flat, size_t& next, const std::vector<int32_t>& dims, size_t level,
          uint8_t typeId) {
  // next is shared by all recursion levels, so elements are taken in order with the last dimension
  // varying fastest. For dims [2,3] and six elements, the result holds two rank-1 lists,
  // flat[0..2] and flat[3..5]. The caller must ensure that the product of dims equals flat.size().
  List l;
  l.typeId = typeId;
  l.rank = static_cast<uint8_t>(dims.size() - level);
  size_t n = static_cast<size_t>(dims[level]);
  l.items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (level + 1 == dims.size()) {
      l.items.push_back(std::move(flat[next++]));
    } else {
      l.items.push_back(nest(flat, next, dims, level + 1, typeId));
    }
  }
  return l;
}

// Declared ahead because ElementEncoder's List overload calls back into it.
void encodeElement(Writer& w, const Value& v);

// A visitor that writes only an element's body, never its type byte. monostate (Null) writes
// nothing, and an empty shared_ptr encodes a default-constructed T.
struct ElementEncoder {
  Writer& w;
  void operator()(std::monostate) {}
  void operator()(bool x) { w.writeBool(x); }
  void operator()(int8_t x) { w.writeI8(x); }
  void operator()(uint8_t x) { w.write8(x); }
  void operator()(int16_t x) { w.writeI16(x); }
  void operator()(uint16_t x) { w.write16(x); }
  void operator()(int32_t x) { w.writeI32(x); }
  void operator()(uint32_t x) { w.write32(x); }
  void operator()(int64_t x) { w.writeI64(x); }
  void operator()(uint64_t x) { w.write64(x); }
  void operator()(float x) { w.writeFloat(x); }
  void operator()(double x) { w.writeDouble(x); }
  void operator()(const String& x) { encode(w, x); }
  void operator()(DateTime x) { encode(w, x); }
  void operator()(const ByteString& x) { encode(w, x); }
  void operator()(const XmlElement& x) { encode(w, x); }
  void operator()(StatusCode x) { encode(w, x); }
  template <class T>
  void operator()(const std::shared_ptr<const T>& p) {
    encode(w, p ? *p : T{});
  }
  void operator()(const List& l) {
    // Nested lists are written flat in row-major order with no counts. encode(Variant) writes the
    // count and dimensions.
    for (const Value& e : l.items) encodeElement(w, e);
  }
};

void encodeElement(Writer& w, const Value& v) {
  // The cast to ValueBase lets std::visit see the underlying std::variant.
  std::visit(ElementEncoder{w}, static_cast<const ValueBase&>(v));
}

// A list of rank 1 or less counts its own items, and a deeper list adds up its sublists. Items
// that are not Lists at a higher rank add nothing.
size_t flatCount(const List& l) {
  if (l.rank <= 1) return l.items.size();
  size_t n = 0;
  for (const Value& e : l.items) {
    if (const List* sub = std::get_if<List>(&e)) n += flatCount(*sub);
  }
  return n;
}

}  // namespace

void decode(Reader& r, Guid& v) {
  v.data1 = r.read32();
  v.data2 = r.read16();
  v.data3 = r.read16();
  std::string_view b = r.readBytes(8);
  // data4 is only copied when all eight bytes came back. A short read leaves it unchanged.
  if (b.size() == 8) std::memcpy(v.data4.data(), b.data(), 8);
}

void encode(Writer& w, const Guid& v) {
  w.write32(v.data1);
  w.write16(v.data2);
  w.write16(v.data3);
  w.writeBytes(std::string_view(reinterpret_cast<const char*>(v.data4.data()), 8));
}

void decode(Reader& r, NodeId& v) {
  uint8_t b = r.read8();
  if (!r.ok()) return;
  // A plain NodeId cannot carry the ExpandedNodeId fields, so flag bits here are malformed input.
  if (b & (kNamespaceUriFlag | kServerIndexFlag)) {
    r.fail(base::format("decoding: invalid node id encoding 0x%02X", b));
    return;
  }
  decodeNodeIdBody(r, b, v);
}

void encode(Writer& w, const NodeId& v) { encodeNodeId(w, v, 0); }

void decode(Reader& r, ExpandedNodeId& v) {
  uint8_t b = r.read8();
  if (!r.ok()) return;
  // Only the low six bits select the form, and the flags then decide which trailing fields follow,
  // in the same order encode writes them.
  decodeNodeIdBody(r, b & 0x3F, v.nodeId);
  // Absent fields are reset so they never keep values from an earlier decode.
  v.namespaceUri = String{};
  v.serverIndex = 0;
  if (b & kNamespaceUriFlag) decode(r, v.namespaceUri);
  if (b & kServerIndexFlag) v.serverIndex = r.read32();
}

void encode(Writer& w, const ExpandedNodeId& v) {
  uint8_t flags = 0;
  // Only a null namespaceUri omits the flag, so an empty but non-null string is still sent. A
  // serverIndex of 0 is never sent.
  if (!v.namespaceUri.isNull()) flags |= kNamespaceUriFlag;
  if (v.serverIndex != 0) flags |= kServerIndexFlag;
  encodeNodeId(w, v.nodeId, flags);
  if (flags & kNamespaceUriFlag) encode(w, v.namespaceUri);
  if (flags & kServerIndexFlag) w.write32(v.serverIndex);
}

void decode(Reader& r, QualifiedName& v) {
  v.namespaceIndex = r.read16();
  decode(r, v.name);
}

void encode(Writer& w, const QualifiedName& v) {
  w.write16(v.namespaceIndex);
  encode(w, v.name);
}

void decode(Reader& r, LocalizedText& v) {
  // Bit 0x01 marks a locale and bit 0x02 marks a text, and each field that is absent stays at its
  // reset value.
  uint8_t mask = r.read8();
  v = LocalizedText{};
  if (mask & 0x01) decode(r, v.locale);
  if (mask & 0x02) decode(r, v.text);
}

void encode(Writer& w, const LocalizedText& v) {
  // For example, a null locale with the text "Hi" gives mask 0x02, and only the text follows.
  uint8_t mask = (v.locale.isNull() ? 0 : 0x01) | (v.text.isNull() ? 0 : 0x02);
  w.write8(mask);
  if (mask & 0x01) encode(w, v.locale);
  if (mask & 0x02) encode(w, v.text);
}

void decode(Reader& r, ExtensionObject& v) {
  // When enter refuses, this returns without leave, and every later exit path reaches leave.
  if (!r.enter()) return;
  v = ExtensionObject{};
  decode(r, v.typeId);
  v.encoding = r.read8();
  if (!r.ok()) {
    r.leave();
    return;
  }
  // Encoding 0 has no body, encoding 1 is a length-prefixed binary body, and encoding 2 is read as
  // text into body.
  switch (v.encoding) {
    case 0:
      break;
    case 1: {
      int32_t n = r.readI32();
      if (n < -1) {
        r.fail("decoding: negative extension object length");
        break;
      }
      if (n == -1) n = 0;  // a null body reads like an empty one
      // The length is checked against the bytes left before a sub-reader of that size is made.
      if (static_cast<size_t>(n) > r.remaining()) {
        r.fail("decoding: extension object length past the end of the message");
        break;
      }
      Reader body = r.sub(static_cast<size_t>(n));
      if (v.typeId.namespaceIndex == 0 && v.typeId.type == IdType::Numeric) {
        // Only numeric namespace-0 ids are looked up. A failure inside the body is passed to the
        // outer reader through absorb.
        v.decoded = detail::decodeExtensionBody(v.typeId.numeric, body);
        if (!body.ok()) {
          r.absorb(body);
          break;
        }
        // A known type must use the whole body. An unknown id returns null and leaves body unread,
        // so the raw bytes are kept whole.
        if (v.decoded && body.remaining() != 0) {
          r.fail(base::format("decoding: extension object body has %zu bytes left over",
                              body.remaining()));
          break;
        }
      }
      if (!v.decoded) v.body.assign(body.readBytes(body.remaining()));
      break;
    }
    case 2:
      r.readText(v.body);
      break;
    default:
      r.fail(base::format("decoding: invalid extension object encoding 0x%02X", v.encoding));
  }
  r.leave();
}

void encode(Writer& w, const ExtensionObject& v) {
  encode(w, v.typeId);
  // Writes encoding 1 and a zero length placeholder, then the body, then patches in the real
  // length. For example, with at=100 and a 20-byte body, size becomes 124, so the patched length
  // is 124-100-4=20.
  if (v.decoded && v.typeId.namespaceIndex == 0 && v.typeId.type == IdType::Numeric) {
    w.write8(1);
    size_t at = w.size();
    w.write32(0);
    if (detail::encodeExtensionBody(v.typeId.numeric, v.decoded.get(), w)) {
      w.patch32(at, static_cast<uint32_t>(w.size() - at - 4));
      return;
    }
    // at-1 is the position of the encoding byte, so this removes both it and the placeholder
    // before the raw body is written.
    w.bytes().resize(at - 1);  // unknown type: fall back to the raw body
  }
  // Any encoding value other than 1 or 2 is written as 0 with no body.
  switch (v.encoding) {
    case 1:
      w.write8(1);
      w.writeText(v.body);
      break;
    case 2:
      w.write8(2);
      w.writeText(v.body);
      break;
    default:
      w.write8(0);
  }
}

void decode(Reader& r, DataValue& v) {
  if (!r.enter()) return;
  // The two high bits are dropped. Each picoseconds field follows its own timestamp, so bit 0x10
  // is read before 0x08.
  v.mask = r.read8() & 0x3F;
  if (v.mask & 0x01) decode(r, v.value);
  if (v.mask & 0x02) v.status.code = r.read32();
  if (v.mask & 0x04) v.sourceTimestamp.ticks = r.readI64();
  if (v.mask & 0x10) v.sourcePicoseconds = r.read16();
  if (v.mask & 0x08) v.serverTimestamp.ticks = r.readI64();
  if (v.mask & 0x20) v.serverPicoseconds = r.read16();
  r.leave();
}

void encode(Writer& w, const DataValue& v) {
  uint8_t mask = v.mask & 0x3F;
  w.write8(mask);
  if (mask & 0x01) encode(w, v.value);
  if (mask & 0x02) w.write32(v.status.code);
  if (mask & 0x04) w.writeI64(v.sourceTimestamp.ticks);
  if (mask & 0x10) w.write16(v.sourcePicoseconds);
  if (mask & 0x08) w.writeI64(v.serverTimestamp.ticks);
  if (mask & 0x20) w.write16(v.serverPicoseconds);
}

void decode(Reader& r, Variant& v) {
  if (!r.enter()) return;
  // The low six bits hold the built-in type id, 0x80 marks an array, and 0x40 marks array
  // dimensions.
  v.mask = r.read8();
  // Resetting before any check means a failed decode leaves a null Variant rather than stale
  // contents.
  v.arrayLength = -1;
  v.dimensions.clear();
  v.value = Value{};
  uint8_t typeId = v.mask & 0x3F;
  bool isArray = (v.mask & 0x80) != 0;
  bool hasDims = (v.mask & 0x40) != 0;
  if (!r.ok()) {
    r.leave();
    return;
  }
  if (typeId > kMaxTypeId) {
    r.fail(base::format("decoding: variant type id %u is not a built-in type", typeId));
  } else if (hasDims && !isArray) {
    r.fail("decoding: variant has array dimensions but is not an array");
  } else if (!isArray) {
    v.value = decodeElement(r, typeId);
  } else {
    v.arrayLength = r.readI32();
    if (v.arrayLength < -1) {
      r.fail("decoding: negative array length");
    } else if (typeId == 0 && v.arrayLength > 0) {
      r.fail("decoding: array of null values");
    } else if (typeId != 0 && v.arrayLength > 0 &&
               static_cast<size_t>(v.arrayLength) > r.remaining() / minElementSize(typeId)) {
      r.fail("decoding: array length past the end of the message");
    } else if (typeId != 0) {
      // A null array (-1) gives no items. A Null-typed array of length -1 or 0 skips this branch
      // and leaves value null.
      size_t n = v.arrayLength < 0 ? 0 : static_cast<size_t>(v.arrayLength);
      std::vector<Value> items;
      items.reserve(n);
      // The loop stops at the first failure instead of decoding further elements from a failed
      // reader.
      for (size_t i = 0; i < n && r.ok(); ++i) items.push_back(decodeElement(r, typeId));
      if (hasDims && r.ok()) {
        decode(r, v.dimensions);
        // This also limits how deeply nest recurses.
        if (r.ok() && v.dimensions.size() > static_cast<size_t>(Reader::kMaxDepth)) {
          r.fail("decoding: too many array dimensions");
        }
        // Every partial product is the number of lists made at that level: bound it so that
        // dimensions such as [2^31, 0] cannot make billions of empty lists.
        uint64_t product = 1;
        const uint64_t limit = n + 1024;
        for (size_t i = 0; i < v.dimensions.size() && r.ok(); ++i) {
          if (v.dimensions[i] < 0) {
            r.fail("decoding: negative array dimension");
          } else {
            product *= static_cast<uint64_t>(v.dimensions[i]);
            if (product > limit) r.fail("decoding: array dimensions do not match the array length");
          }
        }
        // For example, dims [2,3] need exactly six elements, so five elements fail here.
        if (r.ok() && !v.dimensions.empty() && product != n) {
          r.fail("decoding: array dimensions do not match the array length");
        }
      }
      if (r.ok()) {
        // Zero or one dimension gives a single flat List.
        if (v.dimensions.size() > 1) {
          size_t next = 0;
          v.value = nest(items, next, v.dimensions, 0, typeId);
        } else {
          List l;
          l.typeId = typeId;
          l.items = std::move(items);
          v.value = std::move(l);
        }
      }
    }
  }
  r.leave();
}

void encode(Writer& w, const Variant& v) {
  const List* list = std::get_if<List>(&v.value);
  if (!list) {
    // The alternative's index is written as the type id. This relies on Value's alternatives being
    // ordered like the built-in type ids.
    auto typeId = static_cast<uint8_t>(v.value.index());
    w.write8(typeId);
    encodeElement(w, v.value);
    return;
  }
  // When the stored dimensions do not match a multi-level list, they are rebuilt from the first
  // item at each level. For example, two lists of three each give [2,3], and levels that cannot be
  // reached are padded with 0.
  std::vector<int32_t> dims = v.dimensions;
  if (list->rank > 1 && dims.size() != list->rank) {
    dims.clear();
    const List* level = list;
    for (int i = 0; i < list->rank && level; ++i) {
      dims.push_back(static_cast<int32_t>(level->items.size()));
      level = level->items.empty() ? nullptr : std::get_if<List>(&level->items[0]);
    }
    while (dims.size() < list->rank) dims.push_back(0);
  }
  w.write8(static_cast<uint8_t>((list->typeId & 0x3F) | 0x80 | (dims.empty() ? 0 : 0x40)));
  size_t n = flatCount(*list);
  // -1 is written only for an empty list that came from a null array and has no dimensions, so an
  // empty array still round-trips as 0.
  w.writeI32(n == 0 && v.arrayLength == -1 && dims.empty() ? -1 : static_cast<int32_t>(n));
  encodeElement(w, *list);
  if (!dims.empty()) {
    // Dimensions follow the elements as an Int32 count and values, which is the order decode reads
    // them.
    w.writeI32(static_cast<int32_t>(dims.size()));
    for (int32_t d : dims) w.writeI32(d);
  }
}

void decode(Reader& r, DiagnosticInfo& v) {
  if (!r.enter()) return;
  // Bit 0x08 (locale) is read before 0x04 (localizedText), and encode keeps the same order.
  v.mask = r.read8() & 0x7F;
  if (v.mask & 0x01) v.symbolicId = r.readI32();
  if (v.mask & 0x02) v.namespaceUri = r.readI32();
  if (v.mask & 0x08) v.locale = r.readI32();
  if (v.mask & 0x04) v.localizedText = r.readI32();
  if (v.mask & 0x10) decode(r, v.additionalInfo);
  if (v.mask & 0x20) v.innerStatusCode.code = r.read32();
  // The inner DiagnosticInfo is decoded only on a healthy reader, and enter bounds how deep the
  // chain can go.
  if ((v.mask & 0x40) && r.ok()) {
    auto inner = std::make_shared<DiagnosticInfo>();
    decode(r, *inner);
    v.inner = std::move(inner);
  }
  r.leave();
}

void encode(Writer& w, const DiagnosticInfo& v) {
  // Bit 0x40 comes from whether inner is set, never from the stored mask.
  uint8_t mask = v.mask & 0x3F;
  if (v.inner) mask |= 0x40;
  w.write8(mask);
  if (mask & 0x01) w.writeI32(v.symbolicId);
  if (mask & 0x02) w.writeI32(v.namespaceUri);
  if (mask & 0x08) w.writeI32(v.locale);
  if (mask & 0x04) w.writeI32(v.localizedText);
  if (mask & 0x10) encode(w, v.additionalInfo);
  if (mask & 0x20) w.write32(v.innerStatusCode.code);
  if (v.inner) encode(w, *v.inner);
}

}  // namespace opcua
