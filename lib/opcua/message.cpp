/*
 * Reads the leading NodeId of a message body and returns its numeric id, rejecting a non-zero
 * namespace or a non-numeric id.
 */
#include "lib/opcua/message.h"

namespace opcua {

base::Result<uint32_t> messageTypeId(std::string_view body) {
  Reader r(body);
  NodeId id;
  decode(r, id);
  if (!r.ok()) return base::fail(r.error());
  if (id.namespaceIndex != 0 || id.type != IdType::Numeric) {
    return base::fail("opcua: decoding: message type is not a numeric node id");
  }
  return id.numeric;
}

}  // namespace opcua
