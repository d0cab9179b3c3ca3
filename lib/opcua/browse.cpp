/*
 * Sends Browse, BrowseNext and Read requests through the Browser in batches of at most perBrowse_
 * and perRead_ operations. Each starts at the smaller of the server's stated limit and the class's
 * own cap, and shrinks for good when the server refuses a batch as too large. browse() walks node
 * positions in batches and hands each result to the sink. It passes the continuation points it
 * gathers to follow(), which repeats BrowseNext until no node has more. Whenever the sink stops or
 * an answer cannot be used, release() sends BrowseNext with release set for every point still
 * held. requests_ counts every request sent, releases included.
 */
#include "lib/opcua/browse.h"

#include <algorithm>
#include <optional>

#include "lib/opcua/debug.h"

namespace opcua {
namespace {

constexpr uint32_t kMaxNodesPerBrowseNode = 11710;  // ServerCapabilities.OperationLimits
constexpr uint32_t kMaxNodesPerReadNode = 11705;

// After a request of n operations that the server refused as too many operations or too large:
// halves the operations per request and says to try again. False when the failure stands.
bool halve(const base::Error& e, size_t n, uint32_t& perRequest, const char* what) {
  // A single operation cannot be split further, and other errors are not about size, so both end
  // the retry. Example: a refused batch of 7 sets perRequest to 3, the caller retries from the
  // same position, and later batches stay at 3.
  if (n <= 1 ||
      (e.code() != status::BadTooManyOperations && e.code() != status::BadRequestTooLarge &&
       e.code() != status::BadResponseTooLarge)) {
    return false;
  }
  perRequest = static_cast<uint32_t>(n / 2);
  debugf("%s: %s for %zu operations, going on with %u per request", what, e.text().c_str(), n,
         perRequest);
  return true;
}

uint32_t perRequest(uint32_t stated, uint32_t own) {
  // 0 means no stated limit, so the Browser's own cap applies; otherwise the lower of the two
  // wins, e.g. a stated 50 against a cap of 1000 gives 50.
  return stated == 0 ? own : std::min(stated, own);
}

}  // namespace

OperationLimits operationLimits(Client& client) {
  const uint32_t nodes[] = {kMaxNodesPerBrowseNode, kMaxNodesPerReadNode};
  // values[0] and values[1] follow the order of nodes above: the browse limit first, then the read
  // limit.
  std::vector<uint32_t> values = readLimits(client, nodes);
  return OperationLimits{values[0], values[1]};
}

Browser::Browser(Client& client, OperationLimits limits)
    : client_(client),
      perBrowse_(perRequest(limits.maxNodesPerBrowse, kMaxNodesPerBrowse)),
      perRead_(perRequest(limits.maxNodesPerRead, kMaxNodesPerRead)) {}

base::Result<void> Browser::browse(std::span<const BrowseDescription> nodes, const Sink& sink) {
  // pending holds positions into nodes rather than copies, so the sink gets each node's original
  // index even when it is browsed again in a later round.
  std::vector<size_t> pending(nodes.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  while (!pending.empty()) {
    // Nodes refused for want of a free continuation point, for the next round.
    std::vector<size_t> again;
    size_t pos = 0;
    while (pos < pending.size()) {
      size_t n = std::min<size_t>(perBrowse_, pending.size() - pos);
      BrowseRequest req;
      // The reference budget is shared among the batch's nodes with at least one each: 1000 nodes
      // ask for 100 each, 3 nodes for 33333 each.
      req.requestedMaxReferencesPerNode =
          std::max<uint32_t>(1, kReferencesPerRequest / static_cast<uint32_t>(n));
      req.nodesToBrowse.reserve(n);
      for (size_t i = 0; i < n; ++i) req.nodesToBrowse.push_back(nodes[pending[pos + i]]);
      ++requests_;
      auto resp = client_.call<BrowseResponse>(std::move(req));
      if (!resp) {
        // continue resends from the same pos with the halved batch; nothing from the refused
        // request reached the sink or again.
        if (halve(resp.error(), n, perBrowse_, "browse")) continue;
        return base::fail(resp.error());
      }
      std::vector<Held> held;
      // With a mismatched count, results cannot be paired with nodes, so none reach the sink.
      // Points the server granted are still released, with node 0 as a placeholder because
      // release() reads only the points.
      if (resp->results.size() != n) {
        for (BrowseResult& r : resp->results) {
          if (r.statusCode.isGood() && !r.continuationPoint.empty()) {
            held.push_back(Held{0, std::move(r.continuationPoint)});
          }
        }
        release(held);
        return base::fail("opcua: browse response length mismatch");
      }
      bool stopped = false;
      for (size_t i = 0; i < n; ++i) {
        size_t node = pending[pos + i];
        BrowseResult& r = resp->results[i];
        // The node gets no sink call now and is retried in the next round, after this round's
        // points have been followed to their end.
        if (r.statusCode.code == status::BadNoContinuationPoints) {
          again.push_back(node);
          continue;
        }
        // Once the sink stops, later results in the batch are not passed on, but their
        // continuation points are still gathered so they can be released.
        if (!stopped) stopped = !sink(node, r);
        if (r.statusCode.isGood() && !r.continuationPoint.empty()) {
          held.push_back(Held{node, std::move(r.continuationPoint)});
        }
      }
      if (stopped) {
        release(held);
        return {};
      }
      // This batch's continuation points are followed to the end before the next Browse, so the
      // server has them free again before it is asked for more.
      auto followed = follow(std::move(held), sink);
      if (!followed) return base::fail(followed.error());
      // false means the sink stopped inside follow(), which has already released what it still
      // held.
      if (!*followed) return {};
      pos += n;
    }
    // A round in which every node was refused made no progress, and repeating it would loop for
    // ever. If any node got through, its points have since been used up, so the refused ones get
    // another round.
    if (again.size() == pending.size()) {
      return base::fail(statusError(status::BadNoContinuationPoints)
                            .wrap("opcua: the server has no continuation point for any node"));
    }
    pending = std::move(again);
  }
  return {};
}

base::Result<bool> Browser::follow(std::vector<Held> held, const Sink& sink) {
  size_t pos = 0;  // held[pos..] are still to follow
  while (pos < held.size()) {
    size_t n = std::min<size_t>(perBrowse_, held.size() - pos);
    BrowseNextRequest req;
    // false keeps each point alive on the server. Each call returns the next part of a node and,
    // when more remains, a new point.
    req.releaseContinuationPoints = false;
    req.continuationPoints.reserve(n);
    for (size_t i = 0; i < n; ++i)
      req.continuationPoints.push_back(held[pos + i].continuationPoint);
    ++requests_;
    auto resp = client_.call<BrowseNextResponse>(std::move(req));
    if (!resp) {
      // Points before pos were used up by earlier BrowseNext calls, so only held[pos..] can still
      // be held by the server.
      release(std::span(held).subspan(pos));
      return base::fail(resp.error());
    }
    if (resp->results.size() != n) {
      // Which of them the server still holds is unknown: the old ones and any new ones go back.
      for (BrowseResult& r : resp->results) {
        if (!r.continuationPoint.empty()) held.push_back(Held{0, std::move(r.continuationPoint)});
      }
      release(std::span(held).subspan(pos));
      return base::fail("opcua: browse next response length mismatch");
    }
    std::vector<Held> next;
    bool stopped = false;
    std::optional<base::Error> failure;
    for (size_t i = 0; i < n; ++i) {
      size_t node = held[pos + i].node;
      BrowseResult& r = resp->results[i];
      bool more = r.statusCode.isGood() && !r.continuationPoint.empty();
      // A Good part with a new point but no references makes no progress. The first such case is
      // kept as the failure, and from then on the sink gets no more parts.
      if (more && r.references.empty() && !failure) {
        failure = base::Error("opcua: the server returned a continuation point without references");
      }
      if (!stopped && !failure) stopped = !sink(node, r);
      // New points go to the end of held, so the outer loop runs until every node's chain of parts
      // ends.
      if (more) next.push_back(Held{node, std::move(r.continuationPoint)});
    }
    pos += n;
    held.insert(held.end(), std::make_move_iterator(next.begin()),
                std::make_move_iterator(next.end()));
    if (stopped || failure) {
      // held[pos..] is now exactly the points not yet followed, including the ones just received.
      release(std::span(held).subspan(pos));
      if (failure) return base::fail(*failure);
      return false;
    }
  }
  return true;
}

void Browser::release(std::span<const Held> held) {
  // Stops once the client reports it is not connected, since no release can then reach the
  // session. A failed release is only logged, so the remaining batches are still tried.
  for (size_t pos = 0; pos < held.size() && client_.connected();) {
    size_t n = std::min<size_t>(perBrowse_, held.size() - pos);
    BrowseNextRequest req;
    req.releaseContinuationPoints = true;
    for (size_t i = 0; i < n; ++i)
      req.continuationPoints.push_back(held[pos + i].continuationPoint);
    ++requests_;
    if (auto r = client_.call<BrowseNextResponse>(std::move(req)); !r) {
      debugf("browse: releasing %zu continuation points failed: %s", n, r.error().text().c_str());
    }
    pos += n;
  }
}

base::Result<std::vector<DataValue>> Browser::read(std::span<const ReadValueId> items) {
  std::vector<DataValue> out;
  out.reserve(items.size());
  size_t pos = 0;
  while (pos < items.size()) {
    size_t n = std::min<size_t>(perRead_, items.size() - pos);
    ReadRequest req;
    req.timestampsToReturn = TimestampsToReturn::Neither;
    req.nodesToRead.assign(items.begin() + static_cast<ptrdiff_t>(pos),
                           items.begin() + static_cast<ptrdiff_t>(pos + n));
    ++requests_;
    auto resp = client_.call<ReadResponse>(std::move(req));
    if (!resp) {
      // Resends from the same pos with the halved perRead_; out keeps the values already read.
      if (halve(resp.error(), n, perRead_, "read")) continue;
      return base::fail(resp.error());
    }
    // A count mismatch fails the whole read and drops what was read so far, since the values could
    // no longer be matched to items.
    if (resp->results.size() != n) return base::fail("opcua: read response length mismatch");
    for (DataValue& v : resp->results) out.push_back(std::move(v));
    pos += n;
  }
  return out;
}

}  // namespace opcua
