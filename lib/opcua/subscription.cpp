#include "lib/opcua/subscription.h"

#include <algorithm>
#include <chrono>

#include "lib/base/log.h"
#include "lib/opcua/browse.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/node_id.h"

namespace opcua {
namespace {

constexpr auto kMaxKeepAlivePeriod = std::chrono::seconds(5);
constexpr uint32_t kDefaultMaxNotificationsPerPublish = 10000;
constexpr uint32_t kQueueSize = 10;
constexpr uint32_t kMaxMonitoredItemsPerCallNode = 11714;  // ServerCapabilities.OperationLimits
constexpr uint32_t kMaxMonitoredItemsPerSubscriptionNode = 24104;  // ServerCapabilities
constexpr size_t kHandOverCapacity = 16;
// How long a data response waits for the one before it, held by another publish task.
constexpr auto kOrderWait = std::chrono::milliseconds(20);

// Publish failures after which the cycle goes on.
bool tolerated(uint32_t code) {
  return code == status::BadSequenceNumberUnknown || code == status::BadTimeout ||
         code == status::BadNoSubscription;
}

// A stop source that fires when any of three tokens asks to stop.
struct AnyStop {
  std::stop_source source;
  std::stop_callback<std::function<void()>> a, b, c;
  AnyStop(std::stop_token x, std::stop_token y, std::stop_token z = {})
      : a(x, [this] { source.request_stop(); }),
        b(y, [this] { source.request_stop(); }),
        c(z, [this] { source.request_stop(); }) {}
  std::stop_token token() const { return source.get_token(); }
};

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A length of time in whole seconds, as the log gives it ("35s").
std::string seconds(int64_t ns) {
  return base::formatDuration(std::chrono::seconds(ns / 1000000000));
}

}  // namespace

base::Result<SubscriptionInfo> createSubscription(Client& client, base::Duration interval) {
  CreateSubscriptionRequest req;
  req.requestedPublishingInterval =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
  req.requestedMaxKeepAliveCount = keepAliveCount(interval, client.sessionTimeout());
  req.requestedLifetimeCount = lifetimeCount(interval, req.requestedMaxKeepAliveCount);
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

uint32_t lifetimeCount(base::Duration interval, uint32_t keepAliveCount) {
  using std::chrono::milliseconds;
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
  for (uint32_t id : subscriptionIds) client.forgetSubscription(id);
  DeleteSubscriptionsRequest req;
  req.subscriptionIds = std::move(subscriptionIds);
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

base::Duration silenceLimit(const SubscriptionInfo& sub, base::Duration requestTimeout) {
  auto keepAlive = std::chrono::milliseconds(uint64_t(sub.revisedMaxKeepAliveCount) *
                                             sub.revisedPublishingIntervalMs);
  return 3 * keepAlive + requestTimeout;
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
  for (std::jthread& t : publishTasks_) t.request_stop();
  queueCv_.notify_all();
}

uint64_t SubscriptionMonitor::delivered() const {
  uint64_t n = 0;
  for (const Counts& c : counts_) n += c.delivered.load();
  return n;
}

uint64_t SubscriptionMonitor::dropped() const {
  uint64_t n = 0;
  for (const Counts& c : counts_) n += c.dropped.load();
  return n;
}

base::Result<void> SubscriptionMonitor::addSubscription(base::Duration interval) {
  auto sub = createSubscription(client_, interval);
  if (!sub) return base::fail(sub.error());
  subs_.push_back(*sub);
  counts_.emplace_back();
  report_.subscriptions = subs_.size();
  return {};
}

base::Result<void> SubscriptionMonitor::subscribe(std::stop_token ctx, base::Duration interval,
                                                  const std::vector<std::string>& nodeIds) {
  report_ = {};
  if (auto r = addSubscription(interval); !r) return r;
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
    if (auto r = createItems(interval, std::move(items)); !r) return r;
  }
  ctx_ = ctx;
  lastSequence_.assign(subs_.size(), 0);
  lastHeard_.store(steadyNow());
  monitorTask_ = std::jthread([this](std::stop_token stop) { runMonitor(stop); });
  // One Publish request outstanding per subscription, so that none waits for another's turn.
  publishing_.store(subs_.size());
  for (size_t i = 0; i < subs_.size(); ++i) {
    publishTasks_.emplace_back([this](std::stop_token stop) { runPublish(stop); });
  }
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

bool SubscriptionMonitor::handOver(std::vector<PublishItem> items, std::stop_token stop,
                                   uint32_t sequenceNumber) {
  std::unique_lock lock(queueMutex_);
  std::optional<size_t> sub =
      sequenceNumber != 0 && !items.empty() ? indexOf(items.front().subscriptionId) : std::nullopt;
  if (sub && publishing_.load() > 1) {
    uint32_t& last = lastSequence_[*sub];
    if (last != 0 && sequenceNumber > last + 1) {
      queueCv_.wait_for(lock, stop, kOrderWait,
                        [&] { return closed_ || lastSequence_[*sub] + 1 >= sequenceNumber; });
    }
  }
  queueCv_.wait(lock, stop, [&] { return closed_ || queue_.size() < kHandOverCapacity; });
  if (closed_ || stop.stop_requested()) return false;
  if (sub) lastSequence_[*sub] = std::max(lastSequence_[*sub], sequenceNumber);
  queue_.push_back(std::move(items));
  queueCv_.notify_all();
  return true;
}

std::vector<SubscriptionAcknowledgement> SubscriptionMonitor::Acks::take() {
  std::lock_guard lock(mutex_);
  std::vector<SubscriptionAcknowledgement> out;
  out.swap(pending_);
  inFlight_.insert(inFlight_.end(), out.begin(), out.end());
  return out;
}

namespace {
bool sameAck(const SubscriptionAcknowledgement& a, const SubscriptionAcknowledgement& b) {
  return a.subscriptionId == b.subscriptionId && a.sequenceNumber == b.sequenceNumber;
}
}  // namespace

void SubscriptionMonitor::Acks::settle(const std::vector<SubscriptionAcknowledgement>& sent) {
  std::lock_guard lock(mutex_);
  for (const SubscriptionAcknowledgement& a : sent) {
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                           [&](const auto& b) { return sameAck(a, b); });
    if (it != inFlight_.end()) inFlight_.erase(it);
  }
}

void SubscriptionMonitor::Acks::available(uint32_t subscriptionId,
                                          const std::vector<uint32_t>& sequenceNumbers) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& a) { return a.subscriptionId == subscriptionId; });
  for (uint32_t n : sequenceNumbers) {
    SubscriptionAcknowledgement a{subscriptionId, n};
    if (std::none_of(inFlight_.begin(), inFlight_.end(),
                     [&](const auto& b) { return sameAck(a, b); })) {
      pending_.push_back(a);
    }
  }
}

void SubscriptionMonitor::Acks::retry(const std::vector<SubscriptionAcknowledgement>& sent) {
  std::lock_guard lock(mutex_);
  for (const SubscriptionAcknowledgement& a : sent) {
    if (std::none_of(pending_.begin(), pending_.end(),
                     [&](const auto& b) { return sameAck(a, b); })) {
      pending_.push_back(a);
    }
  }
}

void SubscriptionMonitor::runPublish(std::stop_token own) {
  AnyStop any(own, ctx_, ended_.get_token());
  std::stop_token stop = any.token();
  // The subscriptions share their parameters; the longest keep-alive decides.
  SubscriptionInfo slowest = subs_.front();
  for (const SubscriptionInfo& sub : subs_) {
    if (publishTimeout(sub, {}) > publishTimeout(slowest, {})) slowest = sub;
  }
  base::Duration requestTimeout = client_.config().RequestTimeout;
  base::Duration timeout = publishTimeout(slowest, requestTimeout);
  base::Duration wait = timeout + std::chrono::milliseconds(250);
  int64_t silence =
      std::chrono::duration_cast<std::chrono::nanoseconds>(silenceLimit(slowest, requestTimeout))
          .count();
  uint32_t hint =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  // The monitor would discard the failure as an error: it only ends the cycle.
  auto fail = [&](base::Error error) {
    debugf("publish cycle stopped: %s", error.text().c_str());
    end(std::move(error));
  };
  while (!stop.stop_requested()) {
    PublishRequest req;
    std::vector<SubscriptionAcknowledgement> sent = acks_.take();
    req.subscriptionAcknowledgements = sent;
    auto started = std::chrono::steady_clock::now();
    auto resp = client_.callUnchecked<PublishResponse>(std::move(req), hint, wait, stop);
    acks_.settle(sent);
    if (stop.stop_requested()) break;
    int64_t now = steadyNow();
    // A failure without a status code (a reset or failed connection, a damaged or undecodable
    // response) is never tolerated, and there is no response to go on with.
    uint32_t code = resp ? resp->responseHeader.serviceResult.code : resp.error().code();
    // What the server sent, a fault included, came before the wait ran out: a Bad_Timeout of
    // our own comes only after it.
    bool answered = resp || (code != 0 && std::chrono::steady_clock::now() - started < wait);
    if (answered) lastHeard_.store(now);
    if (code != status::BadNoSubscription || !answered) {
      if (answered) noSubscriptionSince_.store(0);
    } else if (int64_t since = noSubscriptionSince_.load(); since == 0) {
      noSubscriptionSince_.store(now);
    } else if (now - since > silence) {
      fail(base::Error("the server has answered Bad_NoSubscription for " + seconds(now - since)));
      return;
    }
    if (int64_t last = lastHeard_.load(); now - last > silence) {
      fail(base::Error("the server has answered no Publish request for " + seconds(now - last)));
      return;
    }
    if (!resp || code != status::Good) {
      size_t tasks = publishing_.load();
      while (code == status::BadTooManyPublishRequests && tasks > 1 &&
             !publishing_.compare_exchange_weak(tasks, tasks - 1)) {
      }
      if (code == status::BadTooManyPublishRequests && tasks > 1 && client_.connected()) {
        // The server takes fewer outstanding requests: this task's goes.
        acks_.retry(sent);
        debugf("publish: the server refused a Publish request as one too many, going on with %zu",
               publishing_.load());
        return;
      }
      // A status code that would be tolerated ends the cycle too once the connection is gone:
      // the stream may have ended with it (an ERR message with Bad_Timeout).
      if (tolerated(code) && client_.connected()) {
        if (resp) {
          acks_.available(resp->subscriptionId, resp->availableSequenceNumbers);
        } else {
          acks_.retry(sent);
        }
        // A server that refuses at once must not be asked again in a tight loop.
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        auto pause = std::chrono::milliseconds(
            std::clamp<uint32_t>(slowest.revisedPublishingIntervalMs, 100, 1000));
        cv.wait_for(lock, stop, pause, [] { return false; });
        continue;
      }
      fail(resp ? statusError(code) : resp.error());
      return;
    }
    acks_.available(resp->subscriptionId, resp->availableSequenceNumbers);
    std::vector<PublishItem> items = dispatchPublishResponse(client_, *resp);
    for (const PublishItem& item : items) {
      const StatusChangeNotification* change = item.notification.as<StatusChangeNotification>();
      if (change && change->status.isBad()) {
        // The server has ended the subscription (its lifetime ran out, say): nothing more comes.
        fail(
            base::Error(base::format("subscription %u ended by the server: %s", item.subscriptionId,
                                     statusText(change->status.code).c_str())));
        return;
      }
    }
    bool data = !resp->notificationMessage.notificationData.empty();
    handOver(std::move(items), stop, data ? resp->notificationMessage.sequenceNumber : 0);
  }
}

void SubscriptionMonitor::end(base::Error cause) {
  {
    std::lock_guard lock(endMutex_);
    if (ended_.stop_requested()) return;  // the first cause stands
    endCause_ = std::move(cause);
  }
  ended_.request_stop();
}

base::Error SubscriptionMonitor::endCause() const {
  std::lock_guard lock(endMutex_);
  return endCause_;
}

void SubscriptionMonitor::runMonitor(std::stop_token own) {
  AnyStop any(own, ctx_);
  std::stop_token stop = any.token();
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
  std::optional<size_t> sub;
  for (const PublishItem& item : items) {
    // Errors, other subscriptions and notifications other than data changes go to the error
    // callback, and there is none: they are discarded. A response is of one subscription.
    if (item.error) continue;
    std::optional<size_t> own = indexOf(item.subscriptionId);
    if (!own || (sub && *sub != *own)) continue;
    const DataChangeNotification* dc = item.notification.as<DataChangeNotification>();
    if (!dc || dc->monitoredItems.empty()) continue;
    sub = own;
    changes.count += dc->monitoredItems.size();
    // Shares the decoded notification's ownership; nothing is copied.
    changes.notifications.emplace_back(item.notification.decoded, dc);
  }
  if (changes.count == 0) return;
  changes.subscriptionId = subs_[*sub].id;
  size_t count = changes.count;
  if (sink_(std::move(changes))) {
    counts_[*sub].delivered.fetch_add(count);
  } else {
    counts_[*sub].dropped.fetch_add(count);
  }
}

}  // namespace opcua
