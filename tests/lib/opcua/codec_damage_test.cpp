// Malformed input: each row damages one thing in an otherwise valid encoding. Decoding must
// fail with the named reason, never crash, over-read or allocate by a length it was told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/opcua/codec.h"
#include "lib/opcua/generated/types.h"
#include "tests/lib/opcua/codec_test_util.h"

namespace opcua {
namespace {

using ::testing::HasSubstr;
using testing::hex;

// A damage row: what labels it, bytes is the damaged Variant encoding, and error is a substring
// the error text must contain. bytes is a std::string so rows can be built with repeat() and
// concatenation and can hold zero bytes.
struct DamageCase {
  const char* what;
  std::string bytes;
  const char* error;
};

// Concatenates unit n times to build deep nesting: repeat(hex("18"), 3) gives 18 18 18, three
// Variant masks that each announce a nested Variant. An n of zero or less gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Every row goes through decodeAll<Variant>. Lengths such as 2^31-1 followed by a single byte must
// be refused by comparing against the remaining bytes, not by allocating. The nesting rows wrap
// one Null Variant (00) in 100 or 5000 levels of Variant (18), DataValue (17 01), DiagnosticInfo
// with inner flag 0x40, or Variant array of length 1 (0x98 = 0x80 | 0x18).
TEST(CodecDamage, MalformedVariantsFailWithTheReason) {
  const DamageCase cases[] = {
      {"nothing at all", "", "opcua: decoding: message ends early"},
      {"Int32 cut short", hex("06 01 02"), "message ends early"},
      {"Double cut short", hex("0B 00 00 00 00 00 00 F8"), "message ends early"},
      {"type id 26", hex("1A 00 00 00 00"), "variant type id 26 is not a built-in type"},
      {"type id 63", hex("3F"), "variant type id 63 is not a built-in type"},
      {"string length past the end", hex("0C 05 00 00 00 61"),
       "text length past the end of the message"},
      {"string length -2", hex("0C FE FF FF FF"), "negative text length"},
      {"string length 2^31-1", hex("0C FF FF FF 7F 61"), "text length past the end of the message"},
      {"array length 2^31-1", hex("86 FF FF FF 7F 00 00 00 00"),
       "array length past the end of the message"},
      {"array of Int32 one short", hex("86 02 00 00 00 01 00 00 00 02 00 00"),
       "array length past the end of the message"},
      {"array length -2", hex("86 FE FF FF FF"), "negative array length"},
      {"array of Null values", hex("80 01 00 00 00"), "array of null values"},
      {"dimensions without array flag", hex("46 01 00 00 00"),
       "has array dimensions but is not an array"},
      {"dimensions product too small",
       hex("C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 "
           "03 00 00 00"),
       "array dimensions do not match the array length"},
      {"dimension negative", hex("C6 00 00 00 00 02 00 00 00 FF FF FF FF 00 00 00 00"),
       "negative array dimension"},
      {"billions of empty rows", hex("C6 00 00 00 00 02 00 00 00 FF FF FF 7F 00 00 00 00"),
       "array dimensions do not match the array length"},
      {"dimension count huge", hex("C6 00 00 00 00 FF FF FF 7F"),
       "array length past the end of the message"},
      {"node id encoding 6", hex("11 06 00"), "invalid node id encoding 0x06"},
      {"node id with a namespace URI flag", hex("11 80 00"), "invalid node id encoding 0x80"},
      {"node id string cut short", hex("11 03 00 00 05 00 00 00 61"),
       "text length past the end of the message"},
      {"guid cut short", hex("0E 91 2B 96 72 75 FA E6 4A 8D 28"), "message ends early"},
      {"extension object encoding 3", hex("16 00 00 03"), "invalid extension object encoding 0x03"},
      {"extension object length past the end", hex("16 00 00 01 09 00 00 00 00"),
       "extension object length past the end of the message"},
      {"extension object length -2", hex("16 00 00 01 FE FF FF FF"),
       "negative extension object length"},
      // AnonymousIdentityToken whose body holds one byte more than the structure.
      {"known body with a byte left over",
       hex("16 01 00 41 01 01 09 00 00 00 04 00 00 00 61 6E 6F 6E 00"),
       "extension object body has 1 bytes left over"},
      // The body's string claims more bytes than the body has, though the message has more.
      {"known body shorter than its structure",
       hex("16 01 00 41 01 01 05 00 00 00 04 00 00 00 61 6E 6F 6E 00 00"),
       "text length past the end of the message"},
      {"101 variants nested", repeat(hex("18"), 100) + hex("00"), "nesting deeper than 100 levels"},
      {"variants nested 5000 deep", repeat(hex("18"), 5000) + hex("00"),
       "nesting deeper than 100 levels"},
      {"data values nested 5000 deep", repeat(hex("17 01"), 5000) + hex("00"),
       "nesting deeper than 100 levels"},
      {"diagnostic infos nested 5000 deep", hex("19") + repeat(hex("40"), 5000) + hex("00"),
       "nesting deeper than 100 levels"},
      {"variant arrays of variants nested 5000 deep",
       repeat(hex("98 01 00 00 00"), 5000) + hex("00"), "nesting deeper than 100 levels"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decodeAll<Variant>(c.bytes);
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().text(), HasSubstr(c.error));
    // rfind with position 0 only matches at the start, so this checks that every decoding error
    // begins with the "opcua: decoding: " prefix.
    EXPECT_EQ(v.error().text().rfind("opcua: decoding: ", 0), 0u) << v.error().text();
  }
}

TEST(CodecDamage, NestingUpToTheLimitIsAccepted) {
  // 99 Variant wrappers around an Int32 make 100 levels, the deepest accepted; the "101 variants
  // nested" row above shows one more level is refused.
  auto v = decodeAll<Variant>(repeat(hex("18"), 99) + hex("06 01 00 00 00"));
  ASSERT_TRUE(v.has_value()) << v.error().text();
}

TEST(CodecDamage, TrailingBytesAfterAValueAreRefused) {
  // A valid Int32 Variant with one extra byte is refused, because decodeAll must consume every
  // byte.
  auto v = decodeAll<Variant>(hex("06 01 00 00 00 00"));
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().text(), HasSubstr("bytes left over"));
}

// The message nests extension objects, DataValues and Strings. Every proper prefix, from 0 bytes
// up to size - 1, must fail, and the full bytes decode first, so each failure comes from the
// truncation alone.
TEST(CodecDamage, EveryTruncationOfAValidMessageFails) {
  PublishResponse p;
  p.subscriptionId = 7;
  p.availableSequenceNumbers = {1, 2};
  DataChangeNotification dcn;
  MonitoredItemNotification n;
  n.clientHandle = 3;
  // Mask 0x05 encodes the value and the source timestamp, which here is left at its default.
  n.value.mask = 0x05;
  n.value.value = Variant::make(Value(String("abc")));
  dcn.monitoredItems = {n, n};
  p.notificationMessage.notificationData = {ExtensionObject::make(dcn)};
  p.results = {StatusCode{0}};
  std::string bytes = encodeToBytes(p);
  ASSERT_TRUE(decodeAll<PublishResponse>(bytes).has_value());
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(decodeAll<PublishResponse>(bytes.substr(0, len)).has_value());
  }
}

}  // namespace
}  // namespace opcua
