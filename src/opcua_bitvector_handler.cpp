/*
 * Turns a node's value into a little-endian byte image and publishes one configured bit of it on
 * the gauge as 0 or 1. Handle calls FloatValue, which builds the image with variantToByteArray and
 * then picks the bit with extractBit; either error is passed up and leaves the gauge unchanged.
 */
#include "src/opcua_bitvector_handler.h"

#include <cstring>
#include <type_traits>

#include "lib/base/log.h"

namespace gantrel {
namespace {

// Copies the value's bytes into a zeroed 64-bit integer and emits its sizeof(T) lowest bytes,
// least significant first: a uint16_t 0x0102 gives 0x02, then 0x01.
template <class T>
void appendLittleEndian(std::string& out, T v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  for (size_t i = 0; i < sizeof v; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

// Appends the image of one scalar; false if it has none.
bool appendScalar(std::string& out, const opcua::Value& v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 1 : 0);
          return true;
        } else if constexpr (std::is_arithmetic_v<T>) {
          appendLittleEndian(out, x);
          return true;
        } else if constexpr (std::is_same_v<T, opcua::StatusCode>) {
          appendLittleEndian(out, x.code);
          return true;
        } else {
          return false;
        }
      },
      static_cast<const opcua::ValueBase&>(v));
}

bool hasFixedSize(uint8_t typeId) { return (typeId >= 1 && typeId <= 11) || typeId == 19; }

}  // namespace

base::Result<std::string> variantToByteArray(const opcua::Variant& v) {
  const opcua::Value& value = v.value;
  if (value.isNull()) return base::fail("Can not extract a bit from a null value");
  std::string image;
  if (const auto* bytes = std::get_if<opcua::ByteString>(&value)) {
    image = bytes->value;
    return image;
  }
  if (const auto* list = std::get_if<opcua::List>(&value)) {
    // If any item has no image the loop stops and the list is refused. An empty list of a
    // fixed-size type gives an empty image, which extractBit rejects for every bit.
    bool fixed = list->rank == 1 && hasFixedSize(list->typeId);
    for (size_t i = 0; fixed && i < list->items.size(); ++i)
      fixed = appendScalar(image, list->items[i]);
    if (fixed) return image;
  } else if (appendScalar(image, value)) {
    return image;
  }
  return base::fail("Type " + opcua::typeName(value) + " is not of fixed size");
}

base::Result<uint8_t> extractBit(const std::string& bytes, int64_t bit) {
  if (bit < 0)
    return base::fail(
        base::format("Bit number must be positive. Got %lld", static_cast<long long>(bit)));
  // Bit 11 reads byte 11 / 8 = 1, shifted right by 11 % 8 = 3.
  uint64_t index = static_cast<uint64_t>(bit) / 8;
  if (index >= bytes.size()) {
    return base::fail(base::format("Bit %lld out of range for %zu-byte value",
                                   static_cast<long long>(bit), bytes.size()));
  }
  // The byte is widened as unsigned first, so that a char with its high bit set does not
  // sign-extend into the shifted result.
  return static_cast<uint8_t>((static_cast<uint8_t>(bytes[index]) >> (bit % 8)) & 1);
}

base::Result<double> OpcuaBitVectorHandler::FloatValue(const opcua::Variant& v) const {
  auto image = variantToByteArray(v);
  if (!image) return base::fail(std::move(image).error());
  // Qualified because the member extractBit, the configured bit number, hides this free function.
  auto b = gantrel::extractBit(*image, extractBit);
  if (!b) return base::fail(std::move(b).error());
  return static_cast<double>(*b);
}

base::Result<void> OpcuaBitVectorHandler::Handle(const opcua::Variant& v) {
  auto f = FloatValue(v);
  if (!f) return base::fail(std::move(f).error());
  if (debug) {
    base::logf("Extracted bit number %lld: value=%d", static_cast<long long>(extractBit),
               static_cast<int>(*f));
  }
  gauge->set(*f);
  return {};
}

}  // namespace gantrel
