// A secret (a password) held in memory only as long as it is needed: its bytes are overwritten
// when it is cleared or destroyed, a move hands the one buffer over, and a copy is a second
// buffer that wipes itself in turn. It has no text form, so that it cannot reach a log line by
// accident. Like a std::string, one Secret is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // size zero bytes, to be filled through data().
  explicit Secret(size_t size) : bytes_(size) {}
  Secret(const Secret& other) : Secret(other.view()) {}
  Secret(Secret&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  // By value: the bytes held before are wiped with the argument.
  Secret& operator=(Secret other) noexcept {
    bytes_.swap(other.bytes_);
    return *this;
  }
  ~Secret() { clear(); }

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  char* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Overwrites the bytes and empties the secret.
  void clear();

 private:
  std::vector<char> bytes_;  // never grows, so no copy is left behind in freed memory
};

}  // namespace base
