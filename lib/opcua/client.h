// The OPC UA client: its configuration record, connect and close, and the requests the daemon
// sends over the one session. A Client is built unconnected from a ClientConfig; connect opens
// the TCP connection, the secure channel and the session, and starts the client's own reader and
// token-renewal threads. Once connected, requests may be sent from several threads at once; the
// secure channel sends one message at a time and matches each response to its request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/secret.h"
#include "lib/opcua/crypto.h"
#include "lib/opcua/message.h"
#include "lib/opcua/secure_channel.h"
#include "lib/opcua/status.h"

namespace opcua {

inline constexpr const char* kSecurityPolicyNone =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// The application description the client sends in CreateSession.
struct AppDescription {
  std::string ApplicationUri = "urn:gantrel:client";
  std::string ProductUri = "urn:gantrel";
  std::string ApplicationName = "gantrel";  // a LocalizedText with a text and no locale
  uint32_t ApplicationType = 1;             // Client
};

// Every setting of one client: the channel settings and the session settings, with their
// defaults. A ClientConfig is plain data; getClient fills it, connect reads it.
struct ClientConfig {
  // Channel settings.
  std::string SecurityPolicyUri = kSecurityPolicyNone;
  std::string Certificate;        // client certificate, DER; empty for none
  crypto::Key PrivateKey;         // RSA private key; empty for none
  std::string ServerCertificate;  // as read from the file; parsed only when needed
  MessageSecurityMode Mode = MessageSecurityMode::None;
  uint32_t RequestedLifetimeMs = 3600000;
  base::Duration RequestTimeout = std::chrono::seconds(10);

  // Session settings.
  AppDescription Description;
  std::vector<std::string> LocaleIds = {"en-us"};
  std::string SessionName;  // empty: "gantrel-" and the time in ns since the epoch
  // Short, so that the server drops the session of a client that died within a minute; the
  // subscriptions' Publish requests keep it while the client runs.
  base::Duration SessionTimeout = std::chrono::seconds(30);
  // The user the session logs in as, with a UserNameIdentityToken; empty: the anonymous user.
  // connect clears the password once the token is made.
  std::string UserName;
  base::Secret Password;

  // Transport limits the client offers in its Hello (0 = no limit).
  uint32_t ReceiveBufferSize = 65535;
  uint32_t SendBufferSize = 65535;
  uint32_t MaxMessageSize = 0;
  uint32_t MaxChunkCount = 0;
};

// The current time as an OPC UA DateTime.
DateTime currentDateTime();

class Client {
 public:
  Client(std::string endpoint, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const ClientConfig& config() const { return config_; }

  // The checks of the channel settings that connect makes once connected (policy and mode, the
  // certificates, the key), made now without connecting, with the same errors; and in a secured
  // mode the private key must be that of the client certificate, which otherwise only the
  // server finds out (SecureChannel::check).
  base::Result<void> checkSecurity() const;

  // Opens the connection, the secure channel and the session. `ctx` is accepted for the
  // caller's run context but not watched. On failure everything opened is closed again.
  base::Result<void> connect(std::stop_token ctx = {});
  // Closes the session (deleting its subscriptions), the secure channel and the connection.
  // CloseSession waits `wait` for its response (default: as every request); nothing else waits.
  // Closing as a whole is bounded by `wait` too: when it runs out, the connection is shut down,
  // which also ends a send that blocks (a server that stops reading), in any thread. Returns the
  // first failure; the steps after it still run.
  base::Result<void> close(std::optional<base::Duration> wait = {});

  // Sends one service request over the session and waits for its response: `wait` (default:
  // the request time-out plus 250 ms), then Bad_Timeout. The request header is filled in here;
  // timeoutHintMs overrides the header's TimeoutHint (default: the request time-out). A
  // ServiceFault or a service result other than Good fails with that status code.
  template <class Resp, class Req>
  base::Result<Resp> call(Req request, std::optional<uint32_t> timeoutHintMs = {},
                          std::optional<base::Duration> wait = {}, std::stop_token stop = {}) {
    return send<Resp>("MSG", std::move(request), true, timeoutHintMs, wait, stop);
  }

  // Sends one service request over the session without waiting for its response, which goes to
  // `replies` under the returned request id (see SecureChannel::post; decode it with
  // decodeMessage). The request header is filled in as by call().
  template <class Req>
  base::Result<uint32_t> post(Req request, std::shared_ptr<Replies> replies,
                              std::optional<uint32_t> timeoutHintMs = {}) {
    std::shared_ptr<SecureChannel> channel = currentChannel();
    if (!channel) return base::fail("opcua: not connected");
    request.requestHeader = makeHeader(true, timeoutHintMs);
    return channel->post("MSG", encodeMessage(request), std::move(replies));
  }
  // No longer expects the response of a request sent with post().
  void forget(uint32_t requestId);

  // Whether the secure channel is open and still reading responses: false once the connection
  // is closed, reset or broken, and after close().
  bool connected();

  // The session time-out the server granted (the requested one until a session exists).
  base::Duration sessionTimeout() const { return sessionTimeout_.load(); }

  base::Duration requestWait() const {
    return config_.RequestTimeout + std::chrono::milliseconds(250);
  }

 private:
  template <class Resp, class Req>
  base::Result<Resp> send(std::string_view type, Req request, bool withSession,
                          std::optional<uint32_t> timeoutHintMs, std::optional<base::Duration> wait,
                          std::stop_token stop) {
    std::shared_ptr<SecureChannel> channel = currentChannel();
    if (!channel) return base::fail("opcua: not connected");
    request.requestHeader = makeHeader(withSession, timeoutHintMs);
    auto response = channel->call(type, encodeMessage(request), wait.value_or(requestWait()), stop);
    if (!response) return base::fail(response.error());
    auto decoded = decodeMessage<Resp>(response->body);
    if (!decoded) return base::fail(decoded.error());
    uint32_t result = decoded->responseHeader.serviceResult.code;
    if (result != status::Good) return base::fail(statusError(result));
    return decoded;
  }

  RequestHeader makeHeader(bool withSession, std::optional<uint32_t> timeoutHintMs);
  // The channel settings that concern message security.
  SecurityConfig securityConfig() const;
  std::shared_ptr<SecureChannel> currentChannel();
  base::Result<void> openChannel(bool renew);
  base::Result<void> createSession();
  void renewLoop(std::stop_token stop);
  // Stops reading and renewal, sends CloseSecureChannel when asked to and the channel is
  // open, and closes the connection.
  void closeChannel(bool sendClose);

  std::string endpoint_;
  ClientConfig config_;

  std::mutex mutex_;  // guards channel_, authToken_, sessionActive_
  std::shared_ptr<SecureChannel> channel_;
  NodeId authToken_;
  bool sessionActive_ = false;

  std::atomic<uint32_t> nextHandle_{1};
  std::atomic<uint32_t> revisedLifetimeMs_{0};
  std::atomic<base::Duration> sessionTimeout_;
  std::jthread renewer_;
};

// Attribute ids (OPC UA Part 6, A.1) that gantrel and gantrel-browse read.
namespace attribute {
inline constexpr uint32_t BrowseName = 3;
inline constexpr uint32_t Value = 13;
inline constexpr uint32_t DataType = 14;
inline constexpr uint32_t ValueRank = 15;
inline constexpr uint32_t UserAccessLevel = 18;
}  // namespace attribute

// The values of UInt32 variables of namespace 0 (the server's stated limits), read in one Read:
// 0 for each that is missing, not a UInt32 or not Good, and for all when the Read fails.
std::vector<uint32_t> readLimits(Client& client, std::span<const uint32_t> nodes);

}  // namespace opcua
