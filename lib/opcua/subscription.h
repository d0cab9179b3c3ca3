// The subscription services over the client's session: the subscriptions that hold the monitored
// items (several when the server caps the items of one), and the publish loop that serves them
// all and hands on their data changes.
//
// Threads: subscribe() starts one publish loop for the session, on a thread of its own. It keeps
// k Publish requests outstanding (k = the number of subscriptions, one fewer each time the server
// refuses one as too many, at least 1) and handles the answers in the order they arrive on the
// connection, which is the server's order, so each subscription's data changes reach the sink in
// the order the server sent them. The sink runs on the loop's thread. When it has no room for an
// answer's data changes, the loop holds them, and with them its next Publish requests, until it
// has: the server keeps what changes meanwhile, and at most k answers wait on the connection. The
// loop watches the run context handed to subscribe() and ends with close(), a loss (ended()) or
// the monitor's destruction. The counts, lastAnswer(), ended() and endCause() may be read from any
// thread at any time; handled() is for the sink's consumer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
// be non-zero (else Bad_SubscriptionIdInvalid). Where the interval the server revised to makes
// its keep-alives too rare to keep the session (keepsSession), ModifySubscription asks for the
// keep-alive count chosen from the revised interval; a refusal of it leaves the subscription as it
// was (the publish loop then keeps the session with a light request of its own).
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

// Whether the subscription's keep-alives, as the server revised them, bring a new Publish request
// to the server at least every third of the session time-out (a Publish request the server holds
// does not keep the session; the answer to it and the next request do).
bool keepsSession(const SubscriptionInfo& sub, base::Duration sessionTimeout);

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

// One DeleteSubscriptions for all of them.
base::Result<void> deleteSubscriptions(Client& client, std::vector<uint32_t> subscriptionIds);

// The keep-alive period as the server revised it: keep-alive count times publishing interval.
base::Duration keepAlivePeriod(const SubscriptionInfo& sub);

// How long the server may hold one Publish request (its timeout hint): the keep-alive period, at
// least the request time-out, at most 4294967295 ms.
base::Duration publishTimeout(const SubscriptionInfo& sub, base::Duration requestTimeout);

// How long the server may leave every Publish request unanswered before its subscriptions count
// as lost: three keep-alive periods (it owes a response at least once a period) plus the request
// time-out, and never less than one Publish request may take with a margin for the way back.
base::Duration silenceLimit(const SubscriptionInfo& sub, base::Duration requestTimeout);

// How long without any answer until the values served stop counting as current: two keep-alive
// periods, and never less than one Publish request may take with a margin for the way back.
base::Duration quietLimit(const SubscriptionInfo& sub, base::Duration requestTimeout);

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

class SubscriptionMonitor {
 public:
  // Takes the data changes of one response (moving from them) once it has room for them,
  // waiting until `until` at the latest or a stop request; false, leaving them as they were, when
  // it has no room by then.
  using Sink = std::function<bool(DataChanges& changes, std::chrono::steady_clock::time_point until,
                                  std::stop_token stop)>;

  SubscriptionMonitor(Client& client, Sink sink);
  ~SubscriptionMonitor();
  SubscriptionMonitor(const SubscriptionMonitor&) = delete;
  SubscriptionMonitor& operator=(const SubscriptionMonitor&) = delete;

  // Creates the subscription, parses every node id text in order (the first that fails ends
  // the step with its parse error), creates the monitored items (not for an empty list) with
  // handles 101, 102, ... recorded first, in calls within the server's limits, then starts the
  // publish loop. Items go into further subscriptions with the same parameters where the
  // server's stated per-subscription limit or its Bad_TooManyMonitoredItems says the current one
  // is full. On failure report() says where it got to.
  base::Result<void> subscribe(std::stop_token ctx, base::Duration interval,
                               const std::vector<std::string_view>& nodeIds);

  // The subscriptions, in the order created; fixed once subscribe() has returned.
  const std::vector<SubscriptionInfo>& subscriptions() const { return subs_; }
  const SubscribeReport& report() const { return report_; }

  // Data changes of the i-th subscription that arrived; of those, the ones the sink's consumer
  // has handled (handled()); and the difference, which the loop holds, or the sink took and
  // nobody has handled yet. Final once close() has returned.
  uint64_t received(size_t i) const { return counts_[i].received.load(); }
  uint64_t delivered(size_t i) const { return counts_[i].delivered.load(); }
  uint64_t dropped(size_t i) const { return received(i) - delivered(i); }
  // Called by the consumer of the sink's entries once it has handed these on.
  void handled(const DataChanges& changes);

  // Fires when the publish loop has ended for good: a failure other than the tolerated ones
  // (the connection is closed or reset, the session is gone...), a server silent for
  // silenceLimit(), Bad_NoSubscription answered for that long, or a subscription the server
  // ended or transferred away (a StatusChangeNotification other than plain Good); not on a stop
  // request. No data change arrives after that. endCause() then says why.
  std::stop_token ended() const { return ended_.get_token(); }
  base::Error endCause() const;
  // When the server last answered a Publish request (at subscribe() before the first answer;
  // now while the loop holds answers and asks nothing, and when it asks again), and how long a
  // quiet spell may last before the values served stop counting as current (the longest
  // quietLimit() of the subscriptions).
  std::chrono::steady_clock::time_point lastAnswer() const;
  base::Duration quietLimit() const { return quietLimit_; }
  // The client handles of the monitored items, in node list order, as subscribe() gave them out;
  // fixed from then on.
  ItemHandles items() const { return items_; }
  // What a notification with an unknown client handle stands for.
  static base::Error unknownHandle(uint32_t clientHandle);

  // Stops the publish loop and waits for it to end.
  void close();
  // Cancels the subscriptions on the server (one DeleteSubscriptions).
  base::Result<void> cancel();

  // The loop's handling of one Publish response that the server answered with a Good service
  // result (public for tests, which drive it without the loop): the data changes of one of the
  // monitor's subscriptions go to the sink as one entry, after those the loop holds, or are held
  // when it has no room for them now; its notification message is to be acknowledged with the
  // next request, and a status change other than plain Good ends the monitor. A Bad result for an
  // acknowledgement changes nothing of that (it is traced).
  void handle(const PublishResponse& response,
              std::span<const SubscriptionAcknowledgement> acknowledged = {});

 private:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> delivered{0};
  };

  base::Result<void> createItems(base::Duration interval, std::vector<MonitorItem> items);
  base::Result<void> addSubscription(base::Duration interval);
  std::optional<size_t> indexOf(uint32_t subscriptionId) const;
  void end(base::Error cause);

  // The steps of the publish loop, all on its thread.
  void runPublish(std::stop_token stop);
  // Hands the entries the loop holds to the sink in order, waiting for room until `until` at the
  // latest.
  void deliver(Clock::time_point until, std::stop_token stop);
  // Sends Publish requests until k are outstanding, each carrying the acknowledgements due.
  bool sendPublishes();
  // Sends a Read of the server's state when no request has gone out for a third of the session
  // time-out, so that the session outlives keep-alives too rare to keep it.
  bool keepSession();
  // Handles the answer to one request; false when the loop must end.
  bool handleReply(Replies::Reply reply);
  // A Publish answered with a Bad service result: false when it ends the loop.
  bool handleRefusal(uint32_t code);
  // Whether the server has been silent, or answered Bad_NoSubscription, for too long: then the
  // loop ends.
  bool tooQuiet();
  // When the loop must look at the clock again if no answer comes.
  std::chrono::steady_clock::time_point nextWake() const;

  Client& client_;
  Sink sink_;

  // Written by subscribe() before the loop starts, read-only afterwards.
  std::vector<SubscriptionInfo> subs_;
  std::deque<Counts> counts_;  // one per subscription
  SubscribeReport report_;
  ItemHandles items_;
  std::atomic<uint32_t> nextHandle_{100};
  base::Duration silenceLimit_{};
  base::Duration quietLimit_{};
  base::Duration publishTimeout_{};
  base::Duration keepSessionEvery_{};
  base::Duration pause_{};  // before asking again after a tolerated refusal

  // The publish loop's own state.
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  size_t wanted_ = 0;  // k
  // Publish requests outstanding: request id -> the acknowledgements it carried.
  std::map<uint32_t, std::vector<SubscriptionAcknowledgement>> publishing_;
  std::optional<uint32_t> reading_;                // the keep-session Read outstanding
  std::vector<SubscriptionAcknowledgement> acks_;  // due with the next Publish request
  Clock::time_point lastSent_;
  Clock::time_point resendAt_;  // no Publish request before then
  std::optional<Clock::time_point> noSubscriptionSince_;
  std::deque<DataChanges> held_;        // answered, not yet taken by the sink: no Publish request
  std::atomic<int64_t> lastAnswer_{0};  // steady clock, ns
  std::atomic<bool> holding_{false};    // held_ is not empty

  std::stop_source ended_;
  mutable std::mutex endMutex_;
  base::Error endCause_;  // guarded by endMutex_

  std::stop_token ctx_;
  std::jthread publishLoop_;
};

}  // namespace opcua
