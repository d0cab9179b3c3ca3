// The subscription services over the client's session: the subscriptions that hold the monitored
// items (several when the server caps the items of one), the publish cycle that serves them all
// and the subscription monitor that hands on the data changes.
//
// Threads: subscribe() starts the monitor task and one publish task per subscription (fewer when
// the server refuses that many outstanding Publish requests); all watch the run context handed to
// subscribe() and end when the monitor is destroyed. The publish tasks hand the items of each
// Publish response to the monitor task; the monitor task hands the data changes of each response
// to the sink as one entry, and the sink must not wait (a full queue refuses the entry).
// delivered() and dropped() may be read from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/opcua/client.h"

namespace opcua {

// The data changes of one Publish response for one of the monitor's subscriptions, in order: the
// DataChangeNotifications of the decoded response, shared with it rather than copied. A
// notification's client handle leads to its monitored item through itemIndex(), whichever
// subscription holds the item.
struct DataChanges {
  uint32_t subscriptionId = 0;  // the subscription the response was for
  std::vector<std::shared_ptr<const DataChangeNotification>> notifications;
  size_t count = 0;  // the MonitoredItemNotifications of all of them
};

// The subscription as the server revised it.
struct SubscriptionInfo {
  uint32_t id = 0;
  uint32_t revisedPublishingIntervalMs = 0;  // whole milliseconds, fraction cut off
  uint32_t revisedLifetimeCount = 0;
  uint32_t revisedMaxKeepAliveCount = 0;
};

// CreateSubscription with the given publishing interval and the client's defaults. The id must
// be non-zero and new to the client (else Bad_SubscriptionIdInvalid); the client then knows it.
base::Result<SubscriptionInfo> createSubscription(Client& client, base::Duration interval);

// How long a subscription outlives its last Publish request on the server: after a crash the
// server deletes it within this time (some servers only start counting once the session has
// timed out), while the Publish requests of a running client keep it.
inline constexpr base::Duration kSubscriptionLifetime = std::chrono::seconds(15);

// The lifetime count to ask for: kSubscriptionLifetime in publishing intervals, and at least the
// three keep-alive periods OPC UA asks for.
uint32_t lifetimeCount(base::Duration interval, uint32_t keepAliveCount);

// The keep-alive count to ask for: a keep-alive at most every 5 s and within a quarter of the
// session time-out, so that a quiet subscription still sends a request often enough to keep
// the session, the connection and anything idle-timing on the way alive. At least 1.
uint32_t keepAliveCount(base::Duration interval, base::Duration sessionTimeout);

// One item to monitor: its client handle and node id.
struct MonitorItem {
  uint32_t clientHandle = 0;
  NodeId nodeId;
};

// The client handles of monitored items given out in a row, as SubscriptionMonitor::subscribe()
// does: item i has the handle first + i.
struct ItemHandles {
  uint32_t first = 0;
  size_t count = 0;
  size_t size() const { return count; }
};

// The position of the item with this client handle; none for any other handle.
inline std::optional<size_t> itemIndex(ItemHandles items, uint32_t clientHandle) {
  size_t i = clientHandle - items.first;  // wraps for a handle below the first
  if (i < items.count) return i;
  return std::nullopt;
}

// One CreateMonitoredItems call for the Value attribute of every item, reporting, timestamps
// Both: the status of each item, in order. Fails when the call fails, its service result is not
// Good or the result count differs from the item count.
base::Result<std::vector<uint32_t>> createMonitoredItemResults(Client& client,
                                                               uint32_t subscriptionId,
                                                               std::span<const MonitorItem> items);

// The most items a CreateMonitoredItems call may carry even when the server states no limit, so
// that no single request or response grows with the node list.
inline constexpr uint32_t kMaxMonitoredItemsPerCall = 2000;

// What the server states of its monitored item limits (0: none stated, or unreadable), read in
// one Read of ServerCapabilities: OperationLimits.MaxMonitoredItemsPerCall (i=11714) and
// MaxMonitoredItemsPerSubscription (i=24104, OPC UA 1.05).
struct ItemLimits {
  uint32_t perCall = 0;
  uint32_t perSubscription = 0;
};
ItemLimits monitoredItemLimits(Client& client);

// Forgets the subscriptions, then one DeleteSubscriptions for all of them.
base::Result<void> deleteSubscriptions(Client& client, std::vector<uint32_t> subscriptionIds);

// How long one Publish may take: keep-alive count times publishing interval, at least the
// request time-out, at most 4294967295 ms.
base::Duration publishTimeout(const SubscriptionInfo& sub, base::Duration requestTimeout);

// How long the server may leave every Publish request unanswered before its subscriptions count
// as lost: three keep-alive periods (it owes a response at least once a period) plus the request
// time-out.
base::Duration silenceLimit(const SubscriptionInfo& sub, base::Duration requestTimeout);

// Where a failed subscribe() got to, for the log: the items created and the subscriptions that
// hold them, and what the server refused.
struct SubscribeReport {
  size_t monitored = 0;
  size_t subscriptions = 0;
  // Set when the server refused items or a further subscription (not for a failed first
  // subscription, a node id that does not parse, a lost connection or a request time-out):
  // "monitored items" or "a further subscription".
  std::string refusal;
  // The items the server refused (position in the node list, status), in the order refused.
  std::vector<std::pair<size_t, uint32_t>> refused;
};

// What the publish task hands to the monitor task: a notification of a subscription, or an
// error.
struct PublishItem {
  uint32_t subscriptionId = 0;
  std::optional<base::Error> error;
  ExtensionObject notification;
};

// The items one successful Publish response yields, in order: nothing for an unknown
// subscription; only an error when an acknowledgement result is not Good; else one item per
// notification, an unknown or missing one as an error.
std::vector<PublishItem> dispatchPublishResponse(Client& client, const PublishResponse& resp);

class SubscriptionMonitor {
 public:
  // Pushes the data changes of one response without waiting; false when they could not be
  // taken.
  using Sink = std::function<bool(DataChanges&&)>;

  SubscriptionMonitor(Client& client, Sink sink);
  ~SubscriptionMonitor();
  SubscriptionMonitor(const SubscriptionMonitor&) = delete;
  SubscriptionMonitor& operator=(const SubscriptionMonitor&) = delete;

  // Creates the subscription, parses every node id text in order (the first that fails ends
  // the step with its parse error), creates the monitored items (not for an empty list) with
  // handles 101, 102, ... recorded first, in calls within the server's limits, then starts the
  // monitor task and the publish tasks. Items go into further subscriptions with the same
  // parameters where the server's stated per-subscription limit or its Bad_TooManyMonitoredItems
  // says the current one is full. On failure report() says where it got to.
  base::Result<void> subscribe(std::stop_token ctx, base::Duration interval,
                               const std::vector<std::string>& nodeIds);

  // The subscriptions, in the order created; fixed once subscribe() has returned.
  const std::vector<SubscriptionInfo>& subscriptions() const { return subs_; }
  const SubscribeReport& report() const { return report_; }
  // Data changes handed to the sink, and those it refused: of the i-th subscription, and of all.
  uint64_t delivered(size_t i) const { return counts_[i].delivered.load(); }
  uint64_t dropped(size_t i) const { return counts_[i].dropped.load(); }
  uint64_t delivered() const;
  uint64_t dropped() const;

  // Fires when the publish cycle has ended for good: a failure other than the tolerated ones
  // (the connection is closed or reset, the session is gone...), a server silent for
  // silenceLimit(), Bad_NoSubscription answered for that long, or a subscription the server
  // ended (a StatusChangeNotification with a Bad status); not on a stop request. No data change
  // arrives after that. endCause() then says why.
  std::stop_token ended() const { return ended_.get_token(); }
  base::Error endCause() const;
  // The client handles of the monitored items, in node list order, as subscribe() gave them out;
  // fixed from then on.
  ItemHandles items() const { return items_; }
  // What a notification with an unknown client handle stands for.
  static base::Error unknownHandle(uint32_t clientHandle);

  // Closes the monitor's subscriptions: the monitor task ends.
  void close();
  // Cancels the subscriptions on the client and the server (one DeleteSubscriptions).
  base::Result<void> cancel();

  // The monitor's handling of the items of one Publish response (what the monitor task runs
  // for each response): their data changes of one of the monitor's subscriptions go to the
  // sink as one entry.
  void handle(std::span<const PublishItem> items);

 private:
  struct Counts {
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> dropped{0};
  };
  // The acknowledgements the publish tasks share: each is sent once, by one Publish request.
  class Acks {
   public:
    // The acknowledgements for the next request; they are in flight until settled.
    std::vector<SubscriptionAcknowledgement> take();
    // The request that carried `sent` has been answered (or has failed).
    void settle(const std::vector<SubscriptionAcknowledgement>& sent);
    // A response of the subscription: the sequence numbers still to acknowledge are its
    // available ones that no request in flight carries.
    void available(uint32_t subscriptionId, const std::vector<uint32_t>& sequenceNumbers);
    // The request that carried `sent` got no response: they are sent again.
    void retry(const std::vector<SubscriptionAcknowledgement>& sent);

   private:
    std::mutex mutex_;
    std::vector<SubscriptionAcknowledgement> pending_, inFlight_;
  };

  base::Result<void> createItems(base::Duration interval, std::vector<MonitorItem> items);
  base::Result<void> addSubscription(base::Duration interval);
  std::optional<size_t> indexOf(uint32_t subscriptionId) const;
  void runPublish(std::stop_token stop);
  void runMonitor(std::stop_token stop);
  // Hands the items of one response over. A data response of a subscription whose previous
  // sequence number has not been handed over yet waits a moment for it (another publish task
  // may hold it), so that a later value does not come before an earlier one.
  bool handOver(std::vector<PublishItem> items, std::stop_token stop, uint32_t sequenceNumber = 0);
  void end(base::Error cause);

  Client& client_;
  Sink sink_;

  // Written by subscribe() before the tasks start, read-only afterwards.
  std::vector<SubscriptionInfo> subs_;
  std::deque<Counts> counts_;  // one per subscription
  SubscribeReport report_;
  ItemHandles items_;
  std::atomic<uint32_t> nextHandle_{100};

  // The publish cycle's shared state.
  Acks acks_;
  std::atomic<size_t> publishing_{0};            // publish tasks still running
  std::atomic<int64_t> lastHeard_{0};            // steady clock, ns: the last Publish response
  std::atomic<int64_t> noSubscriptionSince_{0};  // steady clock, ns; 0: not answered so

  // The hand-over from the publish tasks to the monitor task, one entry per response.
  std::mutex queueMutex_;
  std::condition_variable_any queueCv_;
  std::deque<std::vector<PublishItem>> queue_;
  std::vector<uint32_t> lastSequence_;  // per subscription: the last data response handed over
  bool closed_ = false;

  std::stop_source ended_;
  mutable std::mutex endMutex_;
  base::Error endCause_;  // guarded by endMutex_

  std::stop_token ctx_;
  std::jthread monitorTask_;
  std::vector<std::jthread> publishTasks_;
};

}  // namespace opcua
