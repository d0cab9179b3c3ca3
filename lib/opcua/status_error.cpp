/*
 * Builds an error text from the code in upper-case hex, adding ": " and the reason only when one
 * is given, so 0x800A0000 with "late" gives "0x800A0000: late".
 */
#include "lib/opcua/status_error.h"

#include "lib/base/log.h"

namespace opcua {

base::Error statusError(uint32_t code, std::string_view reason) {
  std::string text = base::format("0x%X", code);
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return base::Error(std::move(text), code);
}

}  // namespace opcua
