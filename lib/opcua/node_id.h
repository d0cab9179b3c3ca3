// Node id texts: parsing the text that names a node in the node list ("ns=2;s=Temperature",
// "i=85", "ns=1;g=...", "ns=1;b=<base64>") and making the canonical text of a node id
// ("i=85", "ns=2;s=Temperature", "ns=1;g=<GUID>", "ns=1;o=<base64>"). Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/opcua/types.h"

namespace opcua {

// Parses a node id text. Errors read "opcua: <reason>: <the whole text>".
base::Result<NodeId> parseNodeId(std::string_view text);

// The canonical text of a node id.
std::string nodeIdText(const NodeId& id);

// A GUID as 32 upper-case hexadecimal digits grouped 8-4-4-4-12.
std::string guidText(const Guid& g);

}  // namespace opcua
