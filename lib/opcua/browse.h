// Walking a server's address space over the client's session: the view services Browse and
// BrowseNext (OPC UA Part 4, 5.8) and the Read of node attributes, in requests within the
// server's operation limits. A Browser is used by one thread at a time; the client it sends on
// may serve other threads meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "lib/base/error.h"
#include "lib/opcua/client.h"

namespace opcua {

// What the server states of its operation limits (0: none stated, or unreadable):
// OperationLimits.MaxNodesPerBrowse (i=11710) and MaxNodesPerRead (i=11705).
struct OperationLimits {
  uint32_t maxNodesPerBrowse = 0;
  uint32_t maxNodesPerRead = 0;
};
OperationLimits operationLimits(Client& client);

class Browser {
 public:
  // The most nodes a request carries even when the server states no lower limit, so that no
  // request or answer grows with the address space.
  static constexpr uint32_t kMaxNodesPerBrowse = 1000;
  static constexpr uint32_t kMaxNodesPerRead = 10000;
  // The references one Browse asks for in all, shared among its nodes (at least one each): an
  // answer stays within a few megabytes however wide the nodes are; BrowseNext brings the rest.
  static constexpr uint32_t kReferencesPerRequest = 100000;

  Browser(Client& client, OperationLimits limits);

  // Takes the references of one node (its position in the nodes browsed) as they arrive: a
  // node's references may come in several parts, in order; a part with a Bad status is the
  // server's refusal of that node (no parts follow for it). Returns false to stop browsing.
  using Sink = std::function<bool(size_t node, BrowseResult& part)>;

  // Browses every node, in requests of at most the server's MaxNodesPerBrowse nodes, and hands
  // each result to the sink. Continuation points are followed with BrowseNext until each node is
  // complete; those still held when the sink stops or a request fails are released. A node the
  // server refuses for want of a free continuation point is browsed again once every other node
  // of the round is complete. A request refused as too many operations or too large is split in
  // halves, down to single nodes. Fails when a request fails, an answer's result count differs
  // from its request's, a continuation point comes without references, or a round finds no
  // continuation point free for any of its nodes.
  base::Result<void> browse(std::span<const BrowseDescription> nodes, const Sink& sink);

  // Reads the attributes, in requests of at most the server's MaxNodesPerRead, splitting a
  // request refused as too many operations or too large as browse() does: one DataValue per
  // item, in order.
  base::Result<std::vector<DataValue>> read(std::span<const ReadValueId> items);

  // The Browse, BrowseNext and Read requests sent so far.
  uint64_t requests() const { return requests_; }

 private:
  struct Held {
    size_t node;
    ByteString continuationPoint;
  };
  // BrowseNext for every held continuation point until its node is complete. False when the
  // sink stopped.
  base::Result<bool> follow(std::vector<Held> held, const Sink& sink);
  // Releases continuation points, as far as the session still allows.
  void release(std::span<const Held> held);

  Client& client_;
  uint32_t perBrowse_;
  uint32_t perRead_;
  uint64_t requests_ = 0;
};

}  // namespace opcua
