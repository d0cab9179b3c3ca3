// Service messages: a body on the secure channel is the binary encoding id of the structure
// (a NodeId) followed by the structure. encodeMessage builds one from a generated type;
// decodeMessage reads one, turning a ServiceFault into an error that carries its status code.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/log.h"
#include "lib/opcua/codec.h"
#include "lib/opcua/generated/types.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/status.h"

namespace opcua {

template <class T>
void encodeMessage(Writer& w, const T& message) {
  encode(w, NodeId::makeNumeric(0, T::kBinaryEncodingId));
  encode(w, message);
}

template <class T>
std::string encodeMessage(const T& message) {
  Writer w;
  encodeMessage(w, message);
  return w.take();
}

// The binary encoding id at the start of a message body.
base::Result<uint32_t> messageTypeId(std::string_view body);

// Decodes a message body that must hold a T, using it up exactly. A ServiceFault gives the
// error statusError(serviceResult); another type gives
// "opcua: unexpected response: got type <id>, want <name>".
template <class T>
base::Result<T> decodeMessage(std::string_view body) {
  Reader r(body);
  NodeId id;
  decode(r, id);
  if (!r.ok()) return base::fail(r.error());
  bool known = id.namespaceIndex == 0 && id.type == IdType::Numeric;
  if (known && id.numeric == ServiceFault::kBinaryEncodingId &&
      T::kBinaryEncodingId != ServiceFault::kBinaryEncodingId) {
    ServiceFault fault;
    decode(r, fault);
    if (!r.ok()) return base::fail(r.error());
    return base::fail(statusError(fault.responseHeader.serviceResult.code));
  }
  if (!known || id.numeric != T::kBinaryEncodingId) {
    return base::fail(base::format("opcua: unexpected response: got type %s, want %s",
                                   nodeIdText(id).c_str(), T::kName));
  }
  T value{};
  decode(r, value);
  if (r.ok() && r.remaining() != 0) {
    r.fail(base::format("decoding: %zu bytes left over after %s", r.remaining(), T::kName));
  }
  if (!r.ok()) return base::fail(r.error());
  return value;
}

}  // namespace opcua
