// A scripted OPC UA server without message security for the client tests: answers the Hello,
// OpenSecureChannel, CreateSession, ActivateSession and CloseSession itself and hands every
// other request to the test's handler, whose answer (possibly nothing) it writes back. With a
// ticker, it also calls that every tickMs while no request comes and writes what it returns (a
// server's own timers: publishing intervals). Handler and ticker run on the server's one thread.
// It records every request it received; read them after join().
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/opcua/client.h"
#include "lib/opcua/message.h"
#include "tests/lib/opcua/channel_fake_server.h"

namespace opcua::testing {

inline constexpr uint32_t kChannelId = 7;
inline constexpr uint32_t kTokenId = 3;

// A request as the server sees it: the chunk's type, request id and message body.
struct Request {
  std::string type;
  uint32_t requestId = 0;
  std::string body;
  uint32_t typeId() const {
    auto id = messageTypeId(body);
    return id ? *id : 0;
  }
};

// Reads one request, the bodies of its chunks joined.
inline Request readRequest(FakeConn& c) {
  Request r;
  while (true) {
    std::string chunk = c.readChunk();
    if (chunk.size() < 24) return Request{};
    r.type = chunk.substr(0, 3);
    size_t at = 12;
    if (r.type == "OPN") {
      for (int i = 0; i < 3; ++i) {  // policy URI, certificate, thumbprint
        uint32_t n = readLe32(chunk, at);
        at += 4 + (n == 0xFFFFFFFF ? 0 : n);
      }
    } else {
      at += 4;  // token id
    }
    r.requestId = readLe32(chunk, at + 4);
    r.body += chunk.substr(at + 8);
    if (chunk[3] != 'C') return r;
  }
}

inline std::string secured(const std::string& type, char chunkType, uint32_t requestId,
                           const std::string& body) {
  std::string security = type == "OPN"
                             ? uaString(kSecurityPolicyNone) + le32(0xFFFFFFFF) + le32(0xFFFFFFFF)
                             : le32(kTokenId);
  return frame(type, chunkType, le32(kChannelId) + security + le32(1) + le32(requestId) + body);
}

template <class T>
std::string reply(uint32_t requestId, const T& message, char chunkType = 'F') {
  return secured("MSG", chunkType, requestId, encodeMessage(message));
}

inline std::string openResponse(uint32_t requestId, uint32_t lifetime = 600000) {
  OpenSecureChannelResponse r;
  r.securityToken.channelId = kChannelId;
  r.securityToken.tokenId = kTokenId;
  r.securityToken.revisedLifetime = lifetime;
  return secured("OPN", 'F', requestId, encodeMessage(r));
}

inline NodeId sessionToken() { return NodeId::makeString(1, "token"); }

inline CreateSessionResponse createSessionResponse(double revisedSessionTimeoutMs = 0) {
  CreateSessionResponse r;
  r.revisedSessionTimeout = revisedSessionTimeoutMs;
  r.authenticationToken = sessionToken();
  r.sessionId = NodeId::makeNumeric(1, 99);
  return r;
}

class ScriptedSession {
 public:
  using Handler = std::function<std::string(const Request&)>;

  using Ticker = std::function<std::string()>;

  explicit ScriptedSession(Handler handler, Ticker ticker = {}, int tickMs = 10)
      : handler_(std::move(handler)),
        ticker_(std::move(ticker)),
        tickMs_(tickMs),
        server_([this](FakeConn& c) { serve(c); }) {}

  std::string endpoint() const { return server_.endpoint(); }
  void join() { server_.join(); }
  // The session time-out CreateSession grants (0, the default: none given).
  void grantSessionTimeout(double ms) { sessionTimeoutMs_.store(ms); }
  // Every request after the session was activated, in order of arrival.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(FakeConn& c) {
    c.readChunk();
    c.write(ack(0, 65535, 65535, 0, 0));
    while (true) {
      while (ticker_ && !c.readable(tickMs_)) c.write(ticker_());
      Request r = readRequest(c);
      if (r.type.empty() || r.type == "CLO") return;
      if (r.type == "OPN") {
        c.write(openResponse(r.requestId));
        continue;
      }
      switch (r.typeId()) {
        case CreateSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, createSessionResponse(sessionTimeoutMs_.load())));
          continue;
        case ActivateSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, ActivateSessionResponse{}));
          continue;
        case CloseSessionRequest::kBinaryEncodingId:
          c.write(reply(r.requestId, CloseSessionResponse{}));
          continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      c.write(handler_(r));
    }
  }

  Handler handler_;
  Ticker ticker_;
  int tickMs_;
  std::atomic<double> sessionTimeoutMs_{0};
  std::mutex mutex_;
  std::vector<Request> requests_;
  FakeServer server_;  // last: its thread uses the members above
};

}  // namespace opcua::testing
