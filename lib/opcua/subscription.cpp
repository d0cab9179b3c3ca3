#include "lib/opcua/subscription.h"

#include <algorithm>
#include <chrono>

#include "lib/base/log.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/node_id.h"

namespace opcua {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kMaxKeepAlivePeriod = std::chrono::seconds(5);
constexpr uint32_t kDefaultMaxNotificationsPerPublish = 10000;
constexpr uint32_t kQueueSize = 10;
constexpr uint32_t kMaxMonitoredItemsPerCallNode = 11714;  // ServerCapabilities.OperationLimits
constexpr uint32_t kMaxMonitoredItemsPerSubscriptionNode = 24104;  // ServerCapabilities
constexpr uint32_t kServerStateNode = 2259;                        // Server_ServerStatus_State
// What an answer may take on its way back beyond the time the server may hold the request.
constexpr auto kAnswerMargin = milliseconds(250);

// Publish failures after which the loop asks again.
bool tolerated(uint32_t code) {
  return code == status::BadSequenceNumberUnknown || code == status::BadTimeout ||
         code == status::BadNoSubscription;
}

// A stop source that fires when either of two tokens asks to stop.
struct AnyStop {
  std::stop_source source;
  std::stop_callback<std::function<void()>> a, b;
  AnyStop(std::stop_token x, std::stop_token y)
      : a(x, [this] { source.request_stop(); }), b(y, [this] { source.request_stop(); }) {}
  std::stop_token token() const { return source.get_token(); }
};

// Whole milliseconds as a Duration, held at about 35 years so that a few of them still add up
// within a Duration's range.
base::Duration saturatedMs(uint64_t ms) { return milliseconds(std::min<uint64_t>(ms, 1ull << 40)); }

// A length of time in whole seconds, as the log gives it ("35s").
std::string seconds(base::Duration d) {
  return base::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

// The subscription's revised values from a CreateSubscription or ModifySubscription response.
void revise(SubscriptionInfo& sub, double intervalMs, uint32_t lifetimeCount,
            uint32_t keepAliveCount) {
  sub.revisedPublishingIntervalMs =
      intervalMs >= 0 && intervalMs < 4294967296.0 ? static_cast<uint32_t>(intervalMs) : 0;
  sub.revisedLifetimeCount = lifetimeCount;
  sub.revisedMaxKeepAliveCount = keepAliveCount;
}

// Asks for the keep-alive count chosen from the revised interval, where that makes keep-alives
// come often enough to keep the session. A refusal leaves the subscription as it was.
void modifyKeepAlive(Client& client, SubscriptionInfo& sub, double intervalMs) {
  uint32_t count =
      keepAliveCount(milliseconds(sub.revisedPublishingIntervalMs), client.sessionTimeout());
  if (count == sub.revisedMaxKeepAliveCount) return;  // no count does better
  ModifySubscriptionRequest req;
  req.subscriptionId = sub.id;
  req.requestedPublishingInterval = intervalMs;
  req.requestedMaxKeepAliveCount = count;
  req.requestedLifetimeCount =
      lifetimeCount(milliseconds(sub.revisedPublishingIntervalMs), req.requestedMaxKeepAliveCount);
  req.maxNotificationsPerPublish = kDefaultMaxNotificationsPerPublish;
  req.priority = 0;
  auto resp = client.call<ModifySubscriptionResponse>(std::move(req));
  if (!resp) {
    debugf("sub %u: keep-alive count %u refused: %s", sub.id, count, resp.error().text().c_str());
    return;
  }
  revise(sub, resp->revisedPublishingInterval, resp->revisedLifetimeCount,
         resp->revisedMaxKeepAliveCount);
  debugf("sub %u: modified, publishing interval %ums, lifetime count %u, keep-alive count %u",
         sub.id, sub.revisedPublishingIntervalMs, sub.revisedLifetimeCount,
         sub.revisedMaxKeepAliveCount);
}

}  // namespace

base::Result<SubscriptionInfo> createSubscription(Client& client, base::Duration interval) {
  CreateSubscriptionRequest req;
  req.requestedPublishingInterval =
      static_cast<double>(std::chrono::duration_cast<milliseconds>(interval).count());
  req.requestedMaxKeepAliveCount = keepAliveCount(interval, client.sessionTimeout());
  req.requestedLifetimeCount = lifetimeCount(interval, req.requestedMaxKeepAliveCount);
  req.maxNotificationsPerPublish = kDefaultMaxNotificationsPerPublish;
  req.publishingEnabled = true;
  req.priority = 0;
  auto resp = client.call<CreateSubscriptionResponse>(std::move(req));
  if (!resp) return base::fail(resp.error());
  if (resp->subscriptionId == 0) return base::fail(statusError(status::BadSubscriptionIdInvalid));
  SubscriptionInfo sub;
  sub.id = resp->subscriptionId;
  revise(sub, resp->revisedPublishingInterval, resp->revisedLifetimeCount,
         resp->revisedMaxKeepAliveCount);
  debugf("sub %u: created, publishing interval %ums, lifetime count %u, keep-alive count %u",
         sub.id, sub.revisedPublishingIntervalMs, sub.revisedLifetimeCount,
         sub.revisedMaxKeepAliveCount);
  if (!keepsSession(sub, client.sessionTimeout())) {
    modifyKeepAlive(client, sub, resp->revisedPublishingInterval);
  }
  return sub;
}

uint32_t keepAliveCount(base::Duration interval, base::Duration sessionTimeout) {
  // In whole milliseconds, as the interval is requested.
  auto intervalMs =
      std::max<int64_t>(std::chrono::duration_cast<milliseconds>(interval).count(), 1);
  auto periodMs = std::chrono::duration_cast<milliseconds>(
                      std::min<base::Duration>(kMaxKeepAlivePeriod, sessionTimeout / 4))
                      .count();
  return static_cast<uint32_t>(std::max<int64_t>(periodMs / intervalMs, 1));
}

bool keepsSession(const SubscriptionInfo& sub, base::Duration sessionTimeout) {
  // A count of 0 promises no keep-alive at all.
  return sub.revisedMaxKeepAliveCount != 0 && keepAlivePeriod(sub) <= sessionTimeout / 3;
}

uint32_t lifetimeCount(base::Duration interval, uint32_t keepAliveCount) {
  auto intervalMs =
      std::max<int64_t>(std::chrono::duration_cast<milliseconds>(interval).count(), 1);
  int64_t lifetimeMs = std::chrono::duration_cast<milliseconds>(kSubscriptionLifetime).count();
  int64_t count = (lifetimeMs + intervalMs - 1) / intervalMs;
  // OPC UA asks for a lifetime of at least three keep-alive periods.
  return static_cast<uint32_t>(
      std::min<int64_t>(std::max<int64_t>(count, 3 * int64_t{keepAliveCount}), UINT32_MAX));
}

base::Result<std::vector<uint32_t>> createMonitoredItemResults(Client& client,
                                                               uint32_t subscriptionId,
                                                               std::span<const MonitorItem> items) {
  CreateMonitoredItemsRequest req;
  req.subscriptionId = subscriptionId;
  req.timestampsToReturn = TimestampsToReturn::Both;
  req.itemsToCreate.reserve(items.size());
  for (const MonitorItem& item : items) {
    MonitoredItemCreateRequest m;
    m.itemToMonitor.nodeId = item.nodeId;
    m.itemToMonitor.attributeId = attribute::Value;
    m.monitoringMode = MonitoringMode::Reporting;
    m.requestedParameters.clientHandle = item.clientHandle;
    m.requestedParameters.samplingInterval = 0;
    m.requestedParameters.queueSize = kQueueSize;
    m.requestedParameters.discardOldest = true;
    req.itemsToCreate.push_back(std::move(m));
  }
  auto resp = client.call<CreateMonitoredItemsResponse>(std::move(req));
  if (!resp) return base::fail(resp.error());
  if (resp->results.size() != items.size()) {
    return base::fail("opcua: monitor items response length mismatch");
  }
  std::vector<uint32_t> codes;
  codes.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    uint32_t code = resp->results[i].statusCode.code;
    codes.push_back(code);
    // The error names no node, so the trace names every refused one (but not those that only
    // found the subscription full: they go on in another).
    if (code != status::Good && code != status::BadTooManyMonitoredItems) {
      debugf("sub %u: monitored item %s refused: %s", subscriptionId,
             nodeIdText(items[i].nodeId).c_str(), statusText(code).c_str());
    }
  }
  return codes;
}

ItemLimits monitoredItemLimits(Client& client) {
  const uint32_t nodes[] = {kMaxMonitoredItemsPerCallNode, kMaxMonitoredItemsPerSubscriptionNode};
  std::vector<uint32_t> values = readLimits(client, nodes);
  return ItemLimits{values[0], values[1]};
}

base::Result<void> deleteSubscriptions(Client& client, std::vector<uint32_t> subscriptionIds) {
  DeleteSubscriptionsRequest req;
  req.subscriptionIds = std::move(subscriptionIds);
  auto resp = client.call<DeleteSubscriptionsResponse>(std::move(req));
  if (!resp) return base::fail(resp.error());
  return {};
}

base::Duration keepAlivePeriod(const SubscriptionInfo& sub) {
  return saturatedMs(uint64_t{sub.revisedMaxKeepAliveCount} * sub.revisedPublishingIntervalMs);
}

base::Duration publishTimeout(const SubscriptionInfo& sub, base::Duration requestTimeout) {
  base::Duration timeout = std::max(keepAlivePeriod(sub), requestTimeout);
  return std::min<base::Duration>(timeout, milliseconds(4294967295u));
}

base::Duration silenceLimit(const SubscriptionInfo& sub, base::Duration requestTimeout) {
  return std::max(3 * keepAlivePeriod(sub) + requestTimeout,
                  publishTimeout(sub, requestTimeout) + kAnswerMargin);
}

base::Duration quietLimit(const SubscriptionInfo& sub, base::Duration requestTimeout) {
  return std::max(2 * keepAlivePeriod(sub), publishTimeout(sub, requestTimeout) + kAnswerMargin);
}

SubscriptionMonitor::SubscriptionMonitor(Client& client, Sink sink)
    : client_(client), sink_(std::move(sink)) {}

SubscriptionMonitor::~SubscriptionMonitor() { close(); }

void SubscriptionMonitor::handled(const DataChanges& changes) {
  if (std::optional<size_t> i = indexOf(changes.subscriptionId)) {
    counts_[*i].delivered.fetch_add(changes.count);
  }
}

Clock::time_point SubscriptionMonitor::lastAnswer() const {
  // While the loop holds answers it asks nothing, and the server owes no answer.
  if (holding_.load()) return Clock::now();
  return Clock::time_point(Clock::duration(lastAnswer_.load()));
}

base::Result<void> SubscriptionMonitor::addSubscription(base::Duration interval) {
  auto sub = createSubscription(client_, interval);
  if (!sub) return base::fail(sub.error());
  if (indexOf(sub->id)) return base::fail(statusError(status::BadSubscriptionIdInvalid));
  subs_.push_back(*sub);
  counts_.emplace_back();
  report_.subscriptions = subs_.size();
  return {};
}

base::Result<void> SubscriptionMonitor::subscribe(std::stop_token ctx, base::Duration interval,
                                                  const std::vector<std::string_view>& nodeIds) {
  report_ = {};
  if (auto r = addSubscription(interval); !r) return r;
  if (!nodeIds.empty()) {
    // The node ids are needed only to create the items.
    std::vector<MonitorItem> items;
    items.reserve(nodeIds.size());
    for (std::string_view text : nodeIds) {
      auto id = parseNodeId(text);
      if (!id) return base::fail(id.error());
      items.push_back(MonitorItem{nextHandle_.fetch_add(1) + 1, std::move(*id)});
    }
    items_ = ItemHandles{items.front().clientHandle, items.size()};
    if (auto r = createItems(interval, std::move(items)); !r) return r;
  }

  // The subscriptions share their parameters, but the server may have revised each its own way:
  // the slowest decides.
  base::Duration requestTimeout = client_.config().RequestTimeout;
  uint32_t slowestMs = 0;
  for (const SubscriptionInfo& sub : subs_) {
    silenceLimit_ = std::max(silenceLimit_, silenceLimit(sub, requestTimeout));
    quietLimit_ = std::max(quietLimit_, opcua::quietLimit(sub, requestTimeout));
    publishTimeout_ = std::max(publishTimeout_, publishTimeout(sub, requestTimeout));
    slowestMs = std::max(slowestMs, sub.revisedPublishingIntervalMs);
  }
  pause_ = milliseconds(std::clamp<uint32_t>(slowestMs, 100, 1000));
  keepSessionEvery_ = client_.sessionTimeout() / 3;
  wanted_ = subs_.size();
  ctx_ = ctx;
  auto now = Clock::now();
  lastSent_ = resendAt_ = now;
  lastAnswer_.store(now.time_since_epoch().count());
  publishLoop_ = std::jthread([this](std::stop_token own) {
    AnyStop any(own, ctx_);
    runPublish(any.token());
  });
  return {};
}

// Fills the current (last) subscription and then further ones: up front within the server's
// stated limits, and where it says Bad_TooManyMonitoredItems all the same, since many servers
// state no limit. A call refused as too many operations or too large is split in halves, down to
// single items.
base::Result<void> SubscriptionMonitor::createItems(base::Duration interval,
                                                    std::vector<MonitorItem> items) {
  ItemLimits limits = monitoredItemLimits(client_);
  debugf(
      "sub %u: the server allows %u monitored items per call and %u per subscription "
      "(0: no limit stated)",
      subs_.back().id, limits.perCall, limits.perSubscription);
  size_t perCall = limits.perCall == 0 ? kMaxMonitoredItemsPerCall
                                       : std::min(limits.perCall, kMaxMonitoredItemsPerCall);
  size_t perSubscription = limits.perSubscription == 0 ? SIZE_MAX : limits.perSubscription;
  size_t inSubscription = 0;  // items the current subscription holds
  // A lost connection or an unanswered request is no refusal by the server.
  auto refuse = [&](const char* what, base::Error error) -> base::Result<void> {
    if (error.code() != 0 && error.code() != status::BadTimeout && client_.connected()) {
      report_.refusal = what;
    }
    return base::fail(std::move(error));
  };
  auto further = [&]() -> base::Result<void> {
    if (auto r = addSubscription(interval); !r) return refuse("a further subscription", r.error());
    inSubscription = 0;
    return {};
  };
  size_t pos = 0;
  while (pos < items.size()) {
    if (inSubscription >= perSubscription) {
      if (auto r = further(); !r) return r;
    }
    uint32_t subId = subs_.back().id;
    size_t n = std::min({perCall, items.size() - pos, perSubscription - inSubscription});
    std::span<const MonitorItem> call(items.data() + pos, n);
    auto codes = createMonitoredItemResults(client_, subId, call);
    if (!codes) {
      uint32_t code = codes.error().code();
      bool tooMany = code == status::BadTooManyMonitoredItems;
      if (tooMany && inSubscription > 0) {
        // Full: the server's limit is what it holds now.
        perSubscription = inSubscription;
        debugf("sub %u: %s with %zu monitored items, going on in a further subscription", subId,
               codes.error().text().c_str(), inSubscription);
        continue;
      }
      if (n > 1 &&
          (tooMany || code == status::BadTooManyOperations || code == status::BadRequestTooLarge)) {
        perCall = n / 2;
        debugf("sub %u: %s for %zu monitored items, going on with %zu per call", subId,
               codes.error().text().c_str(), n, perCall);
        continue;
      }
      return refuse("monitored items", codes.error());
    }
    // Items refused only because the subscription is full go on in the next, in their order.
    std::vector<MonitorItem> full;
    uint32_t refused = status::Good;
    for (size_t i = 0; i < n; ++i) {
      uint32_t code = (*codes)[i];
      if (code == status::Good) {
        ++inSubscription;
        ++report_.monitored;
      } else if (code == status::BadTooManyMonitoredItems) {
        full.push_back(std::move(items[pos + i]));
      } else {
        report_.refused.emplace_back(call[i].clientHandle - items_.first, code);
        if (refused == status::Good) refused = code;
      }
    }
    if (refused != status::Good) return refuse("monitored items", statusError(refused));
    pos += n;
    if (full.empty()) continue;
    if (inSubscription == 0) {
      // Not even one item fits into an empty subscription.
      for (const MonitorItem& item : full) {
        report_.refused.emplace_back(item.clientHandle - items_.first,
                                     status::BadTooManyMonitoredItems);
      }
      return refuse("monitored items", statusError(status::BadTooManyMonitoredItems));
    }
    debugf("sub %u: full with %zu monitored items, going on in a further subscription", subId,
           inSubscription);
    perSubscription = inSubscription;
    pos -= full.size();
    std::move(full.begin(), full.end(), items.begin() + static_cast<ptrdiff_t>(pos));
  }
  return {};
}

void SubscriptionMonitor::close() {
  if (publishLoop_.joinable() && publishLoop_.get_id() != std::this_thread::get_id()) {
    publishLoop_.request_stop();
    publishLoop_.join();
  }
}

base::Result<void> SubscriptionMonitor::cancel() {
  std::vector<uint32_t> ids;
  for (const SubscriptionInfo& sub : subs_) ids.push_back(sub.id);
  return deleteSubscriptions(client_, std::move(ids));
}

std::optional<size_t> SubscriptionMonitor::indexOf(uint32_t subscriptionId) const {
  for (size_t i = 0; i < subs_.size(); ++i) {
    if (subs_[i].id == subscriptionId) return i;
  }
  return std::nullopt;
}

void SubscriptionMonitor::end(base::Error cause) {
  {
    std::lock_guard lock(endMutex_);
    if (ended_.stop_requested()) return;  // the first cause stands
    endCause_ = std::move(cause);
  }
  debugf("publish cycle stopped: %s", endCause().text().c_str());
  ended_.request_stop();
}

base::Error SubscriptionMonitor::endCause() const {
  std::lock_guard lock(endMutex_);
  return endCause_;
}

base::Error SubscriptionMonitor::unknownHandle(uint32_t clientHandle) {
  return base::Error(base::format("opcua: handle %u not found", clientHandle));
}

void SubscriptionMonitor::runPublish(std::stop_token stop) {
  while (!stop.stop_requested() && !tooQuiet() && keepSession()) {
    if (!held_.empty()) {
      // No further Publish request, and no further answer taken, before the sink has room.
      deliver(nextWake(), stop);
      continue;
    }
    if (!sendPublishes()) break;
    std::optional<Replies::Reply> reply = replies_->next(nextWake(), stop);
    if (reply && !handleReply(std::move(*reply))) break;
  }
  // Whatever answers are still to come go nowhere.
  for (const auto& [requestId, acks] : publishing_) client_.forget(requestId);
  if (reading_) client_.forget(*reading_);
}

void SubscriptionMonitor::deliver(Clock::time_point until, std::stop_token stop) {
  while (!held_.empty() && sink_(held_.front(), until, stop)) held_.pop_front();
  if (held_.empty() == !holding_.load()) return;
  if (held_.empty()) {
    // Asking again: the server's silence counts from now.
    lastAnswer_.store(Clock::now().time_since_epoch().count());
    debugf("publish: the sink has room again, asking for more");
  } else {
    debugf("publish: the sink has no room, holding the next Publish requests");
  }
  holding_.store(!held_.empty());
}

bool SubscriptionMonitor::sendPublishes() {
  auto now = Clock::now();
  uint32_t hint =
      static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(publishTimeout_).count());
  while (publishing_.size() < wanted_ && now >= resendAt_) {
    PublishRequest req;
    // Each acknowledgement goes out once: servers apply them as a request arrives, even one they
    // refuse later as one too many, and keep what may have been lost for retransmission.
    req.subscriptionAcknowledgements = std::move(acks_);
    acks_.clear();
    std::vector<SubscriptionAcknowledgement> sent = req.subscriptionAcknowledgements;
    auto requestId = client_.post(std::move(req), replies_, hint);
    if (!requestId) {
      end(requestId.error());
      return false;
    }
    publishing_.emplace(*requestId, std::move(sent));
    lastSent_ = now;
  }
  return true;
}

bool SubscriptionMonitor::keepSession() {
  auto now = Clock::now();
  if (reading_ || now - lastSent_ < keepSessionEvery_) return true;
  debugf("session: no request for %s, reading the server state to keep the session",
         seconds(now - lastSent_).c_str());
  ReadRequest req;
  req.timestampsToReturn = TimestampsToReturn::Neither;
  ReadValueId state;
  state.nodeId = NodeId::makeNumeric(0, kServerStateNode);
  state.attributeId = attribute::Value;
  req.nodesToRead.push_back(std::move(state));
  auto requestId = client_.post(std::move(req), replies_);
  if (!requestId) {
    end(requestId.error());
    return false;
  }
  reading_ = *requestId;
  lastSent_ = now;
  return true;
}

Clock::time_point SubscriptionMonitor::nextWake() const {
  Clock::time_point wake = lastAnswer() + silenceLimit_;
  if (noSubscriptionSince_) wake = std::min(wake, *noSubscriptionSince_ + silenceLimit_);
  if (!reading_) wake = std::min(wake, lastSent_ + keepSessionEvery_);
  if (publishing_.size() < wanted_ && held_.empty()) wake = std::min(wake, resendAt_);
  return wake;
}

bool SubscriptionMonitor::tooQuiet() {
  auto now = Clock::now();
  if (auto silent = now - lastAnswer(); silent >= silenceLimit_) {
    end(base::Error("the server has answered no Publish request for " + seconds(silent)));
    return true;
  }
  if (noSubscriptionSince_ && now - *noSubscriptionSince_ >= silenceLimit_) {
    end(base::Error("the server has answered Bad_NoSubscription for " +
                    seconds(now - *noSubscriptionSince_)));
    return true;
  }
  return false;
}

bool SubscriptionMonitor::handleReply(Replies::Reply reply) {
  if (reply.requestId == reading_) {
    // Only the request counts; a failure shows in the Publish answers too.
    reading_.reset();
    if (!reply.result)
      debugf("session: reading the server state: %s", reply.result.error().text().c_str());
    return true;
  }
  auto it = publishing_.find(reply.requestId);
  if (it == publishing_.end()) return true;
  std::vector<SubscriptionAcknowledgement> acked = std::move(it->second);
  publishing_.erase(it);
  // No answer to go on with: the connection has ended, or the answer could not be read whole.
  if (!reply.result) {
    end(reply.result.error());
    return false;
  }
  auto response = decodeMessage<PublishResponse>(reply.result->body);
  // A ServiceFault comes as an error that carries its status code; an undecodable answer as one
  // without a code.
  uint32_t code = response ? response->responseHeader.serviceResult.code : response.error().code();
  if (code == 0 && !response) {
    end(response.error());
    return false;
  }
  lastAnswer_.store(Clock::now().time_since_epoch().count());
  if (code != status::Good) return handleRefusal(code);
  noSubscriptionSince_.reset();
  handle(*response, acked);
  return !ended_.stop_requested();
}

bool SubscriptionMonitor::handleRefusal(uint32_t code) {
  auto now = Clock::now();
  if (code == status::BadTooManyPublishRequests && wanted_ > 1) {
    // The server keeps fewer outstanding requests: the refused one is not sent again.
    --wanted_;
    debugf("publish: the server refused a Publish request as one too many, going on with %zu",
           wanted_);
    return true;
  }
  if (code != status::BadTooManyPublishRequests && !tolerated(code)) {
    end(statusError(code));
    return false;
  }
  if (code != status::BadNoSubscription) {
    noSubscriptionSince_.reset();
  } else if (!noSubscriptionSince_) {
    noSubscriptionSince_ = now;
  }
  // A server that refuses at once must not be asked again in a tight loop.
  resendAt_ = now + pause_;
  return true;
}

void SubscriptionMonitor::handle(const PublishResponse& response,
                                 std::span<const SubscriptionAcknowledgement> acknowledged) {
  uint32_t id = response.subscriptionId;
  for (size_t i = 0; i < response.results.size(); ++i) {
    if (response.results[i].isGood()) continue;
    // The results report on the acknowledgements only: the notifications stand.
    debugf("publish: acknowledgement %zu (sub %u, sequence number %u): %s", i,
           i < acknowledged.size() ? acknowledged[i].subscriptionId : 0,
           i < acknowledged.size() ? acknowledged[i].sequenceNumber : 0,
           statusText(response.results[i].code).c_str());
  }
  const NotificationMessage& message = response.notificationMessage;
  // A keep-alive carries the next sequence number without using it: nothing to acknowledge.
  if (message.notificationData.empty()) return;
  std::optional<size_t> sub = indexOf(id);
  DataChanges changes;
  changes.subscriptionId = id;
  std::optional<base::Error> lost;
  for (const ExtensionObject& e : message.notificationData) {
    if (const DataChangeNotification* dc = e.as<DataChangeNotification>()) {
      if (dc->monitoredItems.empty()) continue;
      changes.count += dc->monitoredItems.size();
      // Shares the decoded notification's ownership; nothing is copied.
      changes.notifications.emplace_back(e.decoded, dc);
    } else if (const StatusChangeNotification* change = e.as<StatusChangeNotification>()) {
      // Only a plain Good leaves the subscription with this session: a Bad one ends it, and
      // GoodSubscriptionTransferred gives it to another session.
      if ((change->status.code & 0xFFFF0000) != status::Good && !lost) {
        lost = base::Error(base::format("subscription %u ended by the server: %s", id,
                                        statusText(change->status.code).c_str()));
      }
    } else {
      debugf("sub %u: ignoring a notification of type %s", id, nodeIdText(e.typeId).c_str());
    }
  }
  if (!sub) {
    if (changes.count != 0) {
      base::logf("Dropped %zu data changes of subscription %u, which is not one of ours",
                 changes.count, id);
    }
    return;
  }
  acks_.push_back(SubscriptionAcknowledgement{id, message.sequenceNumber});
  if (changes.count != 0) {
    counts_[*sub].received.fetch_add(changes.count);
    held_.push_back(std::move(changes));
    deliver(Clock::time_point::min(), {});
  }
  if (lost) end(std::move(*lost));
}

}  // namespace opcua
