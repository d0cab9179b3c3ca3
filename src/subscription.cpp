#include "src/subscription.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "lib/base/bounded_queue.h"
#include "lib/base/log.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/subscription.h"
#include "src/options.h"
#include "src/summary.h"

namespace gantrel {
namespace {

using MessageQueue = base::BoundedQueue<opcua::DataChangeMessage>;

constexpr auto kPublishingInterval = std::chrono::seconds(1);

}  // namespace

std::string timestampText(const opcua::DataValue& value) {
  constexpr uint8_t kSourceTimestamp = 0x04;
  if ((value.mask & kSourceTimestamp) == 0 || value.sourceTimestamp.ticks == 0) {
    return "0001-01-01T00:00:00Z";
  }
  // DateTime counts 100 ns since 1601-01-01; the Unix epoch is 11644473600 s later.
  int64_t ticks = value.sourceTimestamp.ticks;
  int64_t secs = ticks / 10000000 - (ticks % 10000000 < 0 ? 1 : 0);
  std::time_t unix = static_cast<std::time_t>(secs - 11644473600LL);
  std::tm tm{};
  gmtime_r(&unix, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void cleanup(opcua::SubscriptionMonitor& sub) {
  base::logf("stats: sub=%u delivered=%llu dropped=%llu", sub.subscriptionId(),
             static_cast<unsigned long long>(sub.delivered()),
             static_cast<unsigned long long>(sub.dropped()));
  sub.close();
  (void)sub.cancel();
}

void setupMonitor(std::stop_token ctx, opcua::Client& client, const HandlerMap& handlerMap,
                  int64_t bufferSize) {
  std::vector<std::string> nodeList;
  nodeList.reserve(handlerMap.size());
  for (const auto& [node, records] : handlerMap) nodeList.push_back(node);

  MessageQueue queue(static_cast<size_t>(std::max<int64_t>(bufferSize, 0)));

  opcua::SubscriptionMonitor sub(
      client, [&queue](opcua::DataChangeMessage&& m) { return queue.tryPush(std::move(m)); });
  if (auto subscribed = sub.subscribe(ctx, kPublishingInterval, nodeList); !subscribed) {
    base::fatal(subscribed.error().text());
  }

  // The wait also ends when the publish cycle has ended for good: no data will come any more.
  std::stop_source wake;
  std::stop_callback onCancel(ctx, [&wake] { wake.request_stop(); });
  std::stop_callback onEnd(sub.ended(), [&wake] { wake.request_stop(); });

  int64_t timeoutCount = 0;
  opcua::DataChangeMessage message;
  std::string key;
  while (true) {
    uptimeGauge->set(uptimeSeconds());
    switch (queue.pop(message, readTimeout, wake.get_token())) {
      case MessageQueue::Outcome::Item:
        if (message.error) {
          base::logf("[error ] sub=%u error=%s", sub.subscriptionId(),
                     message.error->text().c_str());
          break;
        }
        key = opcua::nodeIdText(*message.nodeId);
        if (!message.value || !message.value->hasValue()) {
          base::logf("nil value received for node %s", key.c_str());
          break;
        }
        if (debug) {
          base::logf("[message ] sub=%u ts=%s node=%s value=%s", sub.subscriptionId(),
                     timestampText(*message.value).c_str(), key.c_str(),
                     opcua::toText(message.value->value.value).c_str());
        }
        messageCounter->inc();
        eventSummaryCounter->Inc(key);
        handleMessage(key, message.value->value, handlerMap);
        break;
      case MessageQueue::Outcome::Timeout:
        ++timeoutCount;
        base::logf("Timeout %lld wating for subscription messages",
                   static_cast<long long>(timeoutCount));
        if (maxTimeouts >= 1 && timeoutCount >= maxTimeouts) {
          base::fatalf("Max timeouts (%lld) exceeded. Quitting.",
                       static_cast<long long>(maxTimeouts));
        }
        break;
      case MessageQueue::Outcome::Stopped:
        if (!ctx.stop_requested()) {
          // Serving the last values as current would hide the loss; the supervisor starts
          // gantrel afresh with a new connection.
          base::fatalf("Subscription lost: %s. Quitting.", sub.endCause().text().c_str());
        }
        cleanup(sub);
        return;
    }
  }
}

}  // namespace gantrel
