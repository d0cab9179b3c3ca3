// The subscription services against a scripted session: the fields of CreateSubscription and
// CreateMonitoredItems and the checks of their responses, splitting the items into calls, keeping
// the session whatever the server revises, the publish loop's acknowledgements, refusals and
// failure handling, and how it hands on the data changes of each response.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "lib/base/bounded_queue.h"
#include "lib/opcua/subscription.h"
#include "lib/opcua/uacp.h"
#include "tests/lib/opcua/client_fake_session.h"
#include "tests/lib/opcua/client_publish_engine.h"
#include "tests/support/stderr_capture.h"

namespace opcua {
namespace {

using testing::frame;
using testing::kChannelId;
using testing::kTokenId;
using testing::le32;
using testing::reply;
using testing::Request;
using testing::ScriptedSession;
using testing::secured;

constexpr uint32_t kSubscriptionId = 42;

ClientConfig fastConfig() {
  ClientConfig cfg;
  cfg.RequestTimeout = std::chrono::milliseconds(300);
  return cfg;
}

CreateSubscriptionResponse subscriptionCreated(uint32_t id = kSubscriptionId) {
  CreateSubscriptionResponse r;
  r.subscriptionId = id;
  r.revisedPublishingInterval = 100.9;
  r.revisedLifetimeCount = 30;
  r.revisedMaxKeepAliveCount = 5;
  return r;
}

CreateMonitoredItemsResponse itemsCreated(std::vector<uint32_t> codes) {
  CreateMonitoredItemsResponse r;
  for (uint32_t c : codes) {
    MonitoredItemCreateResult m;
    m.statusCode.code = c;
    r.results.push_back(m);
  }
  return r;
}

// The answer to the Read of MaxMonitoredItemsPerCall and MaxMonitoredItemsPerSubscription: the
// values (a missing one as a Bad result), or a fault when there is no per-call value.
std::string readAnswer(const Request& r, std::optional<Value> perCall,
                       std::optional<Value> perSubscription = std::nullopt) {
  if (!perCall) {
    ServiceFault f;
    f.responseHeader.serviceResult.code = status::BadServiceUnsupported;
    return reply(r.requestId, f);
  }
  ReadResponse resp;
  for (const std::optional<Value>& limit : {perCall, perSubscription}) {
    DataValue v;
    if (limit) {
      v.mask = 0x01;
      v.value = Variant::make(*limit);
    } else {
      v.mask = 0x02;
      v.status.code = status::BadNodeIdUnknown;
    }
    resp.results.push_back(v);
  }
  return reply(r.requestId, resp);
}

// Waits until pred holds, for at most five seconds.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(ClientSubscription, CreateSendsTheDefaultsAndChecksTheId) {
  std::vector<uint32_t> ids = {kSubscriptionId, 0};
  size_t next = 0;
  ScriptedSession server(
      [&](const Request& r) { return reply(r.requestId, subscriptionCreated(ids[next++])); });
  std::vector<Request> requests;
  {
    Client client(server.endpoint(), fastConfig());
    ASSERT_TRUE(client.connect());
    auto sub = createSubscription(client, std::chrono::seconds(1));
    ASSERT_TRUE(sub) << sub.error().text();
    EXPECT_EQ(sub->id, kSubscriptionId);
    EXPECT_EQ(sub->revisedPublishingIntervalMs, 100u);
    EXPECT_EQ(sub->revisedLifetimeCount, 30u);
    EXPECT_EQ(sub->revisedMaxKeepAliveCount, 5u);
    auto zero = createSubscription(client, std::chrono::seconds(1));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), statusText(status::BadSubscriptionIdInvalid));
    client.close();
    server.join();
    requests = server.requests();
  }
  ASSERT_EQ(requests.size(), 2u);
  auto req = decodeMessage<CreateSubscriptionRequest>(requests[0].body);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->requestedPublishingInterval, 1000.0);
  EXPECT_EQ(req->requestedLifetimeCount, 15u);     // 15 s
  EXPECT_EQ(req->requestedMaxKeepAliveCount, 5u);  // a keep-alive every 5 s
  EXPECT_EQ(req->maxNotificationsPerPublish, 10000u);
  EXPECT_TRUE(req->publishingEnabled);
  EXPECT_EQ(req->priority, 0);
  EXPECT_EQ(req->requestHeader.authenticationToken, testing::sessionToken());
}

// A quiet subscription must still send a request well within the session time-out the server
// grants, and every few seconds for the connection's sake.
TEST(ClientSubscription, KeepAliveFollowsTheGrantedSessionTimeout) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    base::Duration interval, sessionTimeout;
    uint32_t want;
  } cases[] = {
      {seconds(1), minutes(20), 5},  // every 5 s
      {seconds(1), seconds(8), 2},   // a quarter of the session time-out
      {seconds(1), seconds(3), 1},   // at least one interval
      {milliseconds(100), minutes(20), 50},
      {seconds(10), minutes(20), 1},
      {base::Duration::zero(), minutes(20), 5000},  // counted in whole milliseconds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepAliveCount(c.interval, c.sessionTimeout), c.want)
        << c.interval.count() << " " << c.sessionTimeout.count();
  }
  // The lifetime: 15 s, and at least three keep-alive periods.
  struct LifetimeCase {
    base::Duration interval;
    uint32_t keepAlive, want;
  } lifetimes[] = {
      {seconds(1), 5, 15},
      {milliseconds(100), 50, 150},
      {seconds(4), 1, 4},  // rounded up
      {seconds(1), 20, 60},
      {seconds(10), 1, 3},
      {base::Duration::zero(), 5000, 15000},
      {seconds(1), 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const LifetimeCase& c : lifetimes) {
    EXPECT_EQ(lifetimeCount(c.interval, c.keepAlive), c.want)
        << c.interval.count() << " " << c.keepAlive;
  }

  ScriptedSession server(
      [&](const Request& r) { return reply(r.requestId, subscriptionCreated()); });
  server.grantSessionTimeout(8000);
  std::vector<Request> requests;
  {
    Client client(server.endpoint(), fastConfig());
    EXPECT_EQ(client.sessionTimeout(), seconds(30));  // the requested one until connected
    ASSERT_TRUE(client.connect());
    EXPECT_EQ(client.sessionTimeout(), seconds(8));
    ASSERT_TRUE(createSubscription(client, seconds(1)));
    client.close();
    server.join();
    requests = server.requests();
  }
  ASSERT_EQ(requests.size(), 1u);
  auto req = decodeMessage<CreateSubscriptionRequest>(requests[0].body);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->requestedMaxKeepAliveCount, 2u);
  EXPECT_EQ(req->requestedLifetimeCount, 15u);
}

// Where the server revises the interval so far up that the keep-alives would come too rarely for
// the session, the client asks for the count chosen from the revised interval; where even that
// cannot keep the session (the server revises the count up again, or refuses), a Read of the
// server's state goes out whenever no request has for a third of the session time-out.
TEST(ClientSubscription, ARevisedIntervalStillKeepsTheSession) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool modifyRefused;
    uint32_t revisedCount;  // by the server for the count asked in ModifySubscription
  } cases[] = {
      {"the server revises the count up again", false, 2},
      {"the server refuses ModifySubscription", true, 0},
  };
  for (const Case& c : cases) {
    ScriptedSession server([&](const Request& r) -> std::string {
      switch (r.typeId()) {
        case CreateSubscriptionRequest::kBinaryEncodingId: {
          CreateSubscriptionResponse created = subscriptionCreated();
          created.revisedPublishingInterval = 1000;  // asked for 1 s: granted
          return reply(r.requestId, created);
        }
        case ModifySubscriptionRequest::kBinaryEncodingId: {
          if (c.modifyRefused) {
            ServiceFault f;
            f.responseHeader.serviceResult.code = status::BadServiceUnsupported;
            return reply(r.requestId, f);
          }
          ModifySubscriptionResponse modified;
          modified.revisedPublishingInterval = 1000;
          modified.revisedLifetimeCount = 20;
          modified.revisedMaxKeepAliveCount = c.revisedCount;
          return reply(r.requestId, modified);
        }
        case ReadRequest::kBinaryEncodingId:
          return reply(r.requestId, ReadResponse{});
      }
      return "";  // Publish: held, as a server does until a keep-alive is due
    });
    // A third of it is 300 ms: no count of 1 s intervals keeps it.
    server.grantSessionTimeout(900);
    std::vector<Request> requests;
    std::vector<SubscriptionInfo> subs;
    {
      Client client(server.endpoint(), fastConfig());
      ASSERT_TRUE(client.connect()) << c.name;
      SubscriptionMonitor monitor(client, [](DataChanges&, auto, auto) { return true; });
      std::stop_source ctx;
      ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1), {})) << c.name;
      subs = monitor.subscriptions();
      auto reads = [&] {
        size_t n = 0;
        for (const Request& r : server.requests())
          n += r.typeId() == ReadRequest::kBinaryEncodingId;
        return n;
      };
      ASSERT_TRUE(eventually([&] { return reads() >= 3; })) << c.name;
      EXPECT_FALSE(monitor.ended().stop_requested()) << c.name << monitor.endCause().text();
      ctx.request_stop();
      monitor.close();
      client.close();
      server.join();
      requests = server.requests();
    }
    ASSERT_EQ(subs.size(), 1u) << c.name;
    EXPECT_EQ(subs[0].revisedMaxKeepAliveCount, c.modifyRefused ? 5u : 2u) << c.name;
    EXPECT_EQ(subs[0].revisedLifetimeCount, c.modifyRefused ? 30u : 20u) << c.name;
    ASSERT_GE(requests.size(), 2u) << c.name;
    auto modify = decodeMessage<ModifySubscriptionRequest>(requests[1].body);
    ASSERT_TRUE(modify) << c.name << ": " << modify.error().text();
    EXPECT_EQ(modify->subscriptionId, kSubscriptionId) << c.name;
    EXPECT_EQ(modify->requestedPublishingInterval, 1000.0) << c.name;
    EXPECT_EQ(modify->requestedMaxKeepAliveCount, 1u) << c.name;
    EXPECT_EQ(modify->requestedLifetimeCount, 15u) << c.name;
    // The Publish request and each Read are a request to the server: the next Read follows the
    // last request by a third of the session time-out.
    std::vector<int64_t> sent;  // DateTime ticks of 100 ns
    for (const Request& r : requests) {
      if (r.typeId() != ReadRequest::kBinaryEncodingId) continue;
      auto read = decodeMessage<ReadRequest>(r.body);
      ASSERT_TRUE(read && read->nodesToRead.size() == 1) << c.name;
      EXPECT_EQ(read->nodesToRead[0].nodeId, NodeId::makeNumeric(0, 2259)) << c.name;
      EXPECT_EQ(read->nodesToRead[0].attributeId, 13u) << c.name;
      sent.push_back(read->requestHeader.timestamp.ticks);
    }
    for (size_t i = 1; i < sent.size(); ++i) {
      EXPECT_GE(base::Duration((sent[i] - sent[i - 1]) * 100), milliseconds(290)) << c.name;
    }
  }
}

// Subscribes to the nodes through the scripted server, expects the error (empty: success), stops
// and closes everything; returns the requests the server received.
std::vector<Request> subscribeOnce(ScriptedSession& server, const std::vector<std::string>& nodes,
                                   const std::string& error, const std::string& name) {
  {
    Client client(server.endpoint(), fastConfig());
    EXPECT_TRUE(client.connect()) << name;
    SubscriptionMonitor monitor(client, [](DataChanges&, auto, auto) { return true; });
    std::stop_source ctx;
    auto r = monitor.subscribe(ctx.get_token(), std::chrono::seconds(1),
                               std::vector<std::string_view>(nodes.begin(), nodes.end()));
    if (error.empty()) {
      EXPECT_TRUE(r) << name << ": " << r.error().text();
    } else if (r) {
      ADD_FAILURE() << name << ": subscribed, want " << error;
    } else {
      EXPECT_EQ(r.error().text(), error) << name;
    }
    ctx.request_stop();
    monitor.close();
    client.close();
    server.join();
  }
  return server.requests();
}

TEST(ClientSubscription, MonitoredItemsFieldsAndResponseChecks) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    std::vector<uint32_t> results;  // of the CreateMonitoredItems response
    std::string error;              // empty: success
    size_t requests;                // sent after CreateSubscription
  } cases[] = {
      {"two items", {"ns=1;s=A", "i=85"}, {0, 0}, "", 1},
      {"no items", {}, {}, "", 0},
      {"length mismatch",
       {"ns=1;s=A", "i=85"},
       {0},
       "opcua: monitor items response length mismatch",
       1},
      {"first bad status decides",
       {"ns=1;s=A", "i=85", "i=86"},
       {0, status::BadNodeIdUnknown, status::BadAttributeIdInvalid},
       statusText(status::BadNodeIdUnknown),
       1},
      {"unparsable node id",
       {"ns=1;s=A", "ns=1;i=abc"},
       {},
       "opcua: invalid numeric id: ns=1;i=abc",
       0},
  };
  for (const Case& c : cases) {
    ScriptedSession server([&](const Request& r) {
      if (r.typeId() == CreateSubscriptionRequest::kBinaryEncodingId) {
        return reply(r.requestId, subscriptionCreated());
      }
      if (r.typeId() == ReadRequest::kBinaryEncodingId) return readAnswer(r, std::nullopt);
      return reply(r.requestId, itemsCreated(c.results));
    });
    std::vector<Request> requests = subscribeOnce(server, c.nodes, c.error, c.name);
    // Publish requests of a started cycle come after; only count the set-up requests.
    std::vector<Request> setup;
    for (const Request& r : requests) {
      if (r.typeId() == CreateMonitoredItemsRequest::kBinaryEncodingId) setup.push_back(r);
    }
    EXPECT_EQ(setup.size(), c.requests) << c.name;
    if (std::string(c.name) == "two items") {
      auto req = decodeMessage<CreateMonitoredItemsRequest>(setup[0].body);
      ASSERT_TRUE(req) << req.error().text();
      EXPECT_EQ(req->subscriptionId, kSubscriptionId);
      EXPECT_EQ(req->timestampsToReturn, TimestampsToReturn::Both);
      ASSERT_EQ(req->itemsToCreate.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        const MonitoredItemCreateRequest& m = req->itemsToCreate[i];
        EXPECT_EQ(m.itemToMonitor.nodeId, *parseNodeId(c.nodes[i]));
        EXPECT_EQ(m.itemToMonitor.attributeId, 13u);
        EXPECT_TRUE(m.itemToMonitor.indexRange.isNull());
        EXPECT_EQ(m.itemToMonitor.dataEncoding.namespaceIndex, 0);
        EXPECT_TRUE(m.itemToMonitor.dataEncoding.name.isNull());
        EXPECT_EQ(m.monitoringMode, MonitoringMode::Reporting);
        EXPECT_EQ(m.requestedParameters.clientHandle, 101u + i);
        EXPECT_EQ(m.requestedParameters.samplingInterval, 0.0);
        EXPECT_EQ(m.requestedParameters.filter.encoding, 0);
        EXPECT_TRUE(m.requestedParameters.filter.typeId.isNull());
        EXPECT_EQ(m.requestedParameters.queueSize, 10u);
        EXPECT_TRUE(m.requestedParameters.discardOldest);
      }
    }
  }
}

// The items go to the server in calls within its stated limit (and the client's own bound), and
// a call it refuses as too many operations or too large is split further. Order and handles
// stay; a refused item, or a refused call of one item, still ends it.
TEST(ClientSubscription, MonitoredItemsGoInCallsWithinTheServersLimits) {
  constexpr uint32_t kNever = 0xFFFFFFFF;
  struct Case {
    const char* name;
    size_t nodes;
    std::optional<Value> limit;  // the Read's value; none: the Read fails
    size_t refuseAbove;          // calls with more items are refused...
    uint32_t refusal;            // ...with this status
    uint32_t badHandle;          // the item refused in its call (kNever: none)
    std::vector<size_t> calls;   // items per CreateMonitoredItems request, in order
    std::string error;           // empty: success
  } cases[] = {
      {"the stated limit", 1200, Value(uint32_t{500}), kNever, 0, kNever, {500, 500, 200}, ""},
      {"no stated limit: the client's own bound",
       4500,
       Value(uint32_t{0}),
       kNever,
       0,
       kNever,
       {2000, 2000, 500},
       ""},
      {"a limit that is no UInt32 counts as none",
       10,
       Value(int32_t{3}),
       kNever,
       0,
       kNever,
       {10},
       ""},
      {"unreadable limit, then too many operations",
       1200,
       std::nullopt,
       300,
       status::BadTooManyOperations,
       kNever,
       {1200, 600, 300, 300, 300, 300},
       ""},
      {"request too large",
       1000,
       Value(uint32_t{5000}),
       250,
       status::BadRequestTooLarge,
       kNever,
       {1000, 500, 250, 250, 250, 250},
       ""},
      {"a refused item ends it",
       1200,
       Value(uint32_t{500}),
       kNever,
       0,
       101 + 700,
       {500, 500},
       statusText(status::BadNodeIdUnknown)},
      {"a refused single item ends it",
       2,
       std::nullopt,
       0,
       status::BadTooManyOperations,
       kNever,
       {2, 1},
       statusText(status::BadTooManyOperations)},
      {"another refusal is not split",
       700,
       std::nullopt,
       0,
       status::BadTooManySubscriptions,
       kNever,
       {700},
       statusText(status::BadTooManySubscriptions)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> nodes;
    for (size_t i = 0; i < c.nodes; ++i) nodes.push_back("ns=1;s=N" + std::to_string(i));
    ScriptedSession server([&](const Request& r) {
      switch (r.typeId()) {
        case CreateSubscriptionRequest::kBinaryEncodingId:
          return reply(r.requestId, subscriptionCreated());
        case ReadRequest::kBinaryEncodingId:
          return readAnswer(r, c.limit);
        case CreateMonitoredItemsRequest::kBinaryEncodingId: {
          auto req = decodeMessage<CreateMonitoredItemsRequest>(r.body);
          if (req->itemsToCreate.size() > c.refuseAbove) {
            ServiceFault f;
            f.responseHeader.serviceResult.code = c.refusal;
            return reply(r.requestId, f);
          }
          std::vector<uint32_t> codes;
          for (const auto& item : req->itemsToCreate) {
            codes.push_back(item.requestedParameters.clientHandle == c.badHandle
                                ? status::BadNodeIdUnknown
                                : status::Good);
          }
          return reply(r.requestId, itemsCreated(codes));
        }
      }
      return std::string();  // Publish: left unanswered
    });
    std::vector<Request> requests = subscribeOnce(server, nodes, c.error, c.name);
    std::vector<size_t> calls;
    uint32_t nextHandle = 101;
    for (const Request& r : requests) {
      if (r.typeId() == ReadRequest::kBinaryEncodingId) {
        auto read = decodeMessage<ReadRequest>(r.body);
        ASSERT_TRUE(read && read->nodesToRead.size() == 2) << c.name;
        EXPECT_EQ(read->nodesToRead[0].nodeId, NodeId::makeNumeric(0, 11714)) << c.name;
        EXPECT_EQ(read->nodesToRead[1].nodeId, NodeId::makeNumeric(0, 24104)) << c.name;
        EXPECT_EQ(read->nodesToRead[0].attributeId, 13u) << c.name;
        EXPECT_EQ(read->nodesToRead[1].attributeId, 13u) << c.name;
      }
      if (r.typeId() != CreateMonitoredItemsRequest::kBinaryEncodingId) continue;
      auto req = decodeMessage<CreateMonitoredItemsRequest>(r.body);
      ASSERT_TRUE(req) << c.name;
      calls.push_back(req->itemsToCreate.size());
      // Each call goes on where the last accepted one ended, in node list order.
      bool refused = req->itemsToCreate.size() > c.refuseAbove;
      for (size_t i = 0; i < req->itemsToCreate.size(); ++i) {
        const MonitoredItemCreateRequest& m = req->itemsToCreate[i];
        ASSERT_EQ(m.requestedParameters.clientHandle, nextHandle + i) << c.name;
        ASSERT_EQ(m.itemToMonitor.nodeId, *parseNodeId(nodes[nextHandle + i - 101])) << c.name;
      }
      if (!refused) nextHandle += static_cast<uint32_t>(req->itemsToCreate.size());
    }
    EXPECT_EQ(calls, c.calls) << c.name;
  }
}

// Items beyond what one subscription holds go into further subscriptions with the same
// parameters: up front where the server states its limit, else where it refuses items with
// Bad_TooManyMonitoredItems (per item or for the whole call). Every node is created once, with
// its own handle. A refused subscription or item ends it, and the report says how far it got.
TEST(ClientSubscription, ItemsBeyondOneSubscriptionGoIntoFurtherOnes) {
  struct Case {
    const char* name;
    size_t nodes;
    std::optional<Value> stated;  // MaxMonitoredItemsPerSubscription as read
    size_t cap;                   // what a subscription really holds
    bool refuseWholeCall;         // over the cap: a fault for the call, else per item
    size_t maxSubscriptions;
    uint32_t badHandle;                   // refused as an unknown node (0: none)
    std::vector<size_t> perSubscription;  // items each subscription holds at the end
    std::string error;                    // empty: success
    SubscribeReport report;               // of a failure
  } cases[] = {
      {"the stated limit splits up front",
       1200,
       Value(uint32_t{500}),
       500,
       false,
       10,
       0,
       {500, 500, 200},
       "",
       {}},
      {"per-item refusals without a stated limit",
       1000,
       std::nullopt,
       400,
       false,
       10,
       0,
       {400, 400, 200},
       "",
       {}},
      {"a stated limit above the real one",
       1000,
       Value(uint32_t{700}),
       400,
       false,
       10,
       0,
       {400, 400, 200},
       "",
       {}},
      {"whole calls refused",
       1000,
       Value(uint32_t{0}),
       300,
       true,
       10,
       0,
       {250, 250, 250, 250},
       "",
       {}},
      {"one subscription is enough", 300, std::nullopt, 300, false, 10, 0, {300}, "", {}},
      {"a further subscription refused",
       1000,
       std::nullopt,
       400,
       false,
       2,
       0,
       {400, 400},
       statusText(status::BadTooManySubscriptions),
       {800, 2, "a further subscription", {}}},
      {"an unknown node in the second subscription",
       1000,
       Value(uint32_t{400}),
       400,
       false,
       10,
       101 + 450,
       {400, 399},
       statusText(status::BadNodeIdUnknown),
       {799, 2, "monitored items", {{450, status::BadNodeIdUnknown}}}},
      {"an empty subscription that takes nothing",
       3,
       std::nullopt,
       0,
       false,
       10,
       0,
       {0},
       statusText(status::BadTooManyMonitoredItems),
       {0,
        1,
        "monitored items",
        {{0, status::BadTooManyMonitoredItems},
         {1, status::BadTooManyMonitoredItems},
         {2, status::BadTooManyMonitoredItems}}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> nodes;
    for (size_t i = 0; i < c.nodes; ++i) nodes.push_back("ns=1;s=N" + std::to_string(i));
    std::map<uint32_t, std::vector<uint32_t>> held;  // subscription id -> handles
    uint32_t nextId = kSubscriptionId;
    ScriptedSession server([&](const Request& r) {
      switch (r.typeId()) {
        case CreateSubscriptionRequest::kBinaryEncodingId: {
          if (held.size() >= c.maxSubscriptions) {
            ServiceFault f;
            f.responseHeader.serviceResult.code = status::BadTooManySubscriptions;
            return reply(r.requestId, f);
          }
          held[nextId];
          return reply(r.requestId, subscriptionCreated(nextId++));
        }
        case ReadRequest::kBinaryEncodingId:
          return readAnswer(r, Value(uint32_t{0}), c.stated);
        case CreateMonitoredItemsRequest::kBinaryEncodingId: {
          auto req = decodeMessage<CreateMonitoredItemsRequest>(r.body);
          std::vector<uint32_t>& sub = held.at(req->subscriptionId);
          if (c.refuseWholeCall && sub.size() + req->itemsToCreate.size() > c.cap) {
            ServiceFault f;
            f.responseHeader.serviceResult.code = status::BadTooManyMonitoredItems;
            return reply(r.requestId, f);
          }
          std::vector<uint32_t> codes;
          for (const auto& item : req->itemsToCreate) {
            uint32_t handle = item.requestedParameters.clientHandle;
            uint32_t code = handle == c.badHandle ? status::BadNodeIdUnknown
                            : sub.size() >= c.cap ? status::BadTooManyMonitoredItems
                                                  : status::Good;
            if (code == status::Good) {
              EXPECT_EQ(item.itemToMonitor.nodeId, *parseNodeId(nodes[handle - 101])) << c.name;
              sub.push_back(handle);
            }
            codes.push_back(code);
          }
          return reply(r.requestId, itemsCreated(codes));
        }
      }
      return std::string();  // Publish: left unanswered
    });
    SubscribeReport report;
    size_t subscriptions = 0;
    {
      Client client(server.endpoint(), fastConfig());
      ASSERT_TRUE(client.connect()) << c.name;
      SubscriptionMonitor monitor(client, [](DataChanges&, auto, auto) { return true; });
      std::stop_source ctx;
      auto r = monitor.subscribe(ctx.get_token(), std::chrono::seconds(1),
                                 std::vector<std::string_view>(nodes.begin(), nodes.end()));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      } else {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.error) << c.name;
      }
      report = monitor.report();
      subscriptions = monitor.subscriptions().size();
      ctx.request_stop();
      monitor.close();
      client.close();
      server.join();
    }
    std::vector<size_t> sizes;
    std::set<uint32_t> handles;
    for (const auto& [id, sub] : held) {
      sizes.push_back(sub.size());
      handles.insert(sub.begin(), sub.end());
      EXPECT_LE(sub.size(), std::max<size_t>(c.cap, 1)) << c.name;
    }
    EXPECT_EQ(sizes, c.perSubscription) << c.name;
    EXPECT_EQ(subscriptions, c.perSubscription.size()) << c.name;
    size_t created = 0;
    for (size_t n : c.perSubscription) created += n;
    EXPECT_EQ(handles.size(), created) << c.name << ": a node created twice";
    if (!c.error.empty()) {
      EXPECT_EQ(report.monitored, c.report.monitored) << c.name;
      EXPECT_EQ(report.subscriptions, c.report.subscriptions) << c.name;
      EXPECT_EQ(report.refusal, c.report.refusal) << c.name;
      EXPECT_EQ(report.refused, c.report.refused) << c.name;
    }
  }
}

// What the revised interval and keep-alive count mean against the session time-out: whether
// the keep-alives keep the session, how long the server may hold a Publish request, how long it
// may stay silent before the subscriptions count as lost, and how long before the values stop
// counting as current. A count of 0 or an interval under 1 ms still gives limits no shorter than
// one Publish request may take, and huge ones saturate.
TEST(ClientSubscription, RevisedKeepAlivesAgainstTheSessionTimeout) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr uint32_t kHuge = 0xFFFFFFFF;
  const base::Duration request = seconds(10);
  const auto far = milliseconds(1ll << 40);  // where the keep-alive period saturates
  struct Case {
    const char* name;
    uint32_t intervalMs, keepAlive;
    base::Duration sessionTimeout;
    bool keeps;
    base::Duration timeout, silence, quiet;
  } cases[] = {
      {"the defaults", 1000, 5, seconds(30), true, seconds(10), seconds(25), milliseconds(10250)},
      {"a 10 s interval with the count for 1 s", 10000, 5, seconds(30), false, seconds(50),
       seconds(160), seconds(100)},
      {"a 10 s interval, count 1", 10000, 1, seconds(30), true, seconds(10), seconds(40),
       seconds(20)},
      {"a 10 s interval, count 2", 10000, 2, seconds(30), false, seconds(20), seconds(70),
       seconds(40)},
      {"exactly a third", 1000, 10, seconds(30), true, seconds(10), seconds(40), seconds(20)},
      {"count 0", 1000, 0, seconds(30), false, seconds(10), milliseconds(10250),
       milliseconds(10250)},
      {"an interval under 1 ms", 0, 5, seconds(30), true, seconds(10), milliseconds(10250),
       milliseconds(10250)},
      {"a short session time-out", 100, 3, milliseconds(900), true, seconds(10),
       milliseconds(10900), milliseconds(10250)},
      {"a huge count", 1000, kHuge, seconds(30), false, milliseconds(4294967295), 3 * far + request,
       2 * far},
      {"a huge count and interval", kHuge, kHuge, seconds(30), false, milliseconds(4294967295),
       3 * far + request, 2 * far},
  };
  for (const Case& c : cases) {
    SubscriptionInfo sub;
    sub.revisedPublishingIntervalMs = c.intervalMs;
    sub.revisedMaxKeepAliveCount = c.keepAlive;
    EXPECT_EQ(keepsSession(sub, c.sessionTimeout), c.keeps) << c.name;
    EXPECT_EQ(publishTimeout(sub, request), c.timeout) << c.name;
    EXPECT_EQ(silenceLimit(sub, request), c.silence) << c.name;
    EXPECT_EQ(quietLimit(sub, request), c.quiet) << c.name;
    EXPECT_GE(silenceLimit(sub, request), publishTimeout(sub, request)) << c.name;
  }
}

PublishResponse dataChange(uint32_t sequence, std::vector<uint32_t> handles,
                           std::vector<uint32_t> available) {
  PublishResponse r;
  r.subscriptionId = kSubscriptionId;
  r.availableSequenceNumbers = std::move(available);
  r.notificationMessage.sequenceNumber = sequence;
  DataChangeNotification dc;
  for (uint32_t h : handles) {
    MonitoredItemNotification n;
    n.clientHandle = h;
    n.value.mask = 0x01;
    n.value.value = Variant::make(Value(double(h)));
    dc.monitoredItems.push_back(n);
  }
  r.notificationMessage.notificationData.push_back(ExtensionObject::make(dc));
  return r;
}

std::vector<std::pair<uint32_t, uint32_t>> acks(const Request& r) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto req = decodeMessage<PublishRequest>(r.body);
  if (!req) return {{0xFFFFFFFF, 0xFFFFFFFF}};
  for (const auto& a : req->subscriptionAcknowledgements) {
    out.emplace_back(a.subscriptionId, a.sequenceNumber);
  }
  return out;
}

// One Publish answered after the other: data, the three tolerated failures (as a bad service
// result with sequence numbers, and as ServiceFaults) and then a failure that ends the cycle for
// good. Only the data's sequence number is acknowledged, once: the numbers a response says are
// available are not sent again.
TEST(ClientSubscription, PublishCycleAcknowledgesToleratesAndStops) {
  PublishResponse unknownSequence;
  unknownSequence.responseHeader.serviceResult.code = status::BadSequenceNumberUnknown;
  unknownSequence.subscriptionId = kSubscriptionId;
  unknownSequence.availableSequenceNumbers = {1, 5};
  auto fault = [](uint32_t code) {
    ServiceFault f;
    f.responseHeader.serviceResult.code = code;
    return f;
  };
  std::mutex mu;
  std::vector<DataChanges> got;
  int publishCount = 0;
  ScriptedSession server([&](const Request& r) -> std::string {
    switch (r.typeId()) {
      case CreateSubscriptionRequest::kBinaryEncodingId:
        return reply(r.requestId, subscriptionCreated());
      case ReadRequest::kBinaryEncodingId:
        return readAnswer(r, Value(uint32_t{100}));
      case CreateMonitoredItemsRequest::kBinaryEncodingId:
        return reply(r.requestId, itemsCreated({0}));
    }
    switch (publishCount++) {
      case 0:
        return reply(r.requestId, dataChange(1, {101, 999}, {1}));
      case 1:
        return reply(r.requestId, unknownSequence);
      case 2:
        return reply(r.requestId, fault(status::BadNoSubscription));
      case 3:
        return reply(r.requestId, fault(status::BadTimeout));
      default:
        return reply(r.requestId, fault(status::BadSessionIdInvalid));
    }
  });
  std::vector<Request> requests;
  {
    Client client(server.endpoint(), fastConfig());
    ASSERT_TRUE(client.connect());
    SubscriptionMonitor monitor(client, [&](DataChanges& m, auto, auto) {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      return true;
    });
    std::stop_source ctx;
    ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1), {"ns=1;s=A"}));
    ASSERT_EQ(monitor.items().size(), 1u);
    EXPECT_EQ(itemIndex(monitor.items(), 101), 0u);
    EXPECT_FALSE(itemIndex(monitor.items(), 999));
    EXPECT_FALSE(itemIndex(monitor.items(), 100));
    ASSERT_TRUE(eventually([&] { return monitor.ended().stop_requested(); }));
    EXPECT_EQ(monitor.endCause().text(), statusText(status::BadSessionIdInvalid));
    // The cycle has ended: no Publish follows the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(monitor.received(0), 2u);
    EXPECT_EQ(monitor.delivered(0), 0u);  // nobody has handled them
    monitor.handled(got.at(0));
    EXPECT_EQ(monitor.delivered(0), 2u);
    EXPECT_EQ(monitor.dropped(0), 0u);
    ctx.request_stop();
    monitor.close();
    client.close();
    server.join();
    requests = server.requests();
  }
  ASSERT_EQ(requests.size(), 8u);  // subscription, limit, items, five Publish requests
  using Acks = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(acks(requests[3]), Acks{});
  EXPECT_EQ(acks(requests[4]), (Acks{{kSubscriptionId, 1}}));
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(acks(requests[i]), Acks{}) << i;
  auto publish = decodeMessage<PublishRequest>(requests[3].body);
  ASSERT_TRUE(publish);
  // Keep-alive 5 times 100 ms, raised to the request time-out of 300 ms: 500 ms.
  EXPECT_EQ(publish->requestHeader.timeoutHint, 500u);

  // The two data changes of the one response came as one entry; the unknown handle is left to
  // the receiver.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 2u);
  ASSERT_EQ(got[0].notifications.size(), 1u);
  const auto& changes = got[0].notifications[0]->monitoredItems;
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].clientHandle, 101u);
  EXPECT_EQ(std::get<double>(changes[0].value.value.value), 101.0);
  EXPECT_EQ(changes[1].clientHandle, 999u);
  EXPECT_EQ(SubscriptionMonitor::unknownHandle(999).text(), "opcua: handle 999 not found");
}

// A Publish failure without a usable response ends the cycle for good and says why: there is
// nothing to go on with. A tolerated status code ends it too once the connection is gone.
TEST(ClientSubscription, PublishFailuresWithoutResponseEndTheCycle) {
  struct Case {
    const char* name;
    std::function<std::string(uint32_t requestId)> answer;
    std::string cause;  // how endCause() begins
  } cases[] = {
      {"undecodable response", [](uint32_t id) { return secured("MSG", 'F', id, "\x01\x00\x42"); },
       "opcua: "},
      {"damaged chunk",
       [](uint32_t id) {
         return frame("MSG", 'F', le32(kChannelId + 1) + le32(kTokenId) + le32(2) + le32(id));
       },
       "opcua: chunk for secure channel 8 on channel 7"},
      {"error message with a tolerated status",
       [](uint32_t) { return encodeError(status::BadTimeout, "idle"); },
       statusText(status::BadTimeout)},
  };
  for (const Case& c : cases) {
    std::atomic<int> publishes{0};
    ScriptedSession server([&](const Request& r) -> std::string {
      if (r.typeId() == CreateSubscriptionRequest::kBinaryEncodingId) {
        return reply(r.requestId, subscriptionCreated());
      }
      if (r.typeId() != PublishRequest::kBinaryEncodingId) return "";
      return publishes++ == 0 ? c.answer(r.requestId) : "";
    });
    {
      Client client(server.endpoint(), fastConfig());
      ASSERT_TRUE(client.connect()) << c.name;
      SubscriptionMonitor monitor(client, [](DataChanges&, auto, auto) { return true; });
      std::stop_source ctx;
      ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1), {})) << c.name;
      ASSERT_TRUE(eventually([&] { return monitor.ended().stop_requested(); })) << c.name;
      EXPECT_EQ(monitor.endCause().text().rfind(c.cause, 0), 0u)
          << c.name << ": " << monitor.endCause().text();
      // Longer than the Publish time-out (500 ms): a running cycle would have asked again.
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_EQ(publishes.load(), 1) << c.name;
      ctx.request_stop();
      monitor.close();
      client.close();
      server.join();
    }
  }
}

// Several subscriptions share one publish loop with one Publish request outstanding for each,
// against a server that answers several subscriptions and several messages of each back to back,
// and one that queues fewer requests than that and refuses the oldest, acknowledgements and all.
// Every data change reaches the sink once, in the server's order; every acknowledgement goes out
// once (a second copy would be Bad_SequenceNumberUnknown), and a Bad result for one changes
// nothing of the data.
TEST(ClientSubscription, SeveralSubscriptionsShareOnePublishLoop) {
  using testing::PublishEngine;
  struct Case {
    const char* name;
    PublishEngine::Options options;
    size_t backToBack;  // at least, in one write
  } cases[] = {
      {"back to back", {.subscriptions = 4, .queue = 100, .cycles = 6}, 4},
      {"a queue of 2", {.subscriptions = 4, .queue = 2, .cycles = 6}, 2},
      {"a queue of 1", {.subscriptions = 3, .queue = 1, .cycles = 4}, 1},
      {"Bad acknowledgement results",
       {.subscriptions = 3, .queue = 2, .cycles = 4, .badAckResults = true},
       2},
  };
  for (const Case& c : cases) {
    PublishEngine engine(c.options);
    ScriptedSession server([&](const Request& r) { return engine.handle(r); },
                           [&] { return engine.tick(); });
    std::mutex mu;
    std::map<uint32_t, std::vector<double>> values;  // per handle, as handed on
    std::map<uint32_t, std::set<uint32_t>> handles;  // per subscription
    {
      Client client(server.endpoint(), fastConfig());
      ASSERT_TRUE(client.connect()) << c.name;
      SubscriptionMonitor monitor(client, [&](DataChanges& changes, auto, auto) {
        std::lock_guard lock(mu);
        for (const auto& n : changes.notifications) {
          for (const MonitoredItemNotification& m : n->monitoredItems) {
            values[m.clientHandle].push_back(std::get<double>(m.value.value.value));
            handles[changes.subscriptionId].insert(m.clientHandle);
          }
        }
        return true;
      });
      std::stop_source ctx;
      std::vector<std::string> nodes = engine.nodes();
      ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1),
                                    std::vector<std::string_view>(nodes.begin(), nodes.end())))
          << c.name;
      ASSERT_EQ(monitor.subscriptions().size(), c.options.subscriptions) << c.name;
      // Every message sent, and the acknowledgement of each on its way.
      EXPECT_TRUE(eventually([&] { return engine.done() && engine.unacknowledged() == 0; }))
          << c.name << ": " << engine.unacknowledged() << " unacknowledged";
      EXPECT_FALSE(monitor.ended().stop_requested()) << c.name << monitor.endCause().text();
      ctx.request_stop();
      monitor.close();
      client.close();
      server.join();
    }
    for (size_t s = 0; s < c.options.subscriptions; ++s) {
      uint32_t handle = PublishEngine::kFirstHandle + uint32_t(s);
      EXPECT_EQ(values[handle], engine.values()) << c.name << ": item " << handle;
      EXPECT_EQ(handles[PublishEngine::kFirstId + uint32_t(s)], std::set<uint32_t>{handle})
          << c.name;
    }
    EXPECT_EQ(engine.badAcks(), (std::vector<std::pair<uint32_t, uint32_t>>{})) << c.name;
    EXPECT_GE(engine.mostBackToBack(), c.backToBack) << c.name;
    if (c.options.queue < c.options.subscriptions) {
      // One refusal for each request beyond the queue, and no more: each leaves one fewer
      // outstanding.
      EXPECT_EQ(engine.refused(), c.options.subscriptions - c.options.queue) << c.name;
      EXPECT_GE(engine.refusedWithAcks(), 1u) << c.name;
    } else {
      EXPECT_EQ(engine.refused(), 0u) << c.name;
    }
  }
}

// The subscriptions are lost when the server answers no Publish request for three keep-alive
// periods plus the request time-out (1.8 s here), answers Bad_NoSubscription that long, ends a
// subscription (a Bad status change) or gives it to another session (GoodSubscriptionTransferred).
// Keep-alives, the tolerated faults that the server sends and a plain Good status change keep
// them.
TEST(ClientSubscription, ASilentServerOrAnEndedSubscriptionIsALostOne) {
  auto fault = [](uint32_t code) {
    ServiceFault f;
    f.responseHeader.serviceResult.code = code;
    return f;
  };
  auto statusChange = [](uint32_t code) {
    PublishResponse r;
    r.subscriptionId = kSubscriptionId;
    r.notificationMessage.sequenceNumber = 1;
    StatusChangeNotification n;
    n.status.code = code;
    r.notificationMessage.notificationData.push_back(ExtensionObject::make(n));
    return r;
  };
  PublishResponse keepAlive;
  keepAlive.subscriptionId = kSubscriptionId;
  keepAlive.notificationMessage.sequenceNumber = 1;
  const auto limit = std::chrono::milliseconds(1800);
  struct Case {
    const char* name;
    std::function<std::string(uint32_t requestId)> answer;  // after 100 ms
    std::string cause;  // how endCause() begins; empty: not lost
    bool slow;          // lost only after the limit
  } cases[] = {
      {"silence", [](uint32_t) { return std::string(); },
       "the server has answered no Publish request for ", true},
      {"Bad_NoSubscription",
       [&](uint32_t id) { return reply(id, fault(status::BadNoSubscription)); },
       "the server has answered Bad_NoSubscription for ", true},
      {"a Bad status change",
       [&](uint32_t id) { return reply(id, statusChange(status::BadTimeout)); },
       "subscription 42 ended by the server: " + statusText(status::BadTimeout), false},
      {"keep-alives", [&](uint32_t id) { return reply(id, keepAlive); }, "", false},
      {"Bad_Timeout from the server",
       [&](uint32_t id) { return reply(id, fault(status::BadTimeout)); }, "", false},
      {"a transfer to another session",
       [&](uint32_t id) { return reply(id, statusChange(status::GoodSubscriptionTransferred)); },
       "subscription 42 ended by the server: " + statusText(status::GoodSubscriptionTransferred),
       false},
      {"a plain Good status change",
       [&](uint32_t id) { return reply(id, statusChange(0x00000400)); }, "", false},
  };
  for (const Case& c : cases) {
    ScriptedSession server([&](const Request& r) -> std::string {
      if (r.typeId() == CreateSubscriptionRequest::kBinaryEncodingId) {
        return reply(r.requestId, subscriptionCreated());
      }
      if (r.typeId() != PublishRequest::kBinaryEncodingId) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return c.answer(r.requestId);
    });
    Client client(server.endpoint(), fastConfig());
    ASSERT_TRUE(client.connect()) << c.name;
    SubscriptionMonitor monitor(client, [](DataChanges&, auto, auto) { return true; });
    std::stop_source ctx;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1), {})) << c.name;
    EXPECT_EQ(silenceLimit(monitor.subscriptions()[0], client.config().RequestTimeout), limit);
    if (c.cause.empty()) {
      std::this_thread::sleep_for(limit + std::chrono::milliseconds(700));
      EXPECT_FALSE(monitor.ended().stop_requested()) << c.name << ": " << monitor.endCause().text();
    } else {
      ASSERT_TRUE(eventually([&] { return monitor.ended().stop_requested(); })) << c.name;
      EXPECT_EQ(monitor.endCause().text().rfind(c.cause, 0), 0u)
          << c.name << ": " << monitor.endCause().text();
      if (c.slow) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, limit) << c.name;
      }
    }
    ctx.request_stop();
    monitor.close();
    client.close();
    server.join();
  }
}

// A sink without room holds the loop: it sends no further Publish request until the sink has
// taken what it holds, however long that takes (longer than the silence limit here, which such a
// hold neither trips nor lets the values count as quiet), and then goes on; every change reaches
// the sink once, in order.
TEST(ClientSubscription, AFullSinkHoldsThePublishRequests) {
  std::atomic<uint32_t> publishes{0};
  ScriptedSession server([&](const Request& r) -> std::string {
    switch (r.typeId()) {
      case CreateSubscriptionRequest::kBinaryEncodingId:
        return reply(r.requestId, subscriptionCreated());
      case PublishRequest::kBinaryEncodingId: {
        uint32_t sequence = ++publishes;
        DataChangeNotification dc;
        for (uint32_t i = 0; i < 2; ++i) {
          MonitoredItemNotification n;
          n.clientHandle = 101;
          n.value.mask = 0x01;
          n.value.value = Variant::make(Value(double(2 * sequence + i)));
          dc.monitoredItems.push_back(n);
        }
        PublishResponse resp;
        resp.subscriptionId = kSubscriptionId;
        resp.notificationMessage.sequenceNumber = sequence;
        resp.notificationMessage.notificationData.push_back(ExtensionObject::make(dc));
        return reply(r.requestId, resp);
      }
    }
    return "";
  });
  Client client(server.endpoint(), fastConfig());
  ASSERT_TRUE(client.connect());
  base::BoundedQueue<DataChanges> queue(1);
  SubscriptionMonitor monitor(client, [&](DataChanges& c, auto until, std::stop_token stop) {
    return queue.push(c, until, stop);
  });
  std::stop_source ctx;
  ASSERT_TRUE(monitor.subscribe(ctx.get_token(), std::chrono::seconds(1), {}));
  const auto limit = silenceLimit(monitor.subscriptions()[0], client.config().RequestTimeout);
  // One answer in the queue, the next held.
  ASSERT_TRUE(eventually([&] { return monitor.received(0) == 4; }));
  std::this_thread::sleep_for(limit + std::chrono::milliseconds(300));
  EXPECT_EQ(publishes.load(), 2u);
  EXPECT_FALSE(monitor.ended().stop_requested()) << monitor.endCause().text();
  EXPECT_LT(std::chrono::steady_clock::now() - monitor.lastAnswer(),
            std::chrono::milliseconds(100));

  std::vector<double> values;  // as taken: 2, 3, 4, ... when none is lost or repeated
  DataChanges entry;
  while (values.size() < 40) {
    ASSERT_EQ(queue.pop(entry, std::chrono::seconds(5), {}), decltype(queue)::Outcome::Item);
    for (const auto& n : entry.notifications) {
      for (const MonitoredItemNotification& m : n->monitoredItems) {
        values.push_back(std::get<double>(m.value.value.value));
      }
    }
    monitor.handled(entry);
  }
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], double(i + 2)) << i;
  EXPECT_GE(publishes.load(), 20u);
  EXPECT_FALSE(monitor.ended().stop_requested()) << monitor.endCause().text();
  ctx.request_stop();
  monitor.close();
  // What arrived and was not taken waits in the queue (one entry) or in the loop (one answer).
  EXPECT_EQ(monitor.delivered(0), values.size());
  EXPECT_LE(monitor.received(0), values.size() + 2 * 2);
  client.close();
  server.join();
}

// How the loop hands on one Publish response: the data changes of one of the monitor's
// subscriptions as one entry, whatever the acknowledgement results say and whatever else the
// message carries. Changes of a subscription not ours are logged and dropped; those the sink has
// no room for are held and handed on later, in order; both count until the consumer has handled
// them.
TEST(ClientSubscription, HandingOnAResponse) {
  ScriptedSession server([&](const Request& r) {
    if (r.typeId() == CreateSubscriptionRequest::kBinaryEncodingId) {
      return reply(r.requestId, subscriptionCreated());
    }
    return std::string();
  });
  Client client(server.endpoint(), fastConfig());
  ASSERT_TRUE(client.connect());
  std::vector<DataChanges> entries;
  bool accept = true;
  SubscriptionMonitor monitor(client, [&](DataChanges& c, auto, auto) {
    if (!accept) return false;
    entries.push_back(std::move(c));
    return true;
  });
  // A context stopped already: the publish loop ends at once, and the test drives the monitor.
  std::stop_source stopped;
  stopped.request_stop();
  ASSERT_TRUE(monitor.subscribe(stopped.get_token(), std::chrono::seconds(1), {}));
  StderrCapture capture;

  PublishResponse other = dataChange(1, {101}, {});
  other.subscriptionId = 7;
  monitor.handle(other);
  EXPECT_TRUE(entries.empty());

  // A Bad acknowledgement result, a status change and a notification of an unknown type beside
  // two data change notifications: both go on as one entry.
  PublishResponse mixed = dataChange(2, {101}, {});
  mixed.results = {StatusCode{0}, StatusCode{status::BadSequenceNumberUnknown}};
  mixed.notificationMessage.notificationData.push_back(
      ExtensionObject::make(StatusChangeNotification{}));
  ExtensionObject strange;
  strange.typeId = NodeId::makeNumeric(0, 12345);
  strange.encoding = 1;
  strange.body = "x";
  mixed.notificationMessage.notificationData.push_back(strange);
  PublishResponse more = dataChange(3, {101, 102, 103}, {});
  mixed.notificationMessage.notificationData.push_back(
      more.notificationMessage.notificationData[0]);
  monitor.handle(mixed, std::vector<SubscriptionAcknowledgement>{{kSubscriptionId, 1}, {7, 1}});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].subscriptionId, kSubscriptionId);
  EXPECT_EQ(entries[0].count, 4u);
  ASSERT_EQ(entries[0].notifications.size(), 2u);
  const auto& data = mixed.notificationMessage.notificationData;
  EXPECT_EQ(entries[0].notifications[0].get(), data[0].as<DataChangeNotification>());
  EXPECT_EQ(entries[0].notifications[1].get(), data[3].as<DataChangeNotification>());
  EXPECT_EQ(monitor.received(0), 4u);
  EXPECT_EQ(monitor.dropped(0), 4u);  // not handled yet
  monitor.handled(entries[0]);
  EXPECT_EQ(monitor.delivered(0), 4u);
  EXPECT_EQ(monitor.dropped(0), 0u);

  // A keep-alive hands nothing on. Without room the entries wait, and go on in order once there
  // is.
  PublishResponse keepAlive;
  keepAlive.subscriptionId = kSubscriptionId;
  keepAlive.notificationMessage.sequenceNumber = 4;
  monitor.handle(keepAlive);
  EXPECT_EQ(entries.size(), 1u);
  accept = false;
  monitor.handle(more);
  PublishResponse last = dataChange(5, {102}, {});
  monitor.handle(last);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(monitor.received(0), 8u);
  EXPECT_EQ(monitor.dropped(0), 4u);
  accept = true;
  PublishResponse after = dataChange(6, {103}, {});
  monitor.handle(after);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].count, 3u);
  EXPECT_EQ(entries[2].notifications[0]->monitoredItems[0].clientHandle, 102u);
  EXPECT_EQ(entries[3].notifications[0]->monitoredItems[0].clientHandle, 103u);
  for (size_t i = 1; i < entries.size(); ++i) monitor.handled(entries[i]);
  EXPECT_EQ(monitor.received(0), 9u);
  EXPECT_EQ(monitor.dropped(0), 0u);
  EXPECT_FALSE(monitor.ended().stop_requested());
  capture.restore();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Dropped 1 data changes of subscription 7, which is not one of ours"}));
  monitor.close();
  client.close();
  server.join();
}

}  // namespace
}  // namespace opcua
