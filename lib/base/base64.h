// Standard base64 (RFC 4648 alphabet "A-Z a-z 0-9 + /", "=" padding required).
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

std::string encodeBase64(std::string_view bytes);

// Decodes padded standard base64. Line feeds and carriage returns anywhere are skipped. The
// error text names the offset of the first offending byte in the input:
// "illegal base64 data at input byte N".
Result<std::string> decodeBase64(std::string_view text);

}  // namespace base
