#include "lib/opcua/subscription.h"

#include <algorithm>
#include <chrono>

#include "lib/base/log.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/node_id.h"

namespace opcua {
namespace {

constexpr uint32_t kDefaultLifetimeCount = 10000;
constexpr auto kMaxKeepAlivePeriod = std::chrono::seconds(5);
constexpr uint32_t kDefaultMaxNotificationsPerPublish = 10000;
constexpr uint32_t kAttributeValue = 13;
constexpr uint32_t kQueueSize = 10;
constexpr uint32_t kMaxMonitoredItemsPerCallNode = 11714;  // ServerCapabilities.OperationLimits
constexpr size_t kHandOverCapacity = 16;

// Publish failures after which the cycle goes on.
bool tolerated(uint32_t code) {
  return code == status::BadSequenceNumberUnknown || code == status::BadTimeout ||
         code == status::BadNoSubscription;
}

// A stop source that fires when either of two tokens asks to stop.
struct EitherStop {
  std::stop_source source;
  std::stop_callback<std::function<void()>> a, b;
  EitherStop(std::stop_token x, std::stop_token y)
      : a(x, [this] { source.request_stop(); }), b(y, [this] { source.request_stop(); }) {}
  std::stop_token token() const { return source.get_token(); }
};

}  // namespace

base::Result<SubscriptionInfo> createSubscription(Client& client, base::Duration interval) {
  CreateSubscriptionRequest req;
  req.requestedPublishingInterval =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  req.requestedMaxKeepAliveCount = keepAliveCount(interval, client.sessionTimeout());
  // OPC UA asks for a lifetime of at least three keep-alive periods.
  req.requestedLifetimeCount = std::max(kDefaultLifetimeCount, 3 * req.requestedMaxKeepAliveCount);
  req.maxNotificationsPerPublish = kDefaultMaxNotificationsPerPublish;
  req.publishingEnabled = true;
  req.priority = 0;
  auto resp = client.call<CreateSubscriptionResponse>(std::move(req));
  if (!resp) return base::fail(resp.error());
  if (!client.addSubscription(resp->subscriptionId)) {
    return base::fail(statusError(status::BadSubscriptionIdInvalid));
  }
  SubscriptionInfo sub;
  sub.id = resp->subscriptionId;
  double interval_ms = resp->revisedPublishingInterval;
  sub.revisedPublishingIntervalMs =
      interval_ms >= 0 && interval_ms < 4294967296.0 ? static_cast<uint32_t>(interval_ms) : 0;
  sub.revisedLifetimeCount = resp->revisedLifetimeCount;
  sub.revisedMaxKeepAliveCount = resp->revisedMaxKeepAliveCount;
  debugf("sub %u: created, publishing interval %ums, lifetime count %u, keep-alive count %u",
         sub.id, sub.revisedPublishingIntervalMs, sub.revisedLifetimeCount,
         sub.revisedMaxKeepAliveCount);
  return sub;
}

uint32_t keepAliveCount(base::Duration interval, base::Duration sessionTimeout) {
  using std::chrono::milliseconds;
  // In whole milliseconds, as the interval is requested.
  auto intervalMs =
      std::max<int64_t>(std::chrono::duration_cast<milliseconds>(interval).count(), 1);
  auto periodMs = std::chrono::duration_cast<milliseconds>(
                      std::min<base::Duration>(kMaxKeepAlivePeriod, sessionTimeout / 4))
                      .count();
  return static_cast<uint32_t>(std::max<int64_t>(periodMs / intervalMs, 1));
}

base::Result<void> createMonitoredItems(Client& client, uint32_t subscriptionId,
                                        std::span<const MonitorItem> items) {
  CreateMonitoredItemsRequest req;
  req.subscriptionId = subscriptionId;
  req.timestampsToReturn = TimestampsToReturn::Both;
  req.itemsToCreate.reserve(items.size());
  for (const MonitorItem& item : items) {
    MonitoredItemCreateRequest m;
    m.itemToMonitor.nodeId = item.nodeId;
    m.itemToMonitor.attributeId = kAttributeValue;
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
  // The error names no node, so the trace names every refused one.
  uint32_t refused = status::Good;
  for (size_t i = 0; i < items.size(); ++i) {
    uint32_t code = resp->results[i].statusCode.code;
    if (code == status::Good) continue;
    debugf("sub %u: monitored item %s refused: %s", subscriptionId,
           nodeIdText(items[i].nodeId).c_str(), statusText(code).c_str());
    if (refused == status::Good) refused = code;
  }
  if (refused != status::Good) return base::fail(statusError(refused));
  return {};
}

uint32_t maxMonitoredItemsPerCall(Client& client) {
  ReadRequest req;
  req.timestampsToReturn = TimestampsToReturn::Neither;
  ReadValueId id;
  id.nodeId = NodeId::makeNumeric(0, kMaxMonitoredItemsPerCallNode);
  id.attributeId = kAttributeValue;
  req.nodesToRead.push_back(std::move(id));
  auto resp = client.call<ReadResponse>(std::move(req));
  if (!resp || resp->results.size() != 1) return 0;
  const DataValue& v = resp->results[0];
  const uint32_t* limit = std::get_if<uint32_t>(&v.value.value);
  if (!v.hasValue() || !v.status.isGood() || !limit) return 0;
  return *limit;
}

base::Result<void> createMonitoredItemsInCalls(Client& client, uint32_t subscriptionId,
                                               std::span<const MonitorItem> items,
                                               uint32_t maxPerCall) {
  size_t perCall =
      maxPerCall == 0 ? kMaxMonitoredItemsPerCall : std::min(maxPerCall, kMaxMonitoredItemsPerCall);
  while (!items.empty()) {
    size_t n = std::min(perCall, items.size());
    auto r = createMonitoredItems(client, subscriptionId, items.first(n));
    if (!r && n > 1 &&
        (r.error().code() == status::BadTooManyOperations ||
         r.error().code() == status::BadRequestTooLarge)) {
      perCall = n / 2;
      debugf("sub %u: %s for %zu monitored items, going on with %zu per call", subscriptionId,
             r.error().text().c_str(), n, perCall);
      continue;
    }
    if (!r) return r;
    items = items.subspan(n);
  }
  return {};
}

base::Result<void> deleteSubscription(Client& client, uint32_t subscriptionId) {
  client.forgetSubscription(subscriptionId);
  DeleteSubscriptionsRequest req;
  req.subscriptionIds = {subscriptionId};
  auto resp = client.call<DeleteSubscriptionsResponse>(std::move(req));
  if (!resp) return base::fail(resp.error());
  return {};
}

base::Duration publishTimeout(const SubscriptionInfo& sub, base::Duration requestTimeout) {
  using std::chrono::milliseconds;
  uint64_t ms = uint64_t(sub.revisedMaxKeepAliveCount) * sub.revisedPublishingIntervalMs;
  uint64_t floor = std::chrono::duration_cast<milliseconds>(requestTimeout).count();
  ms = std::min<uint64_t>(std::max(ms, floor), 4294967295u);
  return milliseconds(ms);
}

std::vector<PublishItem> dispatchPublishResponse(Client& client, const PublishResponse& resp) {
  std::vector<PublishItem> out;
  if (!client.knowsSubscription(resp.subscriptionId)) {
    debugf("sub %u: dropping publish response for an unknown subscription", resp.subscriptionId);
    return out;
  }
  for (const StatusCode& r : resp.results) {
    if (r.code != status::Good) {
      out.push_back(PublishItem{resp.subscriptionId, statusError(r.code), {}});
      return out;
    }
  }
  const std::vector<ExtensionObject>& data = resp.notificationMessage.notificationData;
  for (const ExtensionObject& e : data) {
    if (e.as<DataChangeNotification>() || e.as<EventNotificationList>() ||
        e.as<StatusChangeNotification>()) {
      out.push_back(PublishItem{resp.subscriptionId, std::nullopt, e});
    } else {
      out.push_back(
          PublishItem{resp.subscriptionId,
                      base::Error("opcua: unknown notification type " + nodeIdText(e.typeId)),
                      {}});
    }
  }
  return out;
}

SubscriptionMonitor::SubscriptionMonitor(Client& client, Sink sink)
    : client_(client), sink_(std::move(sink)) {}

SubscriptionMonitor::~SubscriptionMonitor() {
  close();
  publishTask_.request_stop();
  queueCv_.notify_all();
}

base::Result<void> SubscriptionMonitor::subscribe(std::stop_token ctx, base::Duration interval,
                                                  const std::vector<std::string>& nodeIds) {
  auto sub = createSubscription(client_, interval);
  if (!sub) return base::fail(sub.error());
  sub_ = *sub;
  std::vector<NodeId> parsed;
  parsed.reserve(nodeIds.size());
  for (const std::string& text : nodeIds) {
    auto id = parseNodeId(text);
    if (!id) return base::fail(id.error());
    parsed.push_back(std::move(*id));
  }
  if (!parsed.empty()) {
    // The node ids are needed only to create the items.
    std::vector<MonitorItem> items;
    items.reserve(parsed.size());
    for (NodeId& id : parsed) {
      uint32_t handle = nextHandle_.fetch_add(1) + 1;
      items.push_back(MonitorItem{handle, std::move(id)});
    }
    items_ = ItemHandles{items.front().clientHandle, items.size()};
    uint32_t limit = maxMonitoredItemsPerCall(client_);
    debugf("sub %u: the server allows %u monitored items per call (0: no limit stated)", sub_.id,
           limit);
    if (auto r = createMonitoredItemsInCalls(client_, sub_.id, items, limit); !r) return r;
  }
  ctx_ = ctx;
  monitorTask_ = std::jthread([this](std::stop_token stop) { runMonitor(stop); });
  publishTask_ = std::jthread([this](std::stop_token stop) { runPublish(stop); });
  return {};
}

void SubscriptionMonitor::close() {
  {
    std::lock_guard lock(queueMutex_);
    closed_ = true;
  }
  queueCv_.notify_all();
  if (monitorTask_.joinable() && monitorTask_.get_id() != std::this_thread::get_id()) {
    monitorTask_.request_stop();
    monitorTask_.join();
  }
}

base::Result<void> SubscriptionMonitor::cancel() { return deleteSubscription(client_, sub_.id); }

bool SubscriptionMonitor::handOver(std::vector<PublishItem> items, std::stop_token stop) {
  std::unique_lock lock(queueMutex_);
  queueCv_.wait(lock, stop, [&] { return closed_ || queue_.size() < kHandOverCapacity; });
  if (closed_ || stop.stop_requested()) return false;
  queue_.push_back(std::move(items));
  queueCv_.notify_all();
  return true;
}

void SubscriptionMonitor::runPublish(std::stop_token own) {
  EitherStop either(own, ctx_);
  std::stop_token stop = either.token();
  std::vector<SubscriptionAcknowledgement> acks;
  auto ackList = [](const PublishResponse& r) {
    std::vector<SubscriptionAcknowledgement> out;
    out.reserve(r.availableSequenceNumbers.size());
    for (uint32_t n : r.availableSequenceNumbers) {
      out.push_back(SubscriptionAcknowledgement{r.subscriptionId, n});
    }
    return out;
  };
  base::Duration timeout = publishTimeout(sub_, client_.config().RequestTimeout);
  uint32_t hint =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  while (!stop.stop_requested()) {
    PublishRequest req;
    req.subscriptionAcknowledgements = acks;
    auto resp = client_.callUnchecked<PublishResponse>(
        std::move(req), hint, timeout + std::chrono::milliseconds(250), stop);
    if (stop.stop_requested()) break;
    // A failure without a status code (a reset or failed connection, a damaged or undecodable
    // response) is never tolerated, and there is no response to go on with.
    uint32_t code = resp ? resp->responseHeader.serviceResult.code : resp.error().code();
    if (!resp || code != status::Good) {
      // A status code that would be tolerated ends the cycle too once the connection is gone:
      // the stream may have ended with it (an ERR message with Bad_Timeout).
      if (tolerated(code) && client_.connected()) {
        if (resp) acks = ackList(*resp);
        // A server that refuses at once must not be asked again in a tight loop.
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        auto pause = std::chrono::milliseconds(
            std::clamp<uint32_t>(sub_.revisedPublishingIntervalMs, 100, 1000));
        cv.wait_for(lock, stop, pause, [] { return false; });
        continue;
      }
      base::Error error = resp ? statusError(code) : resp.error();
      debugf("sub %u: publish cycle stopped: %s", sub_.id, error.text().c_str());
      end(error);
      handOver({PublishItem{sub_.id, error, {}}}, stop);
      return;
    }
    acks = ackList(*resp);
    handOver(dispatchPublishResponse(client_, *resp), stop);
  }
}

void SubscriptionMonitor::end(base::Error cause) {
  {
    std::lock_guard lock(endMutex_);
    endCause_ = std::move(cause);
  }
  ended_.request_stop();
}

base::Error SubscriptionMonitor::endCause() const {
  std::lock_guard lock(endMutex_);
  return endCause_;
}

void SubscriptionMonitor::runMonitor(std::stop_token own) {
  EitherStop either(own, ctx_);
  std::stop_token stop = either.token();
  while (true) {
    std::vector<PublishItem> items;
    {
      std::unique_lock lock(queueMutex_);
      queueCv_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
      if (closed_ || stop.stop_requested()) return;
      items = std::move(queue_.front());
      queue_.pop_front();
      queueCv_.notify_all();
    }
    handle(items);
  }
}

base::Error SubscriptionMonitor::unknownHandle(uint32_t clientHandle) {
  return base::Error(base::format("opcua: handle %u not found", clientHandle));
}

void SubscriptionMonitor::handle(std::span<const PublishItem> items) {
  DataChanges changes;
  for (const PublishItem& item : items) {
    // Errors, other subscriptions and notifications other than data changes go to the error
    // callback, and there is none: they are discarded.
    if (item.error || item.subscriptionId != sub_.id) continue;
    const DataChangeNotification* dc = item.notification.as<DataChangeNotification>();
    if (!dc || dc->monitoredItems.empty()) continue;
    changes.count += dc->monitoredItems.size();
    // Shares the decoded notification's ownership; nothing is copied.
    changes.notifications.emplace_back(item.notification.decoded, dc);
  }
  if (changes.count == 0) return;
  size_t count = changes.count;
  if (sink_(std::move(changes))) {
    delivered_.fetch_add(count);
  } else {
    dropped_.fetch_add(count);
  }
}

}  // namespace opcua
