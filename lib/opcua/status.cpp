/*
 * Turns a status code into readable text through the generated table, and into an error that
 * carries the code.
 */
#include "lib/opcua/status.h"

#include "lib/base/log.h"

namespace opcua {

std::string statusText(uint32_t code) {
  const char* description;
  const char* symbol;
  // A code missing from the table falls back to bare hexadecimal.
  if (!statusLookup(code, &description, &symbol)) return base::format("0x%X", code);
  return base::format("%s %s (0x%X)", description, symbol, code);
}

base::Error statusError(uint32_t code) { return base::Error(statusText(code), code); }

}  // namespace opcua
