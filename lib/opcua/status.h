// OPC UA status codes: their texts and errors made from them. The named constants
// (status::Good, status::BadTimeout, ...) and the table come from StatusCode.csv through the
// generator (lib/opcua/generated/status_codes.*). Pure functions over constant data,
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/opcua/generated/status_codes.h"

namespace opcua {

// "<description> <symbol> (0x<CODE>)", as in "The operation timed out. StatusBadTimeout
// (0x800A0000)"; "0x<CODE>" for a code missing from the table. Hexadecimal in upper case,
// without leading zeros.
std::string statusText(uint32_t code);

// An error whose text is statusText(code) and whose code is the status code.
base::Error statusError(uint32_t code);

// The table entry of a code; false when the code is not in the table.
bool statusLookup(uint32_t code, const char** description, const char** symbol);

}  // namespace opcua
