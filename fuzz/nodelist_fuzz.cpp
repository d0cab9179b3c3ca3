// Node list documents: composing, decoding into entries and into generic values must end in a
// list or an error, within the document limits, for any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/yaml/decode.h"
#include "lib/yaml/document.h"
#include "src/node_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  gantrel::NodeListResult r = gantrel::decodeNodeList(bytes);
  for (const gantrel::NodeConfig& c : r.nodes) (void)c.ExtractBit.toString();

  auto doc = yaml::parse(bytes);
  // A document that does not compose yields no entries.
  if (!doc && !r.nodes.empty()) std::abort();
  // Only aliases reach the walk limit.
  if (!doc && doc.error().text().find("excessive aliasing") != std::string::npos &&
      bytes.find('*') == std::string_view::npos) {
    std::abort();
  }
  if (doc && doc->root() != nullptr) {
    yaml::Problems problems;
    (void)yaml::decode(*doc->root(), problems).toString();
  }
  return 0;
}
