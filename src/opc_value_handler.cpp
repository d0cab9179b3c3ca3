/*
 * Turns a data-change variant into a gauge value: type id 0 fails as a null value, 1 must hold a
 * bool (1.0 or 0.0), and any other id converts numbers and status codes to double. Handle sets the
 * gauge only when that conversion succeeds.
 */
#include "src/opc_value_handler.h"

#include <type_traits>

namespace gantrel {

base::Result<double> boolToFloat(const opcua::Value& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return base::fail("Expected a bool value, but got a " + opcua::typeName(v));
}

base::Result<double> coerceToFloat64(const opcua::Value& v) {
  return std::visit(
      [&](const auto& x) -> base::Result<double> {
        using T = std::decay_t<decltype(x)>;
        // bool counts as arithmetic, so it is excluded here; a bool arriving under another type id
        // fails as unfloatable.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, opcua::StatusCode>) {
          return static_cast<double>(x.code);
        } else {
          return base::fail("Unfloatable type: " + opcua::typeName(v));
        }
      },
      static_cast<const opcua::ValueBase&>(v));
}

base::Result<double> OpcValueHandler::FloatValue(const opcua::Variant& v) const {
  switch (v.typeId()) {
    case 0:
      return base::fail("Can not convert null value to float64");
    case 1:
      return boolToFloat(v.value);
    default:
      return coerceToFloat64(v.value);
  }
}

base::Result<void> OpcValueHandler::Handle(const opcua::Variant& v) {
  auto f = FloatValue(v);
  // Returning before set leaves the gauge at its previous value.
  if (!f) return base::fail(std::move(f).error());
  gauge->set(*f);
  return {};
}

}  // namespace gantrel
