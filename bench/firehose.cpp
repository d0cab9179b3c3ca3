// firehose: a minimal OPC UA server (security None, anonymous) for measuring how many data
// changes a client can take. It has no address space: it accepts every session, subscription and
// monitored item, and answers each Publish at once with a pre-encoded response of N Double data
// changes for the client's items in turn. Only the headers, the sequence number and the results
// of the acknowledgements are written per response.
//
// With --period S it is instead a plant's server: every item's value changes once every S
// seconds, the items spread evenly over the period (item i in publishing interval i mod the
// intervals of a period), and the first value of each is due once it is monitored. Due values wait
// in order for a Publish request and go out as data changes of at most N per response (N also
// bounded by the subscription's MaxNotificationsPerPublish); with nothing due for a keep-alive
// period a waiting request gets a keep-alive.
//
// usage: firehose [--port P] [--changes N] [--rate R] [--period S]
//   --port P     TCP port on 127.0.0.1 (0, the default: any free port)
//   --changes N  data changes per Publish response (default 1000)
//   --rate R     at most R data changes per second and connection: a Publish is answered when
//                its response is due (default 0: at once)
//   --period S   every item changes once every S seconds (default 0: the firehose above)
// Prints "ready PORT" once it listens. Commands on standard input, one per line: "count" prints
// "sent N" (data changes written so far, all connections); "freeze" stops answering Publish
// requests, waits for responses being written, then prints "sent N". End of input ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/opcua/client.h"
#include "lib/opcua/message.h"
#include "lib/opcua/uacp.h"

namespace {

using namespace opcua;

constexpr uint32_t kChannelId = 1;
constexpr uint32_t kTokenId = 1;
constexpr uint32_t kMaxChunk = 1 << 20;  // the largest chunk we accept from a client
constexpr int64_t kTimestamp = 134000000000000000;

// Published figures and the freeze switch, shared by every connection.
std::mutex gMutex;
std::condition_variable gIdle;
bool gFrozen = false;
int gWriting = 0;
uint64_t gSent = 0;
size_t gChanges = 1000;
double gRate = 0;
double gPeriod = 0;

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { ::close(fd_); }

  // Reads exactly n bytes; false at the end of the stream.
  bool read(size_t n, std::string& out) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  bool writeAll(std::vector<iovec> parts) {
    size_t at = 0;
    while (at < parts.size()) {
      msghdr m{};
      m.msg_iov = parts.data() + at;
      m.msg_iovlen = std::min<size_t>(parts.size() - at, 1024);
      ssize_t r = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (r < 0) return false;
      auto left = static_cast<size_t>(r);
      while (at < parts.size() && left >= parts[at].iov_len) left -= parts[at++].iov_len;
      if (at < parts.size()) {
        parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
        parts[at].iov_len -= left;
      }
    }
    return true;
  }

 private:
  int fd_;
};

std::string u32(uint32_t v) {
  std::string s;
  putU32(s, v);
  return s;
}

class Session {
 public:
  explicit Session(int fd) : conn_(fd) {}

  void run() {
    std::string head, rest;
    // Hello: the client's receive buffer bounds our chunks.
    if (!conn_.read(8, head) || head.compare(0, 3, "HEL") != 0) return;
    uint32_t size = getU32(head, 4);
    if (size < 28 || size > kMaxChunk || !conn_.read(size - 8, rest)) return;
    chunkSize_ = std::max<uint32_t>(getU32(rest, 4), kMinBufferSize);
    std::string ack =
        "ACKF" + u32(28) + u32(0) + u32(kMaxChunk) + u32(chunkSize_) + u32(64 << 20) + u32(0);
    if (!send(ack)) return;
    std::string body;
    while (conn_.read(8, head)) {
      size = getU32(head, 4);
      if (size < 24 || size > kMaxChunk || !conn_.read(size - 8, rest)) return;
      std::string type = head.substr(0, 3);
      if (type == "CLO") return;
      std::lock_guard lock(mutex_);  // the ticker answers Publish requests too
      size_t at = 4;                 // after the channel id
      if (type == "OPN") {
        for (int i = 0; i < 3; ++i) {  // policy URI, certificate, thumbprint
          uint32_t n = getU32(rest, at);
          at += 4 + (n == 0xFFFFFFFF ? 0 : n);
        }
      } else {
        at += 4;  // token id
      }
      uint32_t requestId = getU32(rest, at + 4);
      body.append(rest, at + 8);
      if (head[3] == 'C') continue;
      bool ok = type == "OPN" ? open(requestId, body) : answer(requestId, body);
      body.clear();
      if (!ok) return;
    }
  }

 private:
  bool send(const std::string& bytes) {
    return conn_.writeAll({iovec{const_cast<char*>(bytes.data()), bytes.size()}});
  }

  // Writes one message in chunks within the client's receive buffer.
  bool reply(uint32_t requestId, const std::string& body) {
    const size_t maxBody = chunkSize_ - 24;
    size_t chunks = std::max<size_t>(1, (body.size() + maxBody - 1) / maxBody);
    std::vector<std::string> headers(chunks);
    std::vector<iovec> parts;
    for (size_t i = 0; i < chunks; ++i) {
      size_t n = std::min(maxBody, body.size() - i * maxBody);
      headers[i] = std::string("MSG") + (i + 1 == chunks ? 'F' : 'C') + u32(uint32_t(24 + n)) +
                   u32(kChannelId) + u32(kTokenId) + u32(nextSequence_++) + u32(requestId);
      parts.push_back(iovec{headers[i].data(), headers[i].size()});
      parts.push_back(iovec{const_cast<char*>(body.data()) + i * maxBody, n});
    }
    return conn_.writeAll(std::move(parts));
  }

  template <class T>
  bool reply(uint32_t requestId, uint32_t requestHandle, T message) {
    message.responseHeader.requestHandle = requestHandle;
    message.responseHeader.timestamp = DateTime{kTimestamp};
    return reply(requestId, encodeMessage(message));
  }

  bool open(uint32_t requestId, const std::string& body) {
    auto req = decodeMessage<OpenSecureChannelRequest>(body);
    if (!req) return false;
    OpenSecureChannelResponse resp;
    resp.responseHeader.requestHandle = req->requestHeader.requestHandle;
    resp.securityToken.channelId = kChannelId;
    resp.securityToken.tokenId = kTokenId;
    resp.securityToken.createdAt = currentDateTime();
    resp.securityToken.revisedLifetime = req->requestedLifetime;
    std::string none = uaStringOf(kSecurityPolicyNone) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF);
    std::string rest =
        u32(kChannelId) + none + u32(nextSequence_++) + u32(requestId) + encodeMessage(resp);
    return send("OPNF" + u32(uint32_t(8 + rest.size())) + rest);
  }

  static std::string uaStringOf(std::string_view s) {
    return u32(uint32_t(s.size())) + std::string(s);
  }

  EndpointDescription endpoint() const {
    EndpointDescription e;
    e.endpointUrl = String("opc.tcp://127.0.0.1/");
    e.server.applicationUri = String("urn:gantrel:firehose");
    e.server.applicationName.text = String("firehose");
    e.server.applicationType = ApplicationType::Server;
    e.securityMode = MessageSecurityMode::None;
    e.securityPolicyUri = String(kSecurityPolicyNone);
    UserTokenPolicy anonymous;
    anonymous.policyId = String("anonymous");
    anonymous.tokenType = UserTokenType::Anonymous;
    e.userIdentityTokens = {anonymous};
    e.transportProfileUri =
        String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    return e;
  }

  bool answer(uint32_t requestId, const std::string& body) {
    auto type = messageTypeId(body);
    if (!type) return false;
    // The request handle is the second field of every request header (after the token).
    Reader r(body);
    NodeId id, token;
    decode(r, id);
    decode(r, token);
    r.readI64();
    uint32_t handle = r.read32();
    switch (*type) {
      case 428: {  // GetEndpointsRequest: answered by hand, the client needs only this
        Writer w;
        encode(w, NodeId::makeNumeric(0, 431));
        ResponseHeader h;
        h.requestHandle = handle;
        encode(w, h);
        encode(w, std::vector<EndpointDescription>{endpoint()});
        return reply(requestId, w.take());
      }
      case CreateSessionRequest::kBinaryEncodingId: {
        auto req = decodeMessage<CreateSessionRequest>(body);
        if (!req) return false;
        CreateSessionResponse resp;
        resp.sessionId = NodeId::makeNumeric(1, 1);
        resp.authenticationToken = NodeId::makeNumeric(1, 2);
        resp.revisedSessionTimeout = req->requestedSessionTimeout;
        resp.serverEndpoints = {endpoint()};
        return reply(requestId, handle, resp);
      }
      case ActivateSessionRequest::kBinaryEncodingId:
        return reply(requestId, handle, ActivateSessionResponse{});
      case CreateSubscriptionRequest::kBinaryEncodingId: {
        auto req = decodeMessage<CreateSubscriptionRequest>(body);
        if (!req) return false;
        CreateSubscriptionResponse resp;
        resp.subscriptionId = ++subscriptionId_;
        resp.revisedPublishingInterval = req->requestedPublishingInterval;
        resp.revisedLifetimeCount = req->requestedLifetimeCount;
        resp.revisedMaxKeepAliveCount = req->requestedMaxKeepAliveCount;
        if (gPeriod > 0 && !ticker_.joinable()) {
          interval_ = std::chrono::duration<double, std::milli>(
              std::max(req->requestedPublishingInterval, 10.0));
          keepAlive_ = interval_ * std::max<uint32_t>(req->requestedMaxKeepAliveCount, 1);
          perResponse_ = req->maxNotificationsPerPublish == 0
                             ? gChanges
                             : std::min<size_t>(gChanges, req->maxNotificationsPerPublish);
          ticker_ = std::jthread([this](std::stop_token stop) { tick(stop); });
        }
        return reply(requestId, handle, resp);
      }
      case CreateMonitoredItemsRequest::kBinaryEncodingId: {
        auto req = decodeMessage<CreateMonitoredItemsRequest>(body);
        if (!req) return false;
        CreateMonitoredItemsResponse resp;
        for (const MonitoredItemCreateRequest& m : req->itemsToCreate) {
          if (gPeriod > 0) due_.push_back({uint32_t(handles_.size()), 0});  // the first value
          handles_.push_back(m.requestedParameters.clientHandle);
          MonitoredItemCreateResult result;
          result.monitoredItemId = static_cast<uint32_t>(handles_.size());
          result.revisedSamplingInterval = m.requestedParameters.samplingInterval;
          result.revisedQueueSize = m.requestedParameters.queueSize;
          resp.results.push_back(result);
        }
        if (gPeriod > 0) return reply(requestId, handle, resp) && publishDue(false);
        prepare();
        return reply(requestId, handle, resp) && publish();
      }
      case PublishRequest::kBinaryEncodingId: {
        auto req = decodeMessage<PublishRequest>(body);
        if (!req) return false;
        pending_.push_back({requestId, handle, req->subscriptionAcknowledgements.size()});
        return gPeriod > 0 ? publishDue(false) : publish();
      }
      case ReadRequest::kBinaryEncodingId: {
        auto req = decodeMessage<ReadRequest>(body);
        if (!req) return false;
        ReadResponse resp;
        for (size_t i = 0; i < req->nodesToRead.size(); ++i) {
          DataValue v;
          v.mask = 0x02;
          v.status.code = status::BadNodeIdUnknown;
          resp.results.push_back(v);
        }
        return reply(requestId, handle, resp);
      }
      case DeleteSubscriptionsRequest::kBinaryEncodingId: {
        DeleteSubscriptionsResponse resp;
        resp.results = {StatusCode{}};
        return reply(requestId, handle, resp);
      }
      case CloseSessionRequest::kBinaryEncodingId:
        return reply(requestId, handle, CloseSessionResponse{});
      default: {
        ServiceFault f;
        f.responseHeader.serviceResult.code = status::BadServiceUnsupported;
        return reply(requestId, handle, f);
      }
    }
  }

  // Encodes the DataChangeNotifications once: N changes each, for the items in turn.
  void prepare() {
    bodies_.clear();
    size_t items = handles_.size();
    size_t responses = std::max<size_t>(1, (items + gChanges - 1) / gChanges);
    for (size_t k = 0; k < responses; ++k) {
      DataChangeNotification dc;
      dc.monitoredItems.resize(gChanges);
      for (size_t i = 0; i < gChanges; ++i) {
        MonitoredItemNotification& n = dc.monitoredItems[i];
        n.clientHandle = handles_[(k * gChanges + i) % items];
        n.value.mask = 0x0D;  // value, source and server timestamps
        n.value.value = Variant::make(Value(double(k * gChanges + i)));
        n.value.sourceTimestamp = n.value.serverTimestamp = DateTime{kTimestamp};
      }
      bodies_.push_back(encodeToBytes(ExtensionObject::make(std::move(dc))));
    }
  }

  // Answers the waiting Publish requests unless frozen.
  bool publish() {
    while (!pending_.empty() && !bodies_.empty()) {
      {
        std::unique_lock lock(gMutex);
        if (gFrozen) return true;  // never answered
        ++gWriting;
      }
      if (gRate > 0) {
        if (published_ == 0) start_ = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(start_ +
                                      std::chrono::duration<double>(double(published_) / gRate));
      }
      published_ += gChanges;
      if (!respond(&bodies_[next_++ % bodies_.size()], gChanges, false)) return false;
    }
    return true;
  }

  // Writes the PublishResponse to the oldest waiting request: a notification message with the
  // given encoded DataChangeNotification, or a keep-alive when there is none. Ends the write
  // begun by raising gWriting.
  bool respond(const std::string* changes, size_t count, bool more) {
    Pending p = pending_.front();
    pending_.pop_front();
    uint32_t sequence = changes ? ++sequence_ : sequence_ + 1;
    Writer w;
    encode(w, NodeId::makeNumeric(0, PublishResponse::kBinaryEncodingId));
    ResponseHeader h;
    h.timestamp = DateTime{kTimestamp};
    h.requestHandle = p.handle;
    encode(w, h);
    w.write32(subscriptionId_);
    encode(w, changes ? std::vector<uint32_t>{sequence} : std::vector<uint32_t>{});
    w.writeBool(more);
    w.write32(sequence);
    encode(w, currentDateTime());
    w.writeI32(changes ? 1 : 0);
    if (changes) w.writeBytes(*changes);
    encode(w, std::vector<StatusCode>(p.acks));
    w.writeI32(-1);
    bool ok = reply(p.requestId, w.bytes());
    lastResponse_ = std::chrono::steady_clock::now();
    std::lock_guard lock(gMutex);
    --gWriting;
    if (ok) gSent += count;
    gIdle.notify_all();
    return ok;
  }

  // --period: answers the waiting Publish requests with the due values, and with a keep-alive
  // when asked to and nothing is due. Called with mutex_ held.
  bool publishDue(bool keepAlive) {
    while (!pending_.empty() && (!due_.empty() || keepAlive)) {
      {
        std::unique_lock lock(gMutex);
        if (gFrozen) return true;  // never answered
        ++gWriting;
      }
      if (due_.empty()) return respond(nullptr, 0, false);
      DataChangeNotification dc;
      size_t n = std::min(perResponse_, due_.size());
      dc.monitoredItems.resize(n);
      int64_t now = currentDateTime().ticks;
      for (MonitoredItemNotification& m : dc.monitoredItems) {
        Due d = due_.front();
        due_.pop_front();
        m.clientHandle = handles_[d.item];
        m.value.mask = 0x0D;  // value, source and server timestamps
        // Distinct in every period: the period's number and the item.
        m.value.value = Variant::make(Value(double(d.period) * 1e7 + double(d.item)));
        m.value.sourceTimestamp = m.value.serverTimestamp = DateTime{now};
      }
      std::string body = encodeToBytes(ExtensionObject::make(std::move(dc)));
      if (!respond(&body, n, !due_.empty())) return false;
    }
    return true;
  }

  // --period: once a publishing interval, the items of that interval become due; a waiting
  // request gets what is due, or a keep-alive after a keep-alive period without a response.
  void tick(std::stop_token stop) {
    auto perPeriod = std::max<size_t>(1, size_t(gPeriod * 1000 / interval_.count() + 0.5));
    auto start = std::chrono::steady_clock::now();
    std::mutex sleep;
    std::condition_variable_any cv;
    for (uint64_t t = 1;; ++t) {
      std::unique_lock wait(sleep);
      auto at =
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_ * t);
      if (cv.wait_until(wait, stop, at, [] { return false; }) || stop.stop_requested()) return;
      std::lock_guard lock(mutex_);
      auto period = uint32_t(t / perPeriod + 1);
      for (size_t i = t % perPeriod; i < handles_.size(); i += perPeriod) {
        due_.push_back({uint32_t(i), period});
      }
      if (!publishDue(std::chrono::steady_clock::now() - lastResponse_ >= keepAlive_)) return;
    }
  }

  struct Pending {
    uint32_t requestId;
    uint32_t handle;
    size_t acks;
  };
  struct Due {
    uint32_t item;    // position in handles_
    uint32_t period;  // 0 for the first value
  };

  Conn conn_;
  uint32_t chunkSize_ = 65535;
  uint32_t nextSequence_ = 1;
  uint32_t subscriptionId_ = 0;
  uint32_t sequence_ = 0;
  std::vector<uint32_t> handles_;
  std::vector<std::string> bodies_;
  size_t next_ = 0;
  std::deque<Pending> pending_;
  uint64_t published_ = 0;  // data changes answered on this connection
  std::chrono::steady_clock::time_point start_;
  // --period
  std::mutex mutex_;  // everything above once the ticker runs
  std::chrono::duration<double, std::milli> interval_{1000}, keepAlive_{5000};
  size_t perResponse_ = 0;
  std::deque<Due> due_;
  std::chrono::steady_clock::time_point lastResponse_;
  std::jthread ticker_;  // last: stopped before the rest goes
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (a == "--changes") {
      gChanges = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--rate") {
      gRate = std::atof(argv[i + 1]);
    } else if (a == "--period") {
      gPeriod = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: firehose [--port P] [--changes N] [--rate R] [--period S]\n");
      return 2;
    }
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("firehose: listen");
    return 1;
  }
  std::printf("ready %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::thread([listener] {
    while (true) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int nodelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      std::thread([fd] { Session(fd).run(); }).detach();
    }
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::unique_lock lock(gMutex);
    if (line == "freeze") {
      gFrozen = true;
      gIdle.wait(lock, [] { return gWriting == 0; });
    }
    std::printf("sent %llu\n", static_cast<unsigned long long>(gSent));
    std::fflush(stdout);
  }
  std::_Exit(0);  // connection threads may still block in recv
}
