// OpcValueHandler publishes a node's value itself: numbers (status codes included) and
// Booleans become the gauge's 64-bit float; anything else, every array included, is refused.
#pragma once

#include "lib/prom/metrics.h"
#include "src/msg_handler.h"

namespace gantrel {

class OpcValueHandler : public MsgHandler {
 public:
  explicit OpcValueHandler(prom::Gauge* gauge) : gauge(gauge) {}

  base::Result<double> FloatValue(const opcua::Variant& v) const override;
  base::Result<void> Handle(const opcua::Variant& v) override;
  void Withdraw() override { gauge->clear(); }

 private:
  prom::Gauge* gauge;  // owned by the registry
};

// 1 for true, 0 for false; any other value is an error naming its type.
base::Result<double> boolToFloat(const opcua::Value& v);

// Any number as a 64-bit float (64-bit integers rounded to the nearest, ties to even); any
// other value is an error naming its type. Texts are never parsed.
base::Result<double> coerceToFloat64(const opcua::Value& v);

}  // namespace gantrel
