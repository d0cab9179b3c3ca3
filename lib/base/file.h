// Reading a whole file of bounded size.
#pragma once

#include <cstddef>
#include <string>

#include "lib/base/error.h"

namespace base {

// The file's bytes. Errors name the path and the system's reason ("open <path>: <reason>",
// "read <path>: <reason>"); a file longer than maxBytes is refused ("read <path>: the file is
// larger than <maxBytes> bytes") after reading at most one buffer past the limit.
Result<std::string> readFile(const std::string& path, size_t maxBytes);

}  // namespace base
