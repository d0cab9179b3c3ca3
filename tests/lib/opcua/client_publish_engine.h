// The publish engine of a server with a PLC's limits, as a ScriptedSession's handler and ticker:
// `subscriptions` subscriptions of one item each (it states a limit of one item per
// subscription), ids 42, 43, ..., handles 101, 102, ... Their data come in cycles of `messages`
// notification messages per subscription, each with `changes` changes of the one item, whose
// values count up from 0 per item.
//
// It queues at most `queue` Publish requests. A request that finds the queue full is queued and
// the oldest is refused with Bad_TooManyPublishRequests (OPC UA Part 4, 5.13.5), after the new
// one's acknowledgements have been applied: those of the refused one were applied when it came.
// A second acknowledgement of a sequence number is answered Bad_SequenceNumberUnknown and
// recorded. While messages are ready, each request is answered at once. The first Publish request
// finds the first cycle ready (the first values); each further cycle is made at a tick once every
// request the client can have outstanding waits, and the waiting ones are answered back to back
// in one write, a subscription's messages one after the other.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/opcua/message.h"
#include "tests/lib/opcua/client_fake_session.h"

namespace opcua::testing {

class PublishEngine {
 public:
  struct Options {
    size_t subscriptions = 3;
    size_t queue = 100;
    size_t cycles = 5;
    size_t messages = 2;         // per subscription and cycle
    size_t changes = 2;          // per message
    bool badAckResults = false;  // every acknowledgement result Bad_SequenceNumberUnknown
  };
  static constexpr uint32_t kFirstId = 42;
  static constexpr uint32_t kFirstHandle = 101;

  explicit PublishEngine(Options o) : o_(o) {}

  // The node list that makes one subscription of one item each.
  std::vector<std::string> nodes() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < o_.subscriptions; ++i) out.push_back("ns=1;i=" + std::to_string(i + 1));
    return out;
  }

  // The ScriptedSession handler.
  std::string handle(const Request& r) {
    std::lock_guard lock(mutex_);
    switch (r.typeId()) {
      case CreateSubscriptionRequest::kBinaryEncodingId: {
        CreateSubscriptionResponse s;
        s.subscriptionId = kFirstId + uint32_t(subscriptionsMade_++);
        s.revisedPublishingInterval = 100;
        s.revisedLifetimeCount = 300;
        s.revisedMaxKeepAliveCount = 50;  // no keep-alive within a test
        return reply(r.requestId, s);
      }
      case ReadRequest::kBinaryEncodingId: {  // the item limits: none per call, one per
                                              // subscription
        ReadResponse resp;
        for (uint32_t limit : {0u, 1u}) {
          DataValue v;
          v.mask = 0x01;
          v.value = Variant::make(Value(limit));
          resp.results.push_back(v);
        }
        return reply(r.requestId, resp);
      }
      case CreateMonitoredItemsRequest::kBinaryEncodingId: {
        CreateMonitoredItemsResponse resp;
        resp.results.resize(
            decodeMessage<CreateMonitoredItemsRequest>(r.body)->itemsToCreate.size());
        return reply(r.requestId, resp);
      }
      case PublishRequest::kBinaryEncodingId:
        return publish(r);
    }
    return "";
  }

  // The ScriptedSession ticker.
  std::string tick() {
    std::lock_guard lock(mutex_);
    if (!ready_.empty() || cycle_ == 0 || cycle_ >= o_.cycles ||
        waiting_.size() < std::min(o_.queue, o_.subscriptions)) {
      return "";
    }
    makeCycle();
    return answer();
  }

  size_t refused() const { return locked(refused_); }
  size_t refusedWithAcks() const { return locked(refusedWithAcks_); }
  size_t mostBackToBack() const { return locked(mostBackToBack_); }
  // Acknowledgements of sequence numbers not sent, or sent and acknowledged already.
  std::vector<std::pair<uint32_t, uint32_t>> badAcks() const { return locked(badAcks_); }
  // Messages sent and not acknowledged yet.
  size_t unacknowledged() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, numbers] : unacked_) n += numbers.size();
    return n;
  }
  // Every cycle made and sent.
  bool done() const {
    std::lock_guard lock(mutex_);
    return cycle_ == o_.cycles && ready_.empty();
  }
  // The values every item gets, in order.
  std::vector<double> values() const {
    std::vector<double> v(o_.cycles * o_.messages * o_.changes);
    for (size_t i = 0; i < v.size(); ++i) v[i] = double(i);
    return v;
  }

 private:
  struct Waiting {
    uint32_t requestId;
    std::vector<StatusCode> results;  // of its acknowledgements
    bool acked;                       // it carried acknowledgements
  };
  struct Message {
    size_t sub;
    uint32_t sequence;
    size_t first;  // the first value
  };

  template <class T>
  T locked(const T& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  std::string publish(const Request& r) {
    auto req = decodeMessage<PublishRequest>(r.body);
    Waiting w{r.requestId, {}, !req->subscriptionAcknowledgements.empty()};
    for (const SubscriptionAcknowledgement& a : req->subscriptionAcknowledgements) {
      bool known = unacked_[a.subscriptionId].erase(a.sequenceNumber) == 1;
      if (!known) badAcks_.emplace_back(a.subscriptionId, a.sequenceNumber);
      w.results.push_back(
          StatusCode{known && !o_.badAckResults ? status::Good : status::BadSequenceNumberUnknown});
    }
    waiting_.push_back(std::move(w));
    std::string out;
    if (waiting_.size() > o_.queue) {
      ServiceFault tooMany;
      tooMany.responseHeader.serviceResult.code = status::BadTooManyPublishRequests;
      out += reply(waiting_.front().requestId, tooMany);
      ++refused_;
      refusedWithAcks_ += waiting_.front().acked;
      waiting_.pop_front();
    }
    if (cycle_ == 0) makeCycle();  // the first values
    return out + answer();
  }

  void makeCycle() {
    for (size_t s = 0; s < o_.subscriptions; ++s) {
      for (size_t m = 0; m < o_.messages; ++m) {
        ready_.push_back({s, ++sequence_[s], (cycle_ * o_.messages + m) * o_.changes});
      }
    }
    ++cycle_;
  }

  // Answers waiting requests with ready messages, back to back.
  std::string answer() {
    std::string out;
    size_t n = 0;
    for (; !waiting_.empty() && !ready_.empty(); ++n) {
      Message m = ready_.front();
      ready_.pop_front();
      uint32_t id = kFirstId + uint32_t(m.sub);
      unacked_[id].insert(m.sequence);
      PublishResponse resp;
      resp.subscriptionId = id;
      resp.results = std::move(waiting_.front().results);
      resp.availableSequenceNumbers.assign(unacked_[id].begin(), unacked_[id].end());
      resp.notificationMessage.sequenceNumber = m.sequence;
      DataChangeNotification dc;
      for (size_t i = 0; i < o_.changes; ++i) {
        MonitoredItemNotification c;
        c.clientHandle = kFirstHandle + uint32_t(m.sub);
        c.value.mask = 0x01;
        c.value.value = Variant::make(Value(double(m.first + i)));
        dc.monitoredItems.push_back(c);
      }
      resp.notificationMessage.notificationData.push_back(ExtensionObject::make(dc));
      out += reply(waiting_.front().requestId, resp);
      waiting_.pop_front();
    }
    mostBackToBack_ = std::max(mostBackToBack_, n);
    return out;
  }

  const Options o_;
  mutable std::mutex mutex_;
  size_t subscriptionsMade_ = 0;
  size_t cycle_ = 0;  // cycles made
  std::map<size_t, uint32_t> sequence_;
  std::deque<Waiting> waiting_;
  std::deque<Message> ready_;
  std::map<uint32_t, std::set<uint32_t>> unacked_;
  std::vector<std::pair<uint32_t, uint32_t>> badAcks_;
  size_t refused_ = 0, refusedWithAcks_ = 0, mostBackToBack_ = 0;
};

}  // namespace opcua::testing
