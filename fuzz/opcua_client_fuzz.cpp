// The client's response path in an open session. A scripted server on a loopback port answers
// the Hello, OpenSecureChannel, CreateSession, ActivateSession and the subscription set-up
// (subscription 42 with three monitored items, handles 101-103) properly; the client, the
// session and a SubscriptionMonitor are made once and reused. Each input then sends one request
// and the server answers it with the fuzzed bytes:
//   byte 0: the request: CreateSubscription, CreateMonitoredItems, DeleteSubscriptions,
//           Publish (its notifications handed to the monitor), CloseSession (by close()), or
//           the browse services: a Browse of one node, the BrowseNext after a Browse that the
//           server answers with a continuation point, or a Read of three attributes.
//   byte 1: bit 7 set: the rest is the raw byte stream of the answer, written before the server
//           ends the connection (on a connection opened for this input, so the request id is
//           always 6); clear: the rest is the message body, sent in chunks of a size chosen by
//           the low bits, with the request's id.
// As a body, the answer must reach the client unchanged: the request succeeds exactly when the
// body decodes and meets the request's contract, and fails with the decoder's own error when it
// does not decode; in more chunks than the client allows, it must fail. The monitor must hand on
// every data change of subscription 42 in order, with its item's node and the value unchanged,
// and an error for an unknown handle. The browse services must hand on each result unchanged and
// succeed only when nothing is left to follow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/wait.h"
#include "lib/opcua/browse.h"
#include "lib/opcua/client.h"
#include "lib/opcua/message.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/subscription.h"
#include "tests/lib/opcua/client_fake_session.h"

namespace {

using opcua::testing::Request;

constexpr uint32_t kSubscriptionId = 42;
constexpr uint32_t kOtherSubscriptionId = 43;
const std::vector<std::string_view> kNodes = {"ns=1;s=Temperature", "i=2258",
                                              "ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a"};
constexpr uint32_t kFirstHandle = 101;
// Chunk bodies the server splits an answer into; the smallest make more chunks than the
// client's limit of 512 for the larger inputs.
constexpr size_t kChunkBodies[] = {65535 - 24, 4096, 1000, 100, 64};
constexpr size_t kClientChunkLimit = 512;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// What the server sends for the next request the fuzzed operation makes.
struct Answer {
  bool raw = false;
  std::string bytes;
  size_t chunkBody = 0;
  uint32_t forType = 0;  // the binary encoding id of the request it answers; 0: the next one
};

// The server's side of one connection. Reads wait as long as the client stays (an input may
// come seconds after the last one) but end when the server stops.
class Conn {
 public:
  Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}

  // One request: chunk type, request id and body; an empty type at end of stream.
  Request readRequest() {
    Request r;
    std::string header = read(8);
    if (header.size() < 8) return r;
    uint32_t size = opcua::getU32(header, 4);
    if (size < 24 || size > (1u << 20)) return r;
    std::string chunk = header + read(size - 8);
    if (chunk.size() != size) return r;
    size_t at = 12;  // after the message header and the channel id
    if (chunk.compare(0, 3, "OPN") == 0) {
      for (int i = 0; i < 3 && at + 4 <= chunk.size(); ++i) {  // policy, certificate, thumbprint
        uint32_t n = opcua::getU32(chunk, at);
        at += 4 + (n == 0xFFFFFFFF ? 0 : n);
      }
    } else {
      at += 4;  // token id
    }
    if (at + 8 > chunk.size()) return r;
    r.type = chunk.substr(0, 3);
    r.requestId = opcua::getU32(chunk, at + 4);
    r.body = chunk.substr(at + 8);
    return r;
  }
  std::string readHello() {
    std::string header = read(8);
    if (header.size() < 8) return "";
    uint32_t size = opcua::getU32(header, 4);
    return size >= 8 && size < 65536 ? header + read(size - 8) : "";
  }
  void write(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n && !stop_) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0) continue;
      if (ready < 0) break;
      ssize_t got = ::recv(fd_, out.data() + done, n - done, 0);
      if (got <= 0) break;
      done += size_t(got);
    }
    out.resize(done);
    return out;
  }

  int fd_;
  const std::atomic<bool>& stop_;
};

class Server {
 public:
  Server() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      broken("cannot listen on loopback");
    }
    endpoint_ = "opc.tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(listenFd_);
  }
  const std::string& endpoint() const { return endpoint_; }

  void arm(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    answer_.reset();
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Conn conn(fd, stop_);
      serve(conn);
      ::close(fd);
    }
  }

  void serve(Conn& c) {
    using namespace opcua;
    using testing::reply;
    if (c.readHello().empty()) return;
    c.write(testing::ack(0, 65535, 65535, 0, 0));
    while (true) {
      Request r = c.readRequest();
      if (r.type.empty() || r.type == "CLO") return;
      if (r.type == "OPN") {
        c.write(testing::openResponse(r.requestId, 3600000));
        continue;
      }
      uint32_t type = r.typeId();
      if (type != CreateSessionRequest::kBinaryEncodingId &&
          type != ActivateSessionRequest::kBinaryEncodingId) {
        std::optional<Answer> a;
        {
          std::lock_guard lock(mutex_);
          if (answer_ && (answer_->forType == 0 || answer_->forType == type)) a.swap(answer_);
        }
        if (a && a->raw) {
          c.write(a->bytes);
          c.closeWrite();
          while (!c.readRequest().type.empty()) {
          }
          return;
        }
        if (a) {
          writeChunks(c, r.requestId, a->bytes, a->chunkBody);
          continue;
        }
      }
      switch (type) {
        case CreateSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, testing::createSessionResponse()));
          break;
        case ActivateSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, ActivateSessionResponse{}));
          break;
        case CreateSubscriptionRequest::kBinaryEncodingId: {
          CreateSubscriptionResponse s;
          s.subscriptionId = kSubscriptionId;
          s.revisedPublishingInterval = 1000;
          s.revisedLifetimeCount = 10000;
          s.revisedMaxKeepAliveCount = 3000;
          c.write(reply(r.requestId, s));
          break;
        }
        case CreateMonitoredItemsRequest::kBinaryEncodingId: {
          CreateMonitoredItemsResponse m;
          m.results.resize(kNodes.size());
          c.write(reply(r.requestId, m));
          break;
        }
        case CloseSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, CloseSessionResponse{}));
          break;
        case BrowseRequest::kBinaryEncodingId: {
          // One reference and a continuation point for the rest.
          BrowseResponse b;
          b.results.resize(1);
          b.results[0].continuationPoint = ByteString("cp");
          b.results[0].references.resize(1);
          c.write(reply(r.requestId, b));
          break;
        }
        default: {
          ServiceFault f;
          f.responseHeader.serviceResult.code = 0x800B0000;  // Bad_ServiceUnsupported
          c.write(reply(r.requestId, f));
        }
      }
    }
  }

  static void writeChunks(Conn& c, uint32_t requestId, const std::string& body, size_t chunkBody) {
    std::string out;
    size_t at = 0;
    do {
      std::string part = body.substr(at, chunkBody);
      at += part.size();
      out += opcua::testing::secured("MSG", at < body.size() ? 'C' : 'F', requestId, part);
    } while (at < body.size());
    c.write(out);
  }

  int listenFd_ = -1;
  std::string endpoint_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<Answer> answer_;
  std::thread thread_;
};

// The client, its session and the monitor of subscription 42.
struct Session {
  enum class State { Fresh, Used, Closed };

  explicit Session(const std::string& endpoint) {
    opcua::ClientConfig config;
    // Every answer comes at once or the connection ends: a request left waiting is a hang, and
    // the fuzzer's own time-out must see it rather than a quiet Bad_Timeout.
    config.RequestTimeout = std::chrono::seconds(30);
    config.SessionName = "fuzz";
    client = std::make_unique<opcua::Client>(endpoint, config);
    if (auto r = client->connect(); !r) broken("cannot connect to the scripted server");
    monitor = std::make_unique<opcua::SubscriptionMonitor>(
        *client, [this](opcua::DataChanges& c, auto, auto) {
          entries.push_back(std::move(c));
          return true;
        });
    // A context stopped already: the publish loop ends at once; the input drives the monitor.
    std::stop_source stopped;
    stopped.request_stop();
    if (auto r = monitor->subscribe(stopped.get_token(), std::chrono::seconds(1), kNodes); !r) {
      broken("cannot subscribe on the scripted server");
    }
    if (monitor->subscriptions().front().id != kSubscriptionId)
      broken("unexpected subscription id");
  }
  ~Session() {
    monitor.reset();
    (void)client->close();
  }

  std::unique_ptr<opcua::Client> client;
  std::unique_ptr<opcua::SubscriptionMonitor> monitor;
  std::vector<opcua::DataChanges> entries;
  State state = State::Fresh;
};

// The outcome of one operation and whether the body alone says it must succeed.
// A checked request must also have a Good service result; an unchecked one takes any.
template <class Resp>
void checkOutcome(bool ok, const std::string* error, const base::Result<Resp>& direct,
                  bool contractHolds, bool tooManyChunks, bool checked = true) {
  if (tooManyChunks) {
    if (ok) broken("an answer over the chunk limit was taken");
    return;
  }
  if (!direct) {
    if (ok) broken("an answer that does not decode was taken");
    if (*error != direct.error().text()) {
      std::fprintf(stderr, "client: %s\ndirect: %s\n", error->c_str(),
                   direct.error().text().c_str());
      broken("the client's error is not the decoder's");
    }
    return;
  }
  bool good = !checked || direct->responseHeader.serviceResult.code == opcua::status::Good;
  if (ok != (good && contractHolds)) {
    std::fprintf(stderr, "client ok=%d good=%d contract=%d %s\n", ok, good, contractHolds,
                 error ? error->c_str() : "");
    broken("the outcome does not follow from the answer");
  }
}

// The monitor must hand on the data changes of subscription 42 as one entry, in order, and
// know exactly the handles it gave out.
void checkMonitor(const opcua::SubscriptionMonitor& monitor, const opcua::PublishResponse& resp,
                  const std::vector<opcua::DataChanges>& entries) {
  std::vector<const opcua::DataChangeNotification*> want;
  size_t count = 0;
  for (const opcua::ExtensionObject& e : resp.notificationMessage.notificationData) {
    if (resp.subscriptionId != kSubscriptionId) break;
    const auto* dc = e.as<opcua::DataChangeNotification>();
    if (!dc || dc->monitoredItems.empty()) continue;
    want.push_back(dc);
    count += dc->monitoredItems.size();
    for (const opcua::MonitoredItemNotification& n : dc->monitoredItems) {
      uint32_t index = n.clientHandle - kFirstHandle;
      auto found = opcua::itemIndex(monitor.items(), n.clientHandle);
      if (index < kNodes.size() ? found != index : found.has_value()) {
        broken("a client handle leads to the wrong item");
      }
    }
  }
  if (want.empty()) {
    if (!entries.empty()) broken("the monitor handed on more than the data changes");
    return;
  }
  if (entries.size() != 1 || entries[0].count != count) {
    broken("the data changes of one response were not handed on as one entry");
  }
  std::vector<const opcua::DataChangeNotification*> got;
  for (const auto& n : entries[0].notifications) got.push_back(n.get());
  if (got != want) broken("the data changes were copied, reordered or lost on the way");
}

// One Publish as the publish loop sends it and reads its answer, in which a Bad service result
// is an answer: the decoded response, or why there is none.
base::Result<opcua::PublishResponse> publishOnce(opcua::Client& client) {
  auto replies = std::make_shared<opcua::Replies>();
  auto id = client.post(opcua::PublishRequest{}, replies);
  if (!id) return base::fail(id.error());
  auto reply = replies->next(base::deadlineAfter(std::chrono::seconds(30)), {});
  if (!reply) {
    client.forget(*id);
    return base::fail("opcua: no answer");
  }
  if (!reply->result) return base::fail(reply->result.error());
  return opcua::decodeMessage<opcua::PublishResponse>(reply->result->body);
}

template <class T>
const std::string* errorText(const base::Result<T>& r) {
  return r ? nullptr : &r.error().text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  static std::unique_ptr<Session> session;
  if (size < 2) return 0;
  const uint8_t op = data[0] % 8;
  const bool raw = data[1] & 0x80;
  const size_t chunkBody = kChunkBodies[(data[1] & 0x7F) % std::size(kChunkBodies)];
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (session && (session->state == Session::State::Closed ||
                  (raw && session->state != Session::State::Fresh))) {
    session.reset();
  }
  if (!session) session = std::make_unique<Session>(server.endpoint());
  Session& s = *session;
  s.state = raw || op == 4 ? Session::State::Closed : Session::State::Used;
  s.entries.clear();
  server.arm(Answer{raw, body, chunkBody,
                    op == 6 ? opcua::BrowseNextRequest::kBinaryEncodingId : uint32_t{0}});

  const size_t chunks = body.empty() ? 1 : (body.size() + chunkBody - 1) / chunkBody;
  const bool tooMany = chunks > kClientChunkLimit;
  opcua::Client& client = *s.client;
  switch (op) {
    case 0: {
      auto r = opcua::createSubscription(client, std::chrono::seconds(1));
      // A failed request may have ended the connection: the next input starts afresh.
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      auto direct = opcua::decodeMessage<opcua::CreateSubscriptionResponse>(body);
      checkOutcome(bool(r), errorText(r), direct, direct && direct->subscriptionId != 0, tooMany);
      if (r && r->id != direct->subscriptionId) broken("subscription id changed on the way");
      break;
    }
    case 1: {
      std::vector<opcua::MonitorItem> items;
      for (size_t i = 0; i < kNodes.size(); ++i) {
        items.push_back({uint32_t(kFirstHandle + i), *opcua::parseNodeId(kNodes[i])});
      }
      auto r = opcua::createMonitoredItemResults(client, kSubscriptionId, items);
      // A failed request may have ended the connection: the next input starts afresh.
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      auto direct = opcua::decodeMessage<opcua::CreateMonitoredItemsResponse>(body);
      bool sized = direct && direct->results.size() == items.size();
      checkOutcome(bool(r), errorText(r), direct, sized, tooMany);
      for (size_t i = 0; r && sized && i < items.size(); ++i) {
        if ((*r)[i] != direct->results[i].statusCode.code) broken("an item's status changed");
      }
      break;
    }
    case 2: {
      auto r = opcua::deleteSubscriptions(client, {kOtherSubscriptionId});
      // A failed request may have ended the connection: the next input starts afresh.
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      checkOutcome(bool(r), errorText(r),
                   opcua::decodeMessage<opcua::DeleteSubscriptionsResponse>(body), true, tooMany);
      break;
    }
    case 3: {
      auto r = publishOnce(client);
      // A failed request may have ended the connection: the next input starts afresh.
      if (!r) s.state = Session::State::Closed;
      if (!raw) {
        auto direct = opcua::decodeMessage<opcua::PublishResponse>(body);
        checkOutcome(bool(r), errorText(r), direct, true, tooMany, false);
        if (r && opcua::encodeMessage(*r) != opcua::encodeMessage(*direct)) {
          broken("the publish response changed on the way");
        }
      }
      // The publish loop hands on only what a response with a Good service result carries.
      if (!r || r->responseHeader.serviceResult.code != opcua::status::Good) break;
      s.monitor->handle(*r);
      checkMonitor(*s.monitor, *r, s.entries);
      break;
    }
    case 4: {
      auto r = client.close();
      // A failed request may have ended the connection: the next input starts afresh.
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      checkOutcome(bool(r), errorText(r), opcua::decodeMessage<opcua::CloseSessionResponse>(body),
                   true, tooMany);
      break;
    }
    case 5:
    case 6: {
      // A Browse of one node, answered by the input (5); or answered with a continuation point,
      // whose BrowseNext the input answers (6).
      opcua::Browser browser(client, opcua::OperationLimits{});
      opcua::BrowseDescription node;
      node.nodeId = opcua::NodeId::makeNumeric(0, 85);
      std::vector<opcua::BrowseResult> parts;
      auto r = browser.browse(std::span(&node, 1), [&](size_t at, opcua::BrowseResult& part) {
        if (at != 0) broken("a result for a node not browsed");
        parts.push_back(part);
        return true;
      });
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      // The input's results must reach the sink unchanged, and the browse succeeds only when
      // its one result leaves nothing to follow (a node refused for want of a free continuation
      // point fails it: with one node, no other frees one).
      auto results = [&](const auto& resp) {
        bool one = resp.results.size() == 1;
        const opcua::BrowseResult* last = one ? &resp.results[0] : nullptr;
        bool done = one &&
                    (op == 6 || last->statusCode.code != opcua::status::BadNoContinuationPoints) &&
                    (!last->statusCode.isGood() || last->continuationPoint.empty());
        checkOutcome(bool(r), errorText(r), base::Result<std::decay_t<decltype(resp)>>(resp), done,
                     tooMany);
        if (r && opcua::encodeToBytes(parts.back()) != opcua::encodeToBytes(*last)) {
          broken("a browse result changed on the way");
        }
      };
      if (op == 5) {
        auto direct = opcua::decodeMessage<opcua::BrowseResponse>(body);
        if (direct) {
          results(*direct);
        } else {
          checkOutcome(bool(r), errorText(r), direct, false, tooMany);
        }
      } else {
        auto direct = opcua::decodeMessage<opcua::BrowseNextResponse>(body);
        if (direct) {
          results(*direct);
        } else {
          checkOutcome(bool(r), errorText(r), direct, false, tooMany);
        }
      }
      break;
    }
    case 7: {
      opcua::Browser browser(client, opcua::OperationLimits{});
      std::vector<opcua::ReadValueId> items(3);
      for (uint32_t i = 0; i < 3; ++i) {
        items[i].nodeId = opcua::NodeId::makeNumeric(0, 2259);
        items[i].attributeId = opcua::attribute::DataType + i;
      }
      auto r = browser.read(items);
      if (!r) s.state = Session::State::Closed;
      if (raw) break;
      auto direct = opcua::decodeMessage<opcua::ReadResponse>(body);
      checkOutcome(bool(r), errorText(r), direct, direct && direct->results.size() == 3, tooMany);
      for (size_t i = 0; r && i < 3; ++i) {
        if (opcua::encodeToBytes((*r)[i]) != opcua::encodeToBytes(direct->results[i])) {
          broken("an attribute value changed on the way");
        }
      }
      break;
    }
  }
  server.disarm();
  return 0;
}
