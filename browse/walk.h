// The walk of gantrel-browse: the Objects and Variables below a root, level by level over the
// forward hierarchical references, each node once whatever loops the references make, and the
// attributes that decide whether gantrel can publish a variable. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/opcua/browse.h"

namespace browse {

inline constexpr uint32_t kNone = UINT32_MAX;

struct WalkOptions {
  opcua::NodeId root = opcua::NodeId::makeNumeric(0, 85);  // the Objects folder
  int64_t depth = 10;                                      // levels below the root, at least 1
  size_t maxVariables = 100000;                            // at least 1
  // Read the names of the nodes' type definitions too (for label names).
  bool typeDefinitionNames = false;
};

// A data type or type definition met on the way.
struct TypeInfo {
  opcua::NodeId id;
  std::string name;  // its browse name; empty where the server did not say
  // For a data type: the type of namespace 0 with an id from 1 (Boolean) to 29 (Enumeration)
  // that it is or derives from; 0 where none was found.
  uint32_t base = 0;
};

// A node found. Its path is the one through its parent: of the shortest paths to it, the first
// in path order.
struct Node {
  uint32_t parent = kNone;  // position in WalkResult::nodes; kNone below the root
  uint32_t depth = 1;       // 1 for the root's children
  opcua::NodeId id;
  opcua::QualifiedName browseName;
  std::string displayName;  // its text; the browse name where the server gives none
  opcua::NodeClass nodeClass = opcua::NodeClass::Object;
  uint32_t typeDefinition = kNone;  // position in WalkResult::types
  uint32_t browseStatus = 0;        // the status of a node the server refused to browse

  // Variables only.
  uint32_t dataType = kNone;  // position in WalkResult::types
  int32_t valueRank = 0;
  uint8_t userAccessLevel = 0;
  uint32_t attributeStatus = 0;  // the first Bad status of reading the attributes above
};

struct WalkResult {
  // Level by level; within a level in path order (by parent, then browse name, then node id).
  std::vector<Node> nodes;
  std::vector<TypeInfo> types;
  size_t variables = 0;
  // Why the walk ended before it had seen every node within the depth ("" when it had).
  std::string stopped;
  size_t unfollowed = 0;  // references to nodes named by a namespace URI or on another server
  uint64_t requests = 0;  // Browse, BrowseNext and Read requests
};

// Walks the nodes below options.root down to options.depth levels and reads the DataType,
// ValueRank and UserAccessLevel of every Variable, the supertypes of data types up to those of
// namespace 0 and the names of the types. Stops at options.maxVariables Variables (the first
// in level and path order), and at ten times as many nodes in all. Fails when the root cannot
// be browsed or a request fails. `progress` receives a line after each level.
base::Result<WalkResult> walk(opcua::Browser& browser, const WalkOptions& options,
                              const std::function<void(std::string_view)>& progress);

// Whether a variable of this data type base (TypeInfo::base) holds a number gantrel publishes:
// Boolean, the integer and floating-point types, Number, Integer, UInteger and enumerations.
bool numericBase(uint32_t base);

}  // namespace browse
