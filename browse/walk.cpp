#include "browse/walk.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/node_id.h"

namespace browse {
namespace {

using opcua::BrowseResult;
using opcua::NodeClass;
using opcua::NodeId;

constexpr uint32_t kHierarchicalReferences = 33;
constexpr uint32_t kHasSubtype = 45;
// NodeClassMask bits (the NodeClass values).
constexpr uint32_t kObjectsAndVariables = 1 | 2;
constexpr uint32_t kDataTypes = 64;
// ResultMask bits: NodeClass, BrowseName, DisplayName, TypeDefinition.
constexpr uint32_t kResultMask = 4 | 8 | 16 | 32;
constexpr uint32_t kLastBase = 29;  // Enumeration
// Supertype steps followed from a data type towards namespace 0.
constexpr int kMaxSupertypeSteps = 16;
// Server.ServerDiagnostics.SessionsDiagnosticsSummary: the nodes below it come and go with the
// sessions (this one's among them), so a list that names them would soon name nodes that are
// gone. The walk does not go below it.
constexpr uint32_t kSessionsDiagnosticsSummary = 3706;
// Variables whose attributes are read in one go (in requests within the server's limits).
constexpr size_t kVariablesPerSlice = 10000;
// The nodes kept in all, per Variable that -max-nodes allows.
constexpr size_t kNodesPerVariable = 10;

opcua::BrowseDescription description(const NodeId& id, opcua::BrowseDirection direction,
                                     uint32_t referenceType, uint32_t nodeClassMask) {
  opcua::BrowseDescription d;
  d.nodeId = id;
  d.browseDirection = direction;
  d.referenceTypeId = NodeId::makeNumeric(0, referenceType);
  d.includeSubtypes = true;
  d.nodeClassMask = nodeClassMask;
  d.resultMask = kResultMask;
  return d;
}

// The types met, each once, by node id.
class Types {
 public:
  explicit Types(std::vector<TypeInfo>& list) : list_(list) {}

  uint32_t intern(const NodeId& id) {
    auto [it, added] = index_.try_emplace(opcua::nodeIdText(id), list_.size());
    if (added) {
      TypeInfo t;
      t.id = id;
      if (id.namespaceIndex == 0 && id.type == opcua::IdType::Numeric && id.numeric >= 1 &&
          id.numeric <= kLastBase) {
        t.base = id.numeric;
      }
      list_.push_back(std::move(t));
    }
    return it->second;
  }

 private:
  std::vector<TypeInfo>& list_;
  std::unordered_map<std::string, uint32_t, base::TextHash, std::equal_to<>> index_;
};

// A reference found at one level, to a node not seen before it.
struct Candidate {
  uint32_t from;  // position of the browsed node in the level's frontier
  Node node;
  std::string key;  // the target's node id text
};

bool pathOrder(const Candidate& a, const Candidate& b) {
  return std::tie(a.from, a.node.browseName.name.value, a.node.browseName.namespaceIndex, a.key) <
         std::tie(b.from, b.node.browseName.name.value, b.node.browseName.namespaceIndex, b.key);
}

// The first Bad status among a variable's three attribute values, or Bad_TypeMismatch for a
// value that is missing or of another type.
template <class T>
const T* attributeValue(const opcua::DataValue& v, uint32_t& status) {
  if (status != 0) return nullptr;
  if (v.status.isBad()) {
    status = v.status.code;
    return nullptr;
  }
  const T* value = v.hasValue() ? std::get_if<T>(&v.value.value) : nullptr;
  if (!value) status = opcua::status::BadTypeMismatch;
  return value;
}

class Walk {
 public:
  Walk(opcua::Browser& browser, const WalkOptions& options,
       const std::function<void(std::string_view)>& progress)
      : browser_(browser), options_(options), progress_(progress), types_(out_.types) {
    budget_ = options.maxVariables > SIZE_MAX / kNodesPerVariable
                  ? SIZE_MAX
                  : options.maxVariables * kNodesPerVariable;
  }

  base::Result<WalkResult> run() {
    if (auto r = levels(); !r) return base::fail(r.error());
    if (auto r = attributes(); !r) return base::fail(r.error());
    if (auto r = supertypes(); !r) return base::fail(r.error());
    if (auto r = typeNames(); !r) return base::fail(r.error());
    out_.requests = browser_.requests();
    return std::move(out_);
  }

 private:
  base::Result<void> levels() {
    std::unordered_set<std::string> seen{opcua::nodeIdText(options_.root)};
    std::vector<uint32_t> frontier = {kNone};  // the root
    for (int64_t depth = 1; depth <= options_.depth && !frontier.empty(); ++depth) {
      std::vector<opcua::BrowseDescription> nodes;
      nodes.reserve(frontier.size());
      for (uint32_t f : frontier) {
        nodes.push_back(description(f == kNone ? options_.root : out_.nodes[f].id,
                                    opcua::BrowseDirection::Forward, kHierarchicalReferences,
                                    kObjectsAndVariables));
      }
      std::vector<Candidate> found;
      bool full = false;
      uint32_t rootStatus = 0;
      auto sink = [&](size_t at, BrowseResult& part) {
        if (part.statusCode.isBad()) {
          (frontier[at] == kNone ? rootStatus : out_.nodes[frontier[at]].browseStatus) =
              part.statusCode.code;
          return true;
        }
        for (opcua::ReferenceDescription& ref : part.references) {
          if (ref.nodeClass != NodeClass::Object && ref.nodeClass != NodeClass::Variable) continue;
          if (ref.nodeId.serverIndex != 0 || !ref.nodeId.namespaceUri.isNull()) {
            ++out_.unfollowed;
            continue;
          }
          std::string key = opcua::nodeIdText(ref.nodeId.nodeId);
          if (seen.count(key) != 0) continue;
          if (out_.nodes.size() + found.size() >= budget_) {
            full = true;
            return false;
          }
          found.push_back(Candidate{static_cast<uint32_t>(at), makeNode(ref), std::move(key)});
        }
        return true;
      };
      if (auto r = browser_.browse(nodes, sink); !r) return r;
      if (rootStatus != 0) {
        return base::fail(
            opcua::statusError(rootStatus)
                .wrap("the root " + opcua::nodeIdText(options_.root) + " cannot be browsed"));
      }
      // A node referenced from several nodes of the level keeps the first of them in path order.
      std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.key, a.from) < std::tie(b.key, b.from);
      });
      found.erase(
          std::unique(found.begin(), found.end(),
                      [](const Candidate& a, const Candidate& b) { return a.key == b.key; }),
          found.end());
      std::sort(found.begin(), found.end(), pathOrder);
      std::vector<uint32_t> next;
      for (Candidate& c : found) {
        if (c.node.nodeClass == NodeClass::Variable) {
          if (out_.variables == options_.maxVariables) {
            out_.stopped = base::format("stopped at %zu variables (-max-nodes)", out_.variables);
            break;
          }
          ++out_.variables;
        }
        seen.insert(std::move(c.key));
        c.node.parent = frontier[c.from];
        c.node.depth = static_cast<uint32_t>(depth);
        if (c.node.id != NodeId::makeNumeric(0, kSessionsDiagnosticsSummary)) {
          next.push_back(static_cast<uint32_t>(out_.nodes.size()));
        }
        out_.nodes.push_back(std::move(c.node));
      }
      if (full && out_.stopped.empty()) {
        out_.stopped = base::format("stopped at %zu nodes in all", out_.nodes.size());
      }
      progress_(base::format("Level %lld: browsed %zu nodes, found %zu nodes, %zu variables in all",
                             static_cast<long long>(depth), frontier.size(), next.size(),
                             out_.variables));
      if (!out_.stopped.empty()) break;
      frontier = std::move(next);
    }
    return {};
  }

  // The node a reference leads to (its place in the tree is set once the level is sorted).
  Node makeNode(opcua::ReferenceDescription& ref) {
    Node n;
    n.id = std::move(ref.nodeId.nodeId);
    n.browseName = std::move(ref.browseName);
    n.displayName = ref.displayName.text.value.empty() ? n.browseName.name.value
                                                       : std::move(ref.displayName.text.value);
    n.nodeClass = ref.nodeClass;
    const opcua::ExpandedNodeId& type = ref.typeDefinition;
    if (options_.typeDefinitionNames && !type.nodeId.isNull() && type.serverIndex == 0 &&
        type.namespaceUri.isNull()) {
      n.typeDefinition = types_.intern(type.nodeId);
    }
    return n;
  }

  // Reads the attributes of the variables, a slice at a time so that only one slice's values
  // are held.
  base::Result<void> attributes() {
    std::vector<uint32_t> variables;
    for (uint32_t i = 0; i < out_.nodes.size(); ++i) {
      if (out_.nodes[i].nodeClass == NodeClass::Variable) variables.push_back(i);
    }
    constexpr uint32_t kAttributes[] = {opcua::attribute::DataType, opcua::attribute::ValueRank,
                                        opcua::attribute::UserAccessLevel};
    for (size_t first = 0; first < variables.size(); first += kVariablesPerSlice) {
      std::span<const uint32_t> slice(variables.data() + first,
                                      std::min(kVariablesPerSlice, variables.size() - first));
      std::vector<opcua::ReadValueId> items;
      items.reserve(3 * slice.size());
      for (uint32_t i : slice) {
        for (uint32_t a : kAttributes) {
          opcua::ReadValueId item;
          item.nodeId = out_.nodes[i].id;
          item.attributeId = a;
          items.push_back(std::move(item));
        }
      }
      auto values = browser_.read(items);
      if (!values) return base::fail(values.error());
      for (size_t k = 0; k < slice.size(); ++k) {
        Node& n = out_.nodes[slice[k]];
        const opcua::DataValue* v = values->data() + 3 * k;
        auto type = attributeValue<std::shared_ptr<const NodeId>>(v[0], n.attributeStatus);
        auto rank = attributeValue<int32_t>(v[1], n.attributeStatus);
        auto access = attributeValue<uint8_t>(v[2], n.attributeStatus);
        if (n.attributeStatus != 0) continue;
        n.dataType = types_.intern(**type);
        n.valueRank = *rank;
        n.userAccessLevel = *access;
      }
    }
    return {};
  }

  // Finds the base of every data type: up its HasSubtype references, one Browse per step for
  // all the types still open, to a type of namespace 0 from 1 to 29.
  base::Result<void> supertypes() {
    std::vector<uint32_t> super;  // per type: its supertype, kNone where none is known
    std::vector<uint32_t> open;
    for (const Node& n : out_.nodes) {
      if (n.dataType != kNone) open.push_back(n.dataType);
    }
    std::vector<bool> asked;
    for (int step = 0; step < kMaxSupertypeSteps; ++step) {
      // Types of one step often share their supertype: each is asked for once.
      std::sort(open.begin(), open.end());
      open.erase(std::unique(open.begin(), open.end()), open.end());
      std::erase_if(open, [&](uint32_t t) {
        return out_.types[t].base != 0 || (t < asked.size() && asked[t]);
      });
      if (open.empty()) break;
      std::vector<opcua::BrowseDescription> nodes;
      for (uint32_t t : open) {
        nodes.push_back(description(out_.types[t].id, opcua::BrowseDirection::Inverse, kHasSubtype,
                                    kDataTypes));
      }
      std::vector<uint32_t> next;
      auto sink = [&](size_t at, BrowseResult& part) {
        if (part.statusCode.isGood() && !part.references.empty()) {
          const opcua::ExpandedNodeId& target = part.references.front().nodeId;
          if (target.serverIndex == 0 && target.namespaceUri.isNull()) {
            uint32_t s = types_.intern(target.nodeId);
            super.resize(out_.types.size(), kNone);
            super[open[at]] = s;
            next.push_back(s);
          }
        }
        return true;
      };
      if (auto r = browser_.browse(nodes, sink); !r) return r;
      asked.resize(out_.types.size(), false);
      for (uint32_t t : open) asked[t] = true;
      open = std::move(next);
    }
    super.resize(out_.types.size(), kNone);
    for (TypeInfo& t : out_.types) {
      uint32_t at = static_cast<uint32_t>(&t - out_.types.data());
      for (int step = 0; t.base == 0 && at != kNone && step <= kMaxSupertypeSteps; ++step) {
        t.base = out_.types[at].base;
        at = super[at];
      }
    }
    return {};
  }

  base::Result<void> typeNames() {
    std::vector<opcua::ReadValueId> items;
    for (const TypeInfo& t : out_.types) {
      opcua::ReadValueId item;
      item.nodeId = t.id;
      item.attributeId = opcua::attribute::BrowseName;
      items.push_back(std::move(item));
    }
    auto values = browser_.read(items);
    if (!values) return base::fail(values.error());
    for (size_t i = 0; i < items.size(); ++i) {
      const opcua::DataValue& v = (*values)[i];
      auto name = std::get_if<std::shared_ptr<const opcua::QualifiedName>>(&v.value.value);
      if (v.hasValue() && v.status.isGood() && name) out_.types[i].name = (*name)->name.value;
    }
    return {};
  }

  opcua::Browser& browser_;
  const WalkOptions& options_;
  const std::function<void(std::string_view)>& progress_;
  WalkResult out_;
  Types types_;
  size_t budget_;
};

}  // namespace

base::Result<WalkResult> walk(opcua::Browser& browser, const WalkOptions& options,
                              const std::function<void(std::string_view)>& progress) {
  return Walk(browser, options, progress).run();
}

bool numericBase(uint32_t base) { return (base >= 1 && base <= 11) || (base >= 26 && base <= 29); }

}  // namespace browse
