/*
 * Tests the two handlers that write OPC UA values into a Prometheus gauge. OpcValueHandler
 * converts a scalar to a double, and OpcuaBitVectorHandler takes one bit from the value's
 * little-endian byte image. Each test owns a registry with one gauge. Refused cases check both the
 * error text and that the gauge kept its earlier value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/prom/registry.h"
#include "src/opc_value_handler.h"
#include "src/opcua_bitvector_handler.h"
#include "tests/support/stderr_capture.h"

namespace gantrel {
namespace {

using opcua::List;
using opcua::Value;
using opcua::Variant;

Variant var(Value v) { return Variant::make(std::move(v)); }

// Builds an array Value of the given element type. The second field is 1 here; the nested case in
// BitVectorWorkedExamples passes 2, which typeName shows as [][].
Value list(opcua::TypeId type, std::vector<Value> items) {
  return List{static_cast<uint8_t>(type), 1, std::move(items)};
}

class HandlerTest : public testing::Test {
 protected:
  prom::Registry registry;
  // Registered in this fixture's own registry, so each test starts from a fresh gauge named g.
  prom::Gauge* gauge = *registry.addGauge("g", "From OPC UA");
};

// Integers become doubles with ordinary rounding. 2^53+1 has no exact double and ties to even at
// 2^53, while 2^53+3 rounds to 2^53+4, and the uint64 maximum becomes 2^64. A float widens
// exactly. A StatusCode gives its code, so 0x800A0000 is 2^31 plus 10 times 65536.
TEST_F(HandlerTest, PlainValueConvertsNumbersBooleansAndStatusCodes) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value v;
    double want;
  } cases[] = {
      {true, 1},
      {false, 0},
      {int8_t{-8}, -8},
      {uint8_t{255}, 255},
      {int16_t{-300}, -300},
      {uint16_t{65535}, 65535},
      {int32_t{-70000}, -70000},
      {uint32_t{4294967295u}, 4294967295.0},
      {int64_t{(int64_t{1} << 53) + 1}, 9007199254740992.0},  // ties to even
      {int64_t{(int64_t{1} << 53) + 3}, 9007199254740996.0},
      {std::numeric_limits<uint64_t>::max(), 18446744073709551616.0},
      {0.1f, static_cast<double>(0.1f)},
      {-inf, -inf},
      {12.5, 12.5},
      {opcua::StatusCode{0x800A0000}, 2147483648.0 + 10 * 65536.0},
      {opcua::StatusCode{0}, 0},
  };
  OpcValueHandler h(gauge);
  for (const auto& c : cases) {
    auto r = h.Handle(var(c.v));
    ASSERT_TRUE(r.has_value()) << opcua::typeName(c.v) << ": " << r.error().text();
    EXPECT_EQ(gauge->value(), c.want) << opcua::typeName(c.v);
  }
  // NaN is checked apart from the table, since EXPECT_EQ cannot match it.
  ASSERT_TRUE(h.Handle(var(std::numeric_limits<float>::quiet_NaN())).has_value());
  EXPECT_TRUE(std::isnan(gauge->value()));
}

// The gauge is set to 7 first, and every refused case must leave it there. Strings, dates, GUIDs,
// byte strings, localized text and arrays (even empty ones) are refused by type name. Boolean
// arrays get their own message.
TEST_F(HandlerTest, PlainValueRefusesOtherTypesAndKeepsTheGauge) {
  OpcValueHandler h(gauge);
  ASSERT_TRUE(h.Handle(var(7.0)).has_value());
  struct Case {
    Variant v;
    std::string error;
  } cases[] = {
      {Variant{}, "Can not convert null value to float64"},
      {var(opcua::String("12.5")), "Unfloatable type: String"},
      {var(opcua::DateTime{1}), "Unfloatable type: DateTime"},
      {var(std::make_shared<const opcua::Guid>()), "Unfloatable type: Guid"},
      {var(opcua::ByteString("\x01")), "Unfloatable type: ByteString"},
      {var(std::make_shared<const opcua::LocalizedText>()), "Unfloatable type: LocalizedText"},
      {var(list(opcua::TypeId::Int32, {int32_t{1}})), "Unfloatable type: []Int32"},
      {var(list(opcua::TypeId::Double, {})), "Unfloatable type: []Double"},
      {var(list(opcua::TypeId::Boolean, {true})), "Expected a bool value, but got a []Boolean"},
      {var(list(opcua::TypeId::Boolean, {})), "Expected a bool value, but got a []Boolean"},
  };
  for (const auto& c : cases) {
    auto r = h.Handle(c.v);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(gauge->value(), 7.0);
  }
}

// Bits count from bit 0 of the first byte and run across array elements. For 515 (0x0203), bit 9
// is set and bit 8 is clear. The Int32 pair 1, 2 fills 8 bytes, so bit 33 is bit 1 of the 2 and
// bit 64 is out of range. 1.0f has bit 23 set and sign bit 31 clear, -1.0 has bit 63 set, and a
// bool fills one byte.
TEST_F(HandlerTest, BitVectorWorkedExamples) {
  Value int32s = list(opcua::TypeId::Int32, {int32_t{1}, int32_t{2}});
  struct Case {
    Value v;
    int64_t bit;
    double want;  // or, with an error, the error text
    std::string error;
  } cases[] = {
      {uint16_t{515}, 9, 1, ""},
      {uint16_t{515}, 8, 0, ""},
      {true, 0, 1, ""},
      {false, 0, 0, ""},
      {true, 1, 0, ""},
      {true, 8, 0, "Bit 8 out of range for 1-byte value"},
      {int32s, 33, 1, ""},
      {int32s, 32, 0, ""},
      {int32s, 64, 0, "Bit 64 out of range for 8-byte value"},
      {int32s, 63, 0, ""},
      {int16_t{-2}, 0, 0, ""},
      {int16_t{-2}, 15, 1, ""},
      {1.0f, 23, 1, ""},
      {1.0f, 31, 0, ""},
      {-1.0, 63, 1, ""},
      {opcua::StatusCode{0x800A0000}, 31, 1, ""},
      {list(opcua::TypeId::StatusCode, {opcua::StatusCode{0}, opcua::StatusCode{0x80000000}}), 63,
       1, ""},
      {opcua::ByteString("\xA5"), 1, 0, ""},
      {opcua::ByteString("\xA5"), 2, 1, ""},
      {opcua::ByteString(), 0, 0, "Bit 0 out of range for 0-byte value"},
      {list(opcua::TypeId::Int32, {}), 0, 0, "Bit 0 out of range for 0-byte value"},
      {int32_t{7}, -1, 0, "Bit number must be positive. Got -1"},
      {opcua::String("x"), -1, 0, "Type String is not of fixed size"},
      {opcua::DateTime{5}, 0, 0, "Type DateTime is not of fixed size"},
      {std::make_shared<const opcua::Guid>(), 0, 0, "Type Guid is not of fixed size"},
      {list(opcua::TypeId::String, {opcua::String("a")}), 0, 0,
       "Type []String is not of fixed size"},
      {list(opcua::TypeId::ByteString, {opcua::ByteString("a")}), 0, 0,
       "Type []ByteString is not of fixed size"},
      {List{static_cast<uint8_t>(opcua::TypeId::Int32),
            2,
            {list(opcua::TypeId::Int32, {int32_t{1}}), list(opcua::TypeId::Int32, {int32_t{2}})}},
       0, 0, "Type [][]Int32 is not of fixed size"},
  };
  for (const auto& c : cases) {
    // Preset to -5, so a refused case can show the gauge was not written.
    gauge->set(-5);
    OpcuaBitVectorHandler h(gauge, c.bit, false);
    auto r = h.Handle(var(c.v));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << opcua::typeName(c.v) << " bit " << c.bit << ": "
                                 << r.error().text();
      EXPECT_EQ(gauge->value(), c.want) << opcua::typeName(c.v) << " bit " << c.bit;
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(gauge->value(), -5);
    }
  }
}

// The third constructor argument logs each extracted bit; here that is bit 9 of 515.
TEST_F(HandlerTest, BitVectorRefusesNullAndLogsBitsInDebugMode) {
  OpcuaBitVectorHandler quiet(gauge, 0, false);
  EXPECT_FALSE(quiet.Handle(Variant{}).has_value());

  OpcuaBitVectorHandler h(gauge, 9, true);
  StderrCapture capture;
  ASSERT_TRUE(h.Handle(var(uint16_t{515})).has_value());
  capture.restore();
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Extracted bit number 9: value=1"});
}

// These images are what the bit handler indexes: 515 becomes 03 02, 1.0f becomes its IEEE bytes
// low first, and arrays are laid out element after element.
TEST(ByteImage, ScalarsAndArraysInLittleEndian) {
  EXPECT_EQ(*variantToByteArray(var(uint16_t{515})), std::string("\x03\x02", 2));
  EXPECT_EQ(*variantToByteArray(var(1.0f)), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(*variantToByteArray(var(list(opcua::TypeId::Int16, {int16_t{-2}, int16_t{1}}))),
            std::string("\xFE\xFF\x01\x00", 4));
  EXPECT_EQ(variantToByteArray(var(int64_t{1}))->size(), 8u);
}

}  // namespace
}  // namespace gantrel
