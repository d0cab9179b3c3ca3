// Node id texts: what each text parses to (shown as its canonical text) and every refusal.
#include <gtest/gtest.h>

#include "lib/opcua/codec.h"
#include "lib/opcua/node_id.h"
#include "tests/lib/opcua/codec_test_util.h"

namespace opcua {
namespace {

// One row layout serves three tests: the second field is a canonical text, an exact error message
// or encoded hex, depending on the test.
struct ParseCase {
  const char* text;
  const char* canonical;
};

// Canonical text omits ns=0, and an id without a type prefix is a string. Numbers accept leading
// zeros and signs ("ns=+3", "ns=-0"). b= reads base64 opaque bytes, shown as o=, while "o=" and
// "I=" are not parse prefixes and so become string ids. GUID hyphens may be anywhere or missing,
// and any case is accepted, with output uppercase in 8-4-4-4-12 groups.
TEST(NodeIdText, ParsesToTheCanonicalText) {
  const ParseCase cases[] = {
      {"ns=2;s=Temperature", "ns=2;s=Temperature"},
      {"i=85", "i=85"},
      {"ns=0;i=85", "i=85"},
      {"ns=2;Temperature", "ns=2;s=Temperature"},
      {"Temperature", "s=Temperature"},
      {"i=007", "i=7"},
      {"", "i=0"},
      {"i=4294967295", "i=4294967295"},
      {"ns=65535;i=1", "ns=65535;i=1"},
      {"ns=+3;i=1", "ns=3;i=1"},
      {"ns=-0;i=1", "i=1"},
      {"ns=007;i=1", "ns=7;i=1"},
      {"s=", "s="},
      {"ns=0;s=a;b", "s=a;b"},
      {"ns=1;b=AQID", "ns=1;o=AQID"},
      {"b=", "o="},
      {"ns=1;o=AQID", "ns=1;s=o=AQID"},
      {"ns=1;I=5", "ns=1;s=I=5"},
      {"ns=4;g=72962b91-fa75-4ae6-8d28-b404dc7daf63",
       "ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"g=72962B91FA754AE68D28B404DC7DAF63", "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"g=-7296-2B91FA754AE68D28B404DC7DAF63--", "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parseNodeId(c.text);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(nodeIdText(*id), c.canonical);
  }
}

// Each error holds the reason and the whole input text. The cases show that "i=+5" is refused
// although "ns=+3" is accepted. A value above 2^64-1 is an invalid number, while 2^32 up to 2^64-1
// is out of range. A 31-digit or non-hex GUID is refused, and so is base64 whose length is not a
// multiple of 4.
TEST(NodeIdText, RefusesWithTheReasonAndTheWholeText) {
  const ParseCase cases[] = {
      {"nsu=http://x;i=1", "opcua: namespace urls are not supported: nsu=http://x;i=1"},
      {"ns=x;i=1", "opcua: invalid namespace id: ns=x;i=1"},
      {"ns=;i=1", "opcua: invalid namespace id: ns=;i=1"},
      {"ns=1.5;i=1", "opcua: invalid namespace id: ns=1.5;i=1"},
      {"ns=65536;i=1", "opcua: namespace id out of range (0..65535): ns=65536;i=1"},
      {"ns=-1;i=1", "opcua: namespace id out of range (0..65535): ns=-1;i=1"},
      {"s=a;b", "opcua: invalid node id: s=a;b"},
      {"x;i=1", "opcua: invalid node id: x;i=1"},
      {"i=", "opcua: invalid numeric id: i="},
      {"i=12a", "opcua: invalid numeric id: i=12a"},
      {"i=+5", "opcua: invalid numeric id: i=+5"},
      {"i=-5", "opcua: invalid numeric id: i=-5"},
      {"i=18446744073709551616", "opcua: invalid numeric id: i=18446744073709551616"},
      {"i=4294967296", "opcua: numeric id out of range (0..2^32-1): i=4294967296"},
      {"i=18446744073709551615",
       "opcua: numeric id out of range (0..2^32-1): i=18446744073709551615"},
      {"ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF6",
       "opcua: invalid guid node id: ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF6"},
      {"g=72962B91-FA75-4AE6-8D28-B404DC7DAF6G",
       "opcua: invalid guid node id: g=72962B91-FA75-4AE6-8D28-B404DC7DAF6G"},
      {"g=", "opcua: invalid guid node id: g="},
      {"ns=1;b=AQI", "opcua: invalid opaque node id: ns=1;b=AQI"},
      {"b=A*==", "opcua: invalid opaque node id: b=A*=="},
      {"ns=1;ns=2", "opcua: invalid node id: ns=1;ns=2"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parseNodeId(c.text);
    // gtest evaluates the streamed message only when the assertion fails, that is, when id holds a
    // value, so nodeIdText shows what was wrongly parsed.
    ASSERT_FALSE(id.has_value()) << nodeIdText(*id);
    EXPECT_EQ(id.error().text(), c.canonical);
  }
}

// data1 is the first 8 digits, data2 and data3 the next two groups, and data4 the last 8 bytes in
// order. On the wire, data1 to data3 are little-endian (72962B91 becomes 91 2B 96 72) and data4
// keeps its order, after the encoding byte 04 and namespace 01 00.
TEST(NodeIdText, GuidDigitsMapToTheFieldsAndTheWireForm) {
  auto id = parseNodeId("ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->guid.data1, 0x72962B91u);
  EXPECT_EQ(id->guid.data2, 0xFA75);
  EXPECT_EQ(id->guid.data3, 0x4AE6);
  EXPECT_EQ(id->guid.data4[0], 0x8D);
  EXPECT_EQ(id->guid.data4[7], 0x63);
  EXPECT_EQ(testing::toHex(encodeToBytes(*id)),
            "04 01 00 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63");
}

// Namespace 0 with an id up to 255 uses the two-byte form 00. A namespace up to 255 with an id up
// to 65534 uses the four-byte form 01. Otherwise the numeric form 02 carries a 2-byte namespace
// and a 4-byte id, as for ns=255;i=65535 and ns=256. String ids use 03 and opaque ids 05, each
// with a 2-byte namespace and a length.
TEST(NodeIdText, NumericIdsTakeTheSmallestWireForm) {
  const ParseCase cases[] = {
      {"i=255", "00 FF"},
      {"i=256", "01 00 00 01"},
      {"ns=255;i=65534", "01 FF FE FF"},
      {"ns=255;i=65535", "02 FF 00 FF FF 00 00"},
      {"ns=256;i=1", "02 00 01 01 00 00 00"},
      {"ns=1;s=ab", "03 01 00 02 00 00 00 61 62"},
      {"b=AQID", "05 00 00 03 00 00 00 01 02 03"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = parseNodeId(c.text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(testing::toHex(encodeToBytes(*id)), c.canonical);
  }
}

}  // namespace
}  // namespace opcua
