// MsgHandler turns the variant value of a data-change message into the value of one gauge.
// Handlers run on the subscription task only, one message at a time; the gauge they set is
// safe to read from scrapes meanwhile.
#pragma once

#include "lib/base/error.h"
#include "lib/opcua/types.h"

namespace gantrel {

class MsgHandler {
 public:
  virtual ~MsgHandler() = default;

  // The gauge value for the variant, or why there is none.
  virtual base::Result<double> FloatValue(const opcua::Variant& v) const = 0;

  // Sets the gauge to FloatValue(v); on an error returns it and leaves the gauge unchanged.
  virtual base::Result<void> Handle(const opcua::Variant& v) = 0;

  // Takes the gauge's sample away: scrapes show none until Handle next sets it.
  virtual void Withdraw() = 0;
};

}  // namespace gantrel
