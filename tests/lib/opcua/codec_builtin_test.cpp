// Built-in types on the wire: each row is a Variant written byte by byte from the encoding
// rules of OPC UA Part 6, 5.2.2; it must decode to the expected value and encode back to the
// same bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "lib/opcua/codec.h"
#include "lib/opcua/generated/types.h"
#include "lib/opcua/node_id.h"
#include "tests/lib/opcua/codec_test_util.h"

namespace opcua {
namespace {

using testing::hex;
using testing::toHex;

// One table row: bytes is the complete Variant encoding in hex, whose first byte is the encoding
// mask; typeName and text are what typeName() and toText() must report for the decoded value.
struct VariantCase {
  const char* bytes;
  const char* typeName;
  const char* text;  // toText of the decoded value
};

// For every row, four checks run: decoding, the type name, the text, and a stored mask equal to
// the first wire byte. Then re-encoding must reproduce the input exactly, so a lost distinction
// (null vs empty string, NodeId form, dimensions) shows up as a byte difference.
TEST(CodecVariant, DecodesEveryBuiltinTypeAndEncodesTheSameBytes) {
  // In the mask, the low six bits give the type id, 0x80 marks an array and 0x40 array dimensions;
  // 0x86 is an Int32 array and 0xC6 an Int32 array with dimensions. Numbers are little-endian: "05
  // 03 02" is 0x0203 = 515, and "07 00 00 0A 80" is 0x800A0000 = 2148139008. The Int64 row is 2^53
  // + 1, which a double cannot hold exactly. A length of FF FF FF FF (-1) is a null String or
  // ByteString and prints empty, but it must still encode back as -1.
  const VariantCase cases[] = {
      {"00", "Null", "<nil>"},
      {"01 01", "Boolean", "true"},
      {"01 00", "Boolean", "false"},
      {"02 FE", "SByte", "-2"},
      {"03 FF", "Byte", "255"},
      {"04 FE FF", "Int16", "-2"},
      {"05 03 02", "UInt16", "515"},
      {"06 FF FF FF FF", "Int32", "-1"},
      {"07 00 00 0A 80", "UInt32", "2148139008"},
      {"08 01 00 00 00 00 00 20 00", "Int64", "9007199254740993"},
      {"09 FF FF FF FF FF FF FF FF", "UInt64", "18446744073709551615"},
      {"0A 00 00 80 3F", "Float", "1"},
      {"0A 00 00 C0 7F", "Float", "NaN"},
      {"0B 00 00 00 00 00 00 F8 3F", "Double", "1.5"},
      {"0B 00 00 00 00 00 00 F0 7F", "Double", "+Inf"},
      {"0C 04 00 00 00 31 32 2E 35", "String", "12.5"},
      {"0C FF FF FF FF", "String", ""},
      {"0C 00 00 00 00", "String", ""},
      {"0D 00 80 3E D5 DE B1 9D 01", "DateTime", "1970-01-01T00:00:00Z"},
      {"0D 05 80 3E D5 DE B1 9D 01", "DateTime", "1970-01-01T00:00:00.0000005Z"},
      {"0D 00 00 00 00 00 00 00 00", "DateTime", "1601-01-01T00:00:00Z"},
      // The standard's example GUID 72962B91-FA75-4AE6-8D28-B404DC7DAF63.
      {"0E 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63", "Guid",
       "72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"0F 01 00 00 00 A5", "ByteString", "pQ=="},
      {"0F FF FF FF FF", "ByteString", ""},
      {"10 04 00 00 00 3C 61 2F 3E", "XmlElement", "<a/>"},
      {"11 00 55", "NodeId", "i=85"},                         // two-byte form
      {"11 01 02 D2 04", "NodeId", "ns=2;i=1234"},            // four-byte form
      {"11 01 FF FE FF", "NodeId", "ns=255;i=65534"},         // four-byte limit
      {"11 02 02 00 FF FF 00 00", "NodeId", "ns=2;i=65535"},  // numeric form
      {"11 02 00 01 00 00 00 00", "NodeId", "ns=256;i=0"},    // numeric form
      {"11 03 02 00 04 00 00 00 54 65 6D 70", "NodeId", "ns=2;s=Temp"},
      {"11 04 01 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63", "NodeId",
       "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"11 05 01 00 03 00 00 00 01 02 03", "NodeId", "ns=1;o=AQID"},
      {"12 C3 00 00 01 00 00 00 41 01 00 00 00 75 05 00 00 00", "ExpandedNodeId",
       "nsu=u;s=A (server 5)"},
      {"13 00 00 0A 80", "StatusCode", "0x800A0000"},
      {"14 01 00 02 00 00 00 71 6E", "QualifiedName", "1:qn"},
      {"15 03 02 00 00 00 65 6E 02 00 00 00 68 69", "LocalizedText", "{en hi}"},
      {"15 02 02 00 00 00 68 69", "LocalizedText", "{ hi}"},
      {"16 01 00 E8 03 01 03 00 00 00 AA BB CC", "ExtensionObject", "{i=1000}"},
      {"16 00 00 00", "ExtensionObject", "{i=0}"},
      {"17 07 06 2A 00 00 00 00 00 00 80 00 80 3E D5 DE B1 9D 01", "DataValue", "{42 0x80000000}"},
      {"18 06 2A 00 00 00", "Variant", "42"},
      {"19 00", "DiagnosticInfo", "{}"},
      {"86 02 00 00 00 01 00 00 00 02 00 00 00", "[]Int32", "[1 2]"},
      {"86 01 00 00 00 07 00 00 00", "[]Int32", "[7]"},
      {"81 00 00 00 00", "[]Boolean", "[]"},
      {"81 FF FF FF FF", "[]Boolean", "[]"},
      {"81 02 00 00 00 01 00", "[]Boolean", "[true false]"},
      {"8C 02 00 00 00 01 00 00 00 61 FF FF FF FF", "[]String", "[a ]"},
      {"93 01 00 00 00 00 00 0A 80", "[]StatusCode", "[0x800A0000]"},
      {"C6 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00"
       " 02 00 00 00 02 00 00 00 03 00 00 00",
       "[][]Int32", "[[1 2 3] [4 5 6]]"},
      {"C3 02 00 00 00 01 02 03 00 00 00 01 00 00 00 01 00 00 00 02 00 00 00", "[][][]Byte",
       "[[[1 2]]]"},
      {"C6 00 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00", "[][]Int32", "[[] [] []]"},
      // A one-dimensional array with its dimension given keeps it.
      {"C6 01 00 00 00 07 00 00 00 01 00 00 00 01 00 00 00", "[]Int32", "[7]"},
  };
  for (const VariantCase& c : cases) {
    // Labels each failure with the row's hex, so a failing row can be found.
    SCOPED_TRACE(c.bytes);
    std::string bytes = hex(c.bytes);
    auto v = decodeAll<Variant>(bytes);
    // ASSERT returns from the whole test, so one undecodable row stops the rows after it.
    ASSERT_TRUE(v.has_value()) << v.error().text();
    EXPECT_EQ(typeName(v->value), c.typeName);
    EXPECT_EQ(toText(v->value), c.text);
    // bytes[0] is a char; casting it to uint8_t makes masks above 0x7F, such as 0x86 or 0xC6,
    // compare as unsigned values.
    EXPECT_EQ(v->mask, static_cast<uint8_t>(bytes[0]));
    // Comparing hex text rather than raw strings makes a mismatch print readable bytes.
    EXPECT_EQ(toHex(encodeToBytes(*v)), toHex(bytes));
  }
}

// A double is stored directly in the value variant and a StatusCode as a plain struct, while a
// NodeId is stored through shared_ptr<const NodeId>. The std::get calls fail the test if the
// decoded value uses a different alternative.
TEST(CodecVariant, ScalarsAreHeldInlineAndRecordsByReference) {
  auto d = decodeAll<Variant>(hex("0B 00 00 00 00 00 00 F8 3F"));
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(std::get_if<double>(&d->value), nullptr);
  EXPECT_EQ(*std::get_if<double>(&d->value), 1.5);
  // arrayLength -1 marks a scalar, the same value the wire uses for a null array.
  EXPECT_EQ(d->arrayLength, -1);

  auto s = decodeAll<Variant>(hex("13 00 00 0A 80"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<StatusCode>(s->value).code, 0x800A0000u);

  auto n = decodeAll<Variant>(hex("11 03 02 00 04 00 00 00 54 65 6D 70"));
  ASSERT_TRUE(n.has_value());
  const auto& id = std::get<std::shared_ptr<const NodeId>>(n->value);
  EXPECT_EQ(id->namespaceIndex, 2);
  EXPECT_EQ(id->type, IdType::String);
  EXPECT_EQ(id->text, "Temp");

  // Texts keep null apart from empty, and the three text types apart from each other.
  auto nullText = decodeAll<Variant>(hex("0C FF FF FF FF"));
  auto emptyText = decodeAll<Variant>(hex("0C 00 00 00 00"));
  // isNull separates the length -1 string from the length 0 string, though both print as empty
  // text.
  EXPECT_TRUE(std::get<String>(nullText->value).isNull());
  EXPECT_FALSE(std::get<String>(emptyText->value).isNull());
  auto bytes = decodeAll<Variant>(hex("0F 01 00 00 00 A5"));
  // A ByteString decodes to its own alternative, not to String, even though both are a length
  // followed by bytes on the wire.
  EXPECT_TRUE(std::holds_alternative<ByteString>(bytes->value));
}

// The wire gives arrayLength 6, six flat Int32 values, then a dimension count of 2 and dimensions
// 3 and 2. Decoding yields three rows of two with the last dimension varying fastest, so row i
// holds flat items 2i and 2i+1 and row 2 is [5 6].
TEST(CodecVariant, MultiDimensionalArraysNestInRowMajorOrder) {
  auto v = decodeAll<Variant>(
      hex("C6 06 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 "
          "00 02 00 00 00 03 00 00 00 02 00 00 00"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->arrayLength, 6);
  EXPECT_EQ(v->dimensions, (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(toText(v->value), "[[1 2] [3 4] [5 6]]");
  const List& outer = std::get<List>(v->value);
  // The outer List has rank 2 and each row is a List of rank 1; the dimensions live both in the
  // Variant and in this nesting.
  EXPECT_EQ(outer.rank, 2);
  EXPECT_EQ(std::get<List>(outer.items[2]).rank, 1);
}

// Variant::make derives the mask, arrayLength and dimensions from the value. For the grid: element
// type 6 plus 0x80 and 0x40 gives 0xC6, and arrayLength is 2 rows times 2 items = 4 flat items.
TEST(CodecVariant, MakeFillsTheMaskFromTheValue) {
  EXPECT_EQ(toHex(encodeToBytes(Variant::make(Value(int32_t{42})))), "06 2A 00 00 00");
  EXPECT_EQ(toHex(encodeToBytes(Variant::make(Value(String("ab"))))), "0C 02 00 00 00 61 62");
  // The List fields are element type id, rank, then items; the rows are rank 1, and the grid is
  // rank 2 and holds the rows as Values.
  List row1{6, 1, {Value(int32_t{1}), Value(int32_t{2})}};
  List row2{6, 1, {Value(int32_t{3}), Value(int32_t{4})}};
  List grid{6, 2, {Value(row1), Value(row2)}};
  Variant g = Variant::make(Value(grid));
  EXPECT_EQ(g.mask, 0xC6);
  EXPECT_EQ(g.arrayLength, 4);
  // On the wire: mask C6, length 4, items 1 to 4 in row order, then dimension count 2 followed by
  // 2 and 2.
  EXPECT_EQ(toHex(encodeToBytes(g)),
            "C6 04 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 02 00 00 00 02 00 "
            "00 00 02 00 00 00");
}

// Mask 7F sets every field flag, including the inner-info flag 0x40. The four Int32 indexes are 1
// to 4, all distinct, so reading locale and localizedText in the wrong order would show as swapped
// values. The inner DiagnosticInfo has mask 01 and symbolicId 9, so nesting is covered too.
TEST(CodecDiagnosticInfo, ReadsLocaleBeforeLocalizedTextAndNests) {
  std::string bytes =
      hex("7F 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00 78 00 00 0A 80 01 09 00 "
          "00 00");
  auto d = decodeAll<DiagnosticInfo>(bytes);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->symbolicId, 1);
  EXPECT_EQ(d->namespaceUri, 2);
  EXPECT_EQ(d->locale, 3);
  EXPECT_EQ(d->localizedText, 4);
  EXPECT_EQ(d->additionalInfo.value, "x");
  EXPECT_EQ(d->innerStatusCode.code, 0x800A0000u);
  ASSERT_NE(d->inner, nullptr);
  EXPECT_EQ(d->inner->symbolicId, 9);
  EXPECT_EQ(toHex(encodeToBytes(*d)), toHex(bytes));
}

// Mask 3D selects value, both timestamps and both picosecond fields. Each picosecond field follows
// its own timestamp on the wire, and the distinct values 1 to 4 expose any misordered read.
TEST(CodecDataValue, ReadsPicosecondsAfterTheirTimestamps) {
  // value Int32 7, source timestamp 1, source picoseconds 2, server timestamp 3, server ps 4.
  std::string bytes =
      hex("3D 06 07 00 00 00 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00");
  auto d = decodeAll<DataValue>(bytes);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_TRUE(d->hasValue());
  EXPECT_EQ(std::get<int32_t>(d->value.value), 7);
  EXPECT_EQ(d->sourceTimestamp.ticks, 1);
  EXPECT_EQ(d->sourcePicoseconds, 2);
  EXPECT_EQ(d->serverTimestamp.ticks, 3);
  EXPECT_EQ(d->serverPicoseconds, 4);
  EXPECT_EQ(toHex(encodeToBytes(*d)), toHex(bytes));
}

// "01 00 41 01" is a four-byte NodeId with id 0x0141 = 321, followed by encoding byte 01 (binary
// body) and body length 8. A known id is decoded into its structure and reached through as<T>();
// an unknown id keeps its raw body and leaves decoded null.
TEST(CodecExtensionObject, DecodesKnownBodiesAndKeepsUnknownOnes) {
  // AnonymousIdentityToken (binary encoding id 321) with policy id "anon".
  std::string known = hex("01 00 41 01 01 08 00 00 00 04 00 00 00 61 6E 6F 6E");
  auto e = decodeAll<ExtensionObject>(known);
  ASSERT_TRUE(e.has_value()) << e.error().text();
  const auto* token = e->as<AnonymousIdentityToken>();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->policyId.value, "anon");
  // as<T> checks the decoded type itself, not just that something was decoded.
  EXPECT_EQ(e->as<SignatureData>(), nullptr);
  EXPECT_EQ(toHex(encodeToBytes(*e)), toHex(known));

  AnonymousIdentityToken made;
  made.policyId = "anon";
  // make takes the encoding id from the structure's type, so a built value encodes to the same
  // bytes as the decoded one.
  EXPECT_EQ(toHex(encodeToBytes(ExtensionObject::make(made))), toHex(known));

  std::string unknown = hex("01 00 E8 03 01 03 00 00 00 AA BB CC");
  auto u = decodeAll<ExtensionObject>(unknown);
  ASSERT_TRUE(u.has_value());
  // The raw body for id 1000 (0x03E8) is kept, which is what lets the builtin table re-encode such
  // objects byte for byte.
  EXPECT_EQ(u->decoded, nullptr);
  EXPECT_EQ(toHex(u->body), "AA BB CC");
}

}  // namespace
}  // namespace opcua
