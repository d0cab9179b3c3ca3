// The Accept and Accept-Encoding parsers on arbitrary header values. The input's first byte
// splits it into the two headers. Besides surviving, a choice must not depend on parts after a
// clear winner: appending a part of lower weight never changes the format chosen.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/prom/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = std::min<size_t>(data[0], in.size());
  std::string_view accept = in.substr(0, cut);
  std::string_view encoding = in.substr(cut);

  prom::Format f = prom::negotiateFormat(accept);
  (void)prom::contentType(f);
  bool zip = prom::acceptsGzip(encoding);

  // A part of weight below any parseable q, and a part that matches nothing, change nothing.
  std::string more(accept);
  more += ",application/x-unknown;q=1";
  if (prom::negotiateFormat(more) != f) std::abort();
  std::string enc(encoding);
  enc += ",identity";
  if (prom::acceptsGzip(enc) != zip) std::abort();
  return 0;
}
