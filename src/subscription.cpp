#include "src/subscription.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/bounded_queue.h"
#include "lib/base/log.h"
#include "lib/base/wait.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/status.h"
#include "lib/opcua/subscription.h"
#include "src/options.h"

namespace gantrel {
namespace {

// One entry per Publish response: its data changes, in order.
using MessageQueue = base::BoundedQueue<opcua::DataChanges>;

constexpr auto kPublishingInterval = std::chrono::seconds(1);
constexpr uint8_t kStatusCodeBit = 0x02;  // of a DataValue's encoding mask

// Waits up to `timeout` for the next entry of the queue, and withdraws the values on the way
// when the server goes quiet meanwhile.
MessageQueue::Outcome receive(MessageQueue& queue, opcua::DataChanges& out, base::Duration timeout,
                              std::stop_token stop, QuietWatch& quiet) {
  auto deadline = base::deadlineAfter(timeout);
  while (true) {
    auto until = std::min(deadline, quiet.check());
    MessageQueue::Outcome outcome = queue.pop(out, until - std::chrono::steady_clock::now(), stop);
    if (outcome != MessageQueue::Outcome::Timeout || std::chrono::steady_clock::now() >= deadline) {
      return outcome;
    }
  }
}

// Whether a value with this status is one the server does not vouch for: Bad, or Uncertain
// saying that it is an old value kept for want of a new one. Other Uncertain values are
// published. The code is compared without its info bits (OPC UA Part 4, StatusCode).
bool withdraws(uint32_t status) {
  uint32_t code = status & 0xFFFF0000;
  return opcua::StatusCode{status}.isBad() || code == opcua::status::UncertainLastUsableValue ||
         code == opcua::status::UncertainNoCommunicationLastUsableValue;
}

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
  // Once the publish loop has ended, what was received and never handled (refused by the full
  // queue, or still in it) is final.
  sub.close();
  for (size_t i = 0; i < sub.subscriptions().size(); ++i) {
    base::logf("stats: sub=%u delivered=%llu dropped=%llu", sub.subscriptions()[i].id,
               static_cast<unsigned long long>(sub.delivered(i)),
               static_cast<unsigned long long>(sub.dropped(i)));
  }
  (void)sub.cancel();
}

std::vector<std::string> refusalLines(const opcua::SubscribeReport& report,
                                      const HandlerMap& handlerMap, size_t items) {
  constexpr size_t kNamed = 10;
  std::vector<std::string> lines;
  for (size_t i = 0; i < report.refused.size() && i < kNamed; ++i) {
    auto [node, code] = report.refused[i];
    std::string metrics;
    for (const handlerMapRecord& r : handlerMap.records(node)) {
      if (!metrics.empty()) metrics += ", ";
      metrics += r.metricName;
    }
    std::string_view text = handlerMap.node(node);
    lines.push_back(base::format("The server refused node %.*s (metric%s %s): %s",
                                 static_cast<int>(text.size()), text.data(),
                                 handlerMap.records(node).size() == 1 ? "" : "s", metrics.c_str(),
                                 opcua::statusText(code).c_str()));
  }
  if (report.refused.size() > kNamed) {
    lines.push_back(
        base::format("The server refused %zu more nodes", report.refused.size() - kNamed));
  }
  if (!report.refusal.empty()) {
    lines.push_back(
        base::format("Monitored %zu of %zu nodes in %zu subscription%s when the server refused %s",
                     report.monitored, items, report.subscriptions,
                     report.subscriptions == 1 ? "" : "s", report.refusal.c_str()));
  }
  return lines;
}

QuietWatch::QuietWatch(const opcua::SubscriptionMonitor& sub, const HandlerMap& handlerMap)
    : sub_(sub), map_(handlerMap) {}

std::chrono::steady_clock::time_point QuietWatch::check() {
  constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  auto last = sub_.lastAnswer();
  if (withdrawn_ && last == quietSince_) return kNever;
  withdrawn_ = false;  // the server answers again: each node's next value is served
  auto due = last + sub_.quietLimit();
  auto now = std::chrono::steady_clock::now();
  if (now < due) return due;
  base::logf(
      "No answer from the server for %s: withdrawing the value of every node until it "
      "changes again",
      base::formatDuration(std::chrono::duration_cast<std::chrono::seconds>(now - last)).c_str());
  for (size_t node = 0; node < map_.size(); ++node) {
    withdrawRecords(map_, node, opcua::status::BadNoCommunication);
  }
  withdrawn_ = true;
  quietSince_ = last;
  return kNever;
}

namespace {

// The channel of each of the first `items` nodes of the map (see ChangeDispatch::channel_),
// adding the canonical texts that name no node to extras.
std::vector<uint32_t> channelsOf(const HandlerMap& map, size_t items,
                                 std::vector<std::string>& extras) {
  std::vector<uint32_t> channels(items);
  std::unordered_map<std::string, uint32_t> extraNumbers;
  for (size_t i = 0; i < items; ++i) {
    std::string_view text = map.node(i);
    auto id = opcua::parseNodeId(text);  // subscribing has parsed every text
    std::string canonical = id ? opcua::nodeIdText(*id) : std::string(text);
    if (canonical == text) {
      channels[i] = static_cast<uint32_t>(i);
    } else if (auto node = map.index(canonical)) {
      channels[i] = static_cast<uint32_t>(*node);
    } else {
      auto [it, added] = extraNumbers.emplace(canonical, extras.size());
      if (added) extras.push_back(std::move(canonical));
      channels[i] = static_cast<uint32_t>(map.size() + it->second);
    }
  }
  return channels;
}

}  // namespace

ChangeDispatch::ChangeDispatch(opcua::ItemHandles handles, const HandlerMap& handlerMap)
    : map_(handlerMap),
      handles_(handles),
      channel_(channelsOf(handlerMap, handles.size(), extras_)),
      channels_(*eventSummaryCounter, handlerMap.size() + extras_.size(),
                [this](size_t c) { return channelName(c); }) {}

std::string_view ChangeDispatch::channelName(size_t c) const {
  return c < map_.size() ? map_.node(c) : std::string_view(extras_[c - map_.size()]);
}

void ChangeDispatch::handle(const opcua::DataChanges& changes, uint32_t subscriptionId) {
  counted_.clear();
  const size_t nodes = map_.size();
  for (const auto& notification : changes.notifications) {
    for (const opcua::MonitoredItemNotification& n : notification->monitoredItems) {
      std::optional<size_t> item = opcua::itemIndex(handles_, n.clientHandle);
      if (!item) {
        base::logf("[error ] sub=%u error=%s", subscriptionId,
                   opcua::SubscriptionMonitor::unknownHandle(n.clientHandle).text().c_str());
        continue;
      }
      uint32_t channel = channel_[*item];
      // A status not sent means Good (OPC UA Part 6, DataValue).
      uint32_t status = (n.value.mask & kStatusCodeBit) != 0 ? n.value.status.code : 0;
      if (!n.value.hasValue() || n.value.value.typeId() == 0) {  // a Null is not a reading
        std::string_view key = channelName(channel);
        base::logf("nil value received for node %.*s", static_cast<int>(key.size()), key.data());
        if (channel < nodes) withdrawRecords(map_, channel, status);
        continue;
      }
      if (debug) {
        std::string_view key = channelName(channel);
        base::logf("[message ] sub=%u ts=%s node=%.*s value=%s", subscriptionId,
                   timestampText(n.value).c_str(), static_cast<int>(key.size()), key.data(),
                   opcua::toText(n.value.value.value).c_str());
      }
      counted_.push_back(channel);
      if (channel >= nodes) continue;
      if (withdraws(status)) {
        withdrawRecords(map_, channel, status);
      } else {
        handleRecords(map_, channel, n.value.value);
      }
    }
  }
  // Counted once per entry: the same counts, without a lock or an atomic step per change.
  messageCounter->add(static_cast<double>(counted_.size()));
  eventSummaryCounter->Add(channels_, counted_);
}

void setupMonitor(std::stop_token ctx, opcua::Client& client, const HandlerMap& handlerMap,
                  int64_t bufferSize) {
  MessageQueue queue(static_cast<size_t>(std::max<int64_t>(bufferSize, 0)));

  opcua::SubscriptionMonitor sub(
      client, [&queue](opcua::DataChanges& changes, auto until, std::stop_token stop) {
        return queue.push(changes, until, stop);
      });
  {
    std::vector<std::string_view> nodeList;
    nodeList.reserve(handlerMap.size());
    for (size_t i = 0; i < handlerMap.size(); ++i) nodeList.push_back(handlerMap.node(i));
    if (auto subscribed = sub.subscribe(ctx, kPublishingInterval, nodeList); !subscribed) {
      base::fatal(refusalLines(sub.report(), handlerMap, nodeList.size()),
                  subscribed.error().text());
    }
  }

  ChangeDispatch dispatch(sub.items(), handlerMap);
  // Subscribing built and dropped the requests and responses of every monitored item, which the
  // allocator would otherwise keep: at 100 000 nodes about half of the resident memory once idle.
  // Given back beside the loop, which the first values keep busy. Their burst leaves the same in
  // the publish loop's heap (at a million nodes some 20 MB): given back once as many changes as
  // nodes have come in.
  std::jthread trim([] { malloc_trim(0); });
  size_t firstValues = handlerMap.size();

  // The wait also ends when the publish cycle has ended for good: no data will come any more.
  std::stop_source wake;
  std::stop_callback onCancel(ctx, [&wake] { wake.request_stop(); });
  std::stop_callback onEnd(sub.ended(), [&wake] { wake.request_stop(); });

  QuietWatch quiet(sub, handlerMap);
  int64_t timeoutCount = 0;
  opcua::DataChanges changes;
  while (true) {
    uptimeGauge->set(uptimeSeconds());
    switch (receive(queue, changes, readTimeout, wake.get_token(), quiet)) {
      case MessageQueue::Outcome::Item: {
        dispatch.handle(changes, changes.subscriptionId);
        sub.handled(changes);
        size_t count = changes.count;
        changes = {};
        if (firstValues != 0 && (firstValues -= std::min(firstValues, count)) == 0) {
          trim = std::jthread([] { malloc_trim(0); });
        }
        break;
      }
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
