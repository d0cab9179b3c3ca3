// Error values. A function that can fail returns Result<T>: the value, or an Error whose text
// is what went wrong. Where one error wraps another, the text is the context, ": " and the
// cause's text. An error may carry a numeric code for callers that act on the kind of failure
// (an OPC UA status code, say); wrapping keeps it. Errors are plain values, safe to copy and
// move between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/expected.h"

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, uint32_t code = 0) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  uint32_t code() const { return code_; }

  // "context: cause".
  Error wrap(std::string_view context) const {
    std::string t(context);
    t += ": ";
    t += text_;
    return Error(std::move(t), code_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  uint32_t code_ = 0;
};

template <class T>
using Result = expected<T, Error>;

// The failure arm of a Result: `return base::fail("bad thing");`.
inline unexpected<Error> fail(std::string text) {
  return unexpected<Error>(Error(std::move(text)));
}
inline unexpected<Error> fail(Error e) { return unexpected<Error>(std::move(e)); }

}  // namespace base
