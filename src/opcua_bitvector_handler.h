// OpcuaBitVectorHandler publishes one bit of a node's value: the value is written out as its
// fixed-size little-endian byte image, and bit k is bit (k mod 8) of byte (k div 8).
#pragma once

#include <cstdint>
#include <string>

#include "lib/prom/metrics.h"
#include "src/msg_handler.h"

namespace gantrel {

class OpcuaBitVectorHandler : public MsgHandler {
 public:
  OpcuaBitVectorHandler(prom::Gauge* gauge, int64_t extractBit, bool debug)
      : gauge(gauge), extractBit(extractBit), debug(debug) {}

  base::Result<double> FloatValue(const opcua::Variant& v) const override;
  base::Result<void> Handle(const opcua::Variant& v) override;
  void Withdraw() override { gauge->clear(); }

 private:
  prom::Gauge* gauge;  // owned by the registry
  int64_t extractBit;  // as configured; checked at each update
  bool debug;          // -debug when the handler was made
};

// The byte image of the variant's value: numbers, Booleans and status codes in their
// fixed-size little-endian encoding, byte strings as they are, one-dimensional arrays of
// those fixed-size types element after element. Other values have no image (an error).
// Images of scalars fit the string's inline buffer, so they cost no allocation.
base::Result<std::string> variantToByteArray(const opcua::Variant& v);

// Bit `bit` of the image: 0 or 1, or an error for a negative or too large bit number.
base::Result<uint8_t> extractBit(const std::string& bytes, int64_t bit);

}  // namespace gantrel
