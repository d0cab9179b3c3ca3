// A server double for the walk tests: an address space of Objects and Variables that answers
// Browse, BrowseNext and Read over a ScriptedSession as a server does, with the limits a test
// gives it (operation limits it states and enforces, references per Browse answer, continuation
// points per session), and counts what it was asked. Answers come from the session's thread;
// read the counts after join().
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/opcua/browse.h"
#include "lib/opcua/message.h"
#include "lib/opcua/node_id.h"
#include "tests/lib/opcua/client_fake_session.h"

namespace browse::testing {

using opcua::NodeClass;
using opcua::NodeId;

// One node of the fake address space: children answer a forward Browse in this order, supertype
// answers an inverse one, and the Variable fields are read back only by Read.
struct FakeNode {
  NodeId id;
  std::string name;
  NodeClass nodeClass = NodeClass::Object;
  std::vector<NodeId> children;  // forward hierarchical references, in the order answered
  // Variables.
  NodeId dataType = NodeId::makeNumeric(0, 11);  // Double
  // -1 is the value rank of a scalar; the walk test sets 1 for a variable that is not one.
  int32_t valueRank = -1;
  // A variable left at 1 is listed by the walk; the tests set 0 or 2 to get a variable reported as
  // not readable.
  uint8_t userAccessLevel = 1;
  // Copied into each reference that targets this node.
  NodeId typeDefinition;
  // Data types: the supertype (HasSubtype, inverse).
  NodeId supertype;
};

class FakeAddressSpace {
 public:
  // Stated and enforced (Bad_TooManyOperations above them); 0: none.
  uint32_t maxNodesPerBrowse = 0;
  uint32_t maxNodesPerRead = 0;
  // Enforced only, not stated.
  uint32_t hiddenMaxNodesPerBrowse = 0;
  uint32_t hiddenMaxNodesPerRead = 0;
  // References per node in one answer at most (0: as the client asks).
  uint32_t referencesPerAnswer = 0;
  // Continuation points a session may hold (0: any number).
  size_t maxContinuationPoints = 0;
  bool reverseOrder = false;  // answer the references last to first

  // Counts.
  std::map<uint32_t, size_t> requests;  // by binary encoding id of the request
  // Most nodes in one accepted Browse or Read; a refused request is counted in requests but not
  // here.
  size_t largestBrowse = 0, largestRead = 0;
  // Continuation points freed by a BrowseNext that asks for release; points the fake does not hold
  // are not counted.
  size_t released = 0;

  // Stores the node under its id text, so adding an id again replaces the node and its children;
  // the returned reference stays valid while more nodes are added, as std::map does not move its
  // elements.
  FakeNode& add(NodeId id, std::string name, NodeClass nodeClass = NodeClass::Object,
                NodeId supertype = {}) {
    FakeNode n;
    n.id = std::move(id);
    n.name = std::move(name);
    n.nodeClass = nodeClass;
    n.supertype = std::move(supertype);
    std::string key = opcua::nodeIdText(n.id);
    return nodes_[key] = std::move(n);
  }
  // A child of parent (made before) with a string id in namespace 1.
  FakeNode& child(const NodeId& parent, const std::string& id, const std::string& name,
                  NodeClass nodeClass = NodeClass::Object) {
    // node() uses map::at, so a parent that was not added first throws std::out_of_range; the
    // reference is recorded before the child itself is added.
    node(parent).children.push_back(NodeId::makeString(1, id));
    return add(NodeId::makeString(1, id), name, nodeClass);
  }
  FakeNode& node(const NodeId& id) { return nodes_.at(opcua::nodeIdText(id)); }
  // Points given out and neither followed nor released; the tests expect 0 once a walk or browse
  // is over.
  size_t heldContinuationPoints() const { return held_.size(); }

  // Every request is counted, even one the fake cannot serve; any other service gets a
  // ServiceFault with BadServiceUnsupported.
  std::string answer(const opcua::testing::Request& r) {
    uint32_t type = r.typeId();
    ++requests[type];
    switch (type) {
      case opcua::BrowseRequest::kBinaryEncodingId:
        return browse(r);
      case opcua::BrowseNextRequest::kBinaryEncodingId:
        return browseNext(r);
      case opcua::ReadRequest::kBinaryEncodingId:
        return read(r);
    }
    return fault(r, opcua::status::BadServiceUnsupported);
  }

  // Static so that a test's own handler can refuse a request the same way, with the code it
  // chooses.
  static std::string fault(const opcua::testing::Request& r, uint32_t code) {
    opcua::ServiceFault f;
    f.responseHeader.serviceResult.code = code;
    return opcua::testing::reply(r.requestId, f);
  }

 private:
  // A target that is not in the map still gets a forward reference, but with default names, node
  // class and type definition.
  opcua::ReferenceDescription reference(const NodeId& target) {
    opcua::ReferenceDescription d;
    d.referenceTypeId = NodeId::makeNumeric(0, 35);  // Organizes
    d.isForward = true;
    d.nodeId.nodeId = target;
    auto it = nodes_.find(opcua::nodeIdText(target));
    if (it != nodes_.end()) {
      d.browseName.namespaceIndex = 1;
      d.browseName.name = it->second.name;
      d.displayName.text = it->second.name;
      d.nodeClass = it->second.nodeClass;
      d.typeDefinition.nodeId = it->second.typeDefinition;
    }
    return d;
  }

  // The first `limit` references of refs into the result; the rest behind a continuation point.
  void fill(opcua::BrowseResult& result, std::vector<opcua::ReferenceDescription> refs,
            uint32_t limit) {
    // A limit of 0 means no limit, and references that fit are all answered with no continuation
    // point.
    if (limit == 0 || refs.size() <= limit) {
      result.references = std::move(refs);
      return;
    }
    // At the session's quota the result carries only BadNoContinuationPoints, with no references
    // at all.
    if (maxContinuationPoints != 0 && held_.size() >= maxContinuationPoints) {
      result.statusCode.code = opcua::status::BadNoContinuationPoints;
      return;
    }
    // Example: 8 references with limit 2 answer references 0 and 1 here and keep 2 to 7 behind a
    // new point, which BrowseNext then answers two at a time.
    result.references.assign(refs.begin(), refs.begin() + limit);
    // Points are numbered from 1 and never reused within one fake, so a used or released point's
    // text stays unknown.
    std::string cp = "cp" + std::to_string(nextPoint_++);
    held_[cp] =
        Held{std::vector<opcua::ReferenceDescription>(refs.begin() + limit, refs.end()), limit};
    result.continuationPoint = cp;
  }

  std::string browse(const opcua::testing::Request& r) {
    auto req = opcua::decodeMessage<opcua::BrowseRequest>(r.body);
    if (!req) return fault(r, opcua::status::BadDecodingError);
    size_t n = req->nodesToBrowse.size();
    // The stated limit wins over the hidden one; 0 for both means no limit.
    uint32_t cap = maxNodesPerBrowse ? maxNodesPerBrowse : hiddenMaxNodesPerBrowse;
    // An oversized request fails as a whole with a ServiceFault rather than per node.
    if (cap != 0 && n > cap) return fault(r, opcua::status::BadTooManyOperations);
    largestBrowse = std::max(largestBrowse, n);
    // With referencesPerAnswer 2: a client asking 0 (no limit) gets 2, asking 5 gets min(5, 2) =
    // 2, asking 1 gets 1.
    uint32_t limit = req->requestedMaxReferencesPerNode;
    if (referencesPerAnswer != 0)
      limit = limit ? std::min(limit, referencesPerAnswer) : referencesPerAnswer;
    opcua::BrowseResponse resp;
    for (const opcua::BrowseDescription& d : req->nodesToBrowse) {
      opcua::BrowseResult result;
      auto it = nodes_.find(opcua::nodeIdText(d.nodeId));
      if (it == nodes_.end()) {
        result.statusCode.code = opcua::status::BadNodeIdUnknown;
      } else if (d.browseDirection == opcua::BrowseDirection::Inverse) {
        if (!it->second.supertype.isNull())
          result.references.push_back(reference(it->second.supertype));
      } else {
        std::vector<opcua::ReferenceDescription> refs;
        for (const NodeId& c : it->second.children) refs.push_back(reference(c));
        // Reversed before paging, so the first answer holds the last children.
        if (reverseOrder) std::reverse(refs.begin(), refs.end());
        fill(result, std::move(refs), limit);
      }
      resp.results.push_back(std::move(result));
    }
    return opcua::testing::reply(r.requestId, resp);
  }

  std::string browseNext(const opcua::testing::Request& r) {
    auto req = opcua::decodeMessage<opcua::BrowseNextRequest>(r.body);
    if (!req) return fault(r, opcua::status::BadDecodingError);
    opcua::BrowseNextResponse resp;
    for (const opcua::ByteString& cp : req->continuationPoints) {
      opcua::BrowseResult result;
      auto it = held_.find(cp.value);
      if (it == held_.end()) {
        // A point already followed or released is unknown too, because each is erased when it is
        // used.
        result.statusCode.code = opcua::status::BadContinuationPointInvalid;
      } else if (req->releaseContinuationPoints) {
        held_.erase(it);
        ++released;
      } else {
        // The used point is erased before fill() may hand out a new one for the rest, so a quota
        // of one point still lets a node be followed to its end.
        Held h = std::move(it->second);
        held_.erase(it);
        fill(result, std::move(h.rest), h.limit);
      }
      resp.results.push_back(std::move(result));
    }
    return opcua::testing::reply(r.requestId, resp);
  }

  std::string read(const opcua::testing::Request& r) {
    auto req = opcua::decodeMessage<opcua::ReadRequest>(r.body);
    if (!req) return fault(r, opcua::status::BadDecodingError);
    uint32_t cap = maxNodesPerRead ? maxNodesPerRead : hiddenMaxNodesPerRead;
    if (cap != 0 && req->nodesToRead.size() > cap) {
      return fault(r, opcua::status::BadTooManyOperations);
    }
    largestRead = std::max(largestRead, req->nodesToRead.size());
    opcua::ReadResponse resp;
    for (const opcua::ReadValueId& item : req->nodesToRead) {
      opcua::DataValue v;
      v.mask = 0x01;
      std::string key = opcua::nodeIdText(item.nodeId);
      auto it = nodes_.find(key);
      // These two ids always answer the stated limits, whatever attribute is asked and whether or
      // not such a node was added; 0 means none is stated.
      if (key == "i=11710" || key == "i=11705") {
        v.value = opcua::Variant::make(key == "i=11710" ? maxNodesPerBrowse : maxNodesPerRead);
      } else if (it == nodes_.end()) {
        v.mask = 0x02;
        v.status.code = opcua::status::BadNodeIdUnknown;
      } else if (item.attributeId == opcua::attribute::DataType) {
        v.value = opcua::Variant::make(std::make_shared<const NodeId>(it->second.dataType));
      } else if (item.attributeId == opcua::attribute::ValueRank) {
        v.value = opcua::Variant::make(it->second.valueRank);
      } else if (item.attributeId == opcua::attribute::UserAccessLevel) {
        v.value = opcua::Variant::make(it->second.userAccessLevel);
      } else if (item.attributeId == opcua::attribute::BrowseName) {
        opcua::QualifiedName q;
        q.name = it->second.name;
        v.value = opcua::Variant::make(std::make_shared<const opcua::QualifiedName>(q));
      } else {
        v.mask = 0x02;
        v.status.code = opcua::status::BadAttributeIdInvalid;
      }
      resp.results.push_back(std::move(v));
    }
    return opcua::testing::reply(r.requestId, resp);
  }

  // What a continuation point still owes: the remaining references and the page size they are
  // answered in.
  struct Held {
    std::vector<opcua::ReferenceDescription> rest;
    uint32_t limit;
  };
  // Keyed by node id text, so ids compare as their text does.
  std::map<std::string, FakeNode> nodes_;
  std::map<std::string, Held> held_;
  size_t nextPoint_ = 1;
};

}  // namespace browse::testing
