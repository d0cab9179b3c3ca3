#include "lib/base/secret.h"

#include <string.h>

namespace base {

void Secret::clear() {
  // explicit_bzero, unlike memset, is not left out because the memory is freed right after.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

}  // namespace base
