// Errors that carry an OPC UA status code.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace opcua {

// The error of a status code: its status text ("%s %s (0x%X)"), then ": " and the reason when
// one is given; the code rides along as the error's code.
base::Error statusError(uint32_t code, std::string_view reason = {});

}  // namespace opcua
