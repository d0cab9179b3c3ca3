#include "lib/opcua/client.h"

#include <algorithm>
#include <cmath>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/base/wait.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/endpoint.h"
#include "lib/opcua/identity.h"
#include "lib/opcua/uacp.h"

namespace opcua {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDeltaSeconds = 11644473600;

std::string dateTimeText(DateTime t) {
  int64_t unixSeconds = t.ticks / 10000000 - kEpochDeltaSeconds;
  time_t secs = static_cast<time_t>(unixSeconds);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Shuts the channel's connection down at `deadline` unless the returned thread is released
// first (it is when it goes out of scope). A send that blocks, on a server that stops reading,
// holds the send lock: without this, it and every request queued behind it could hold closing
// for ever. After the shutdown they fail at once.
std::jthread shutdownAt(std::shared_ptr<SecureChannel> channel,
                        std::chrono::steady_clock::time_point deadline) {
  if (!channel) return {};
  return std::jthread([channel = std::move(channel), deadline](std::stop_token stop) {
    if (!base::sleepUntil(deadline, stop)) return;
    debugf("uasc %u: closing ran out of time, shutting the connection down", channel->channelId());
    channel->closeTransport();
  });
}

base::Error opcuaError(const base::Error& e) {
  // Status code errors keep their status text; the client's own ones carry the prefix.
  if (e.code() != 0 || e.text().rfind("opcua: ", 0) == 0) return e;
  return e.wrap("opcua");
}

// The UserName token of the configured user, for the endpoint of the channel. The password is
// cleared here, whether it made a token or not: nothing needs it after.
base::Result<UserNameIdentityToken> userNameToken(ClientConfig& config,
                                                  const CreateSessionResponse& created,
                                                  const ChannelSecurity& channel) {
  auto policy =
      userNamePolicy(created.serverEndpoints, channel.policyUri(), channel.mode(), config.UserName);
  base::Result<UserNameIdentityToken> token =
      policy ? userNameIdentityToken(*policy, config.UserName, config.Password,
                                     created.serverCertificate.value, created.serverNonce.value)
             : base::fail(policy.error());
  config.Password.clear();
  return token;
}

// The status codes with which a server refuses the user of an identity token.
bool refusesLogin(uint32_t code) {
  return code == status::BadUserAccessDenied || code == status::BadIdentityTokenRejected ||
         code == status::BadIdentityTokenInvalid;
}

}  // namespace

DateTime currentDateTime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return DateTime{ns / 100 + kEpochDeltaSeconds * 10000000};
}

Client::Client(std::string endpoint, ClientConfig config)
    : endpoint_(std::move(endpoint)),
      config_(std::move(config)),
      sessionTimeout_(config_.SessionTimeout) {}

Client::~Client() {
  std::jthread bound =
      shutdownAt(currentChannel(), std::chrono::steady_clock::now() + requestWait());
  closeChannel(true);
}

std::shared_ptr<SecureChannel> Client::currentChannel() {
  std::lock_guard lock(mutex_);
  return channel_;
}

RequestHeader Client::makeHeader(bool withSession, std::optional<uint32_t> timeoutHintMs) {
  RequestHeader h;
  if (withSession) {
    std::lock_guard lock(mutex_);
    h.authenticationToken = authToken_;
  }
  h.timestamp = currentDateTime();
  uint32_t handle = nextHandle_.fetch_add(1);
  if (handle == 0) handle = nextHandle_.fetch_add(1);  // 0 is skipped when the counter wraps
  h.requestHandle = handle;
  h.returnDiagnostics = 0;
  h.timeoutHint = timeoutHintMs.value_or(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.RequestTimeout).count()));
  return h;
}

SecurityConfig Client::securityConfig() const {
  SecurityConfig security;
  security.policyUri = config_.SecurityPolicyUri;
  security.mode = config_.Mode;
  security.clientCertificate = config_.Certificate;
  security.privateKey = config_.PrivateKey;
  security.serverCertificate = config_.ServerCertificate;
  return security;
}

base::Result<void> Client::checkSecurity() const { return SecureChannel::check(securityConfig()); }

base::Result<void> Client::connect(std::stop_token) {
  auto address = endpointAddress(endpoint_);
  if (!address) return base::fail(address.error());
  debugf("uacp: connecting to %s", endpoint_.c_str());
  auto conn = TcpConn::dial(*address, config_.RequestTimeout);
  if (!conn) return base::fail(conn.error());

  Hello hello;
  hello.ReceiveBufferSize = config_.ReceiveBufferSize;
  hello.SendBufferSize = config_.SendBufferSize;
  hello.MaxMessageSize = config_.MaxMessageSize;
  hello.MaxChunkCount = config_.MaxChunkCount;
  hello.EndpointUrl = endpoint_;
  // A server that never answers the Hello must not hold connect forever.
  (*conn)->setReadTimeout(config_.RequestTimeout);
  auto limits = handshake(**conn, hello);
  if (!limits) return base::fail(limits.error());
  (*conn)->setReadTimeout(base::Duration::zero());

  auto created = SecureChannel::create(std::move(*conn), *limits, securityConfig());
  if (!created) return base::fail(created.error());
  std::shared_ptr<SecureChannel> channel = *created;
  channel->start();
  {
    std::lock_guard lock(mutex_);
    channel_ = channel;
  }
  if (auto r = openChannel(false); !r) {
    closeChannel(false);
    return r;
  }
  renewer_ = std::jthread([this](std::stop_token stop) { renewLoop(stop); });

  if (auto r = createSession(); !r) {
    (void)close();
    return r;
  }
  return {};
}

base::Result<void> Client::openChannel(bool renew) {
  std::shared_ptr<SecureChannel> channel = currentChannel();
  if (!channel) return base::fail("opcua: not connected");
  auto nonce = channel->makeNonce();
  if (!nonce) return base::fail(opcuaError(nonce.error()));
  OpenSecureChannelRequest req;
  req.clientProtocolVersion = 0;
  req.requestType = renew ? SecurityTokenRequestType::Renew : SecurityTokenRequestType::Issue;
  req.securityMode = static_cast<MessageSecurityMode>(channel->securityMode());
  req.clientNonce = ByteString(*nonce);
  req.requestedLifetime = config_.RequestedLifetimeMs;
  auto resp = send<OpenSecureChannelResponse>("OPN", std::move(req), false, {}, {}, {});
  if (!resp) return base::fail(resp.error());
  const ChannelSecurityToken& token = resp->securityToken;
  if (!renew) channel->setChannelId(token.channelId);
  if (auto r = channel->deriveKeys(token.tokenId, *nonce, resp->serverNonce.value); !r) {
    return base::fail(r.error());
  }
  debugf("uasc %u: received security token. channelID=%u tokenID=%u createdAt=%s lifetime=%ums",
         token.channelId, token.channelId, token.tokenId, dateTimeText(token.createdAt).c_str(),
         token.revisedLifetime);
  revisedLifetimeMs_.store(token.revisedLifetime);
  return {};
}

void Client::renewLoop(std::stop_token stop) {
  while (true) {
    uint64_t lifetime = revisedLifetimeMs_.load();
    // A server that revises the lifetime to (almost) nothing would otherwise be asked again
    // at once, over and over.
    auto wait = std::chrono::milliseconds(std::max<uint64_t>(lifetime * 3 / 4, 100));
    if (!base::sleepFor(wait, stop)) return;
    auto channel = currentChannel();
    if (!channel) return;
    debugf("uasc %u: renewing security token", channel->channelId());
    if (auto r = openChannel(true); !r) {
      if (stop.stop_requested()) return;  // released by close
      debugf("uasc %u: renewing security token failed: %s", channel->channelId(),
             r.error().text().c_str());
      // Every request from now on fails with this cause. It carries no status code: a renewal
      // that timed out must not read as a Publish time-out, which the publish cycle tolerates.
      channel->abort(base::Error("opcua: secure channel renewal failed: " + r.error().text()));
      return;
    }
  }
}

base::Result<void> Client::createSession() {
  auto channel = currentChannel();
  SecureChannel& security = *channel;
  auto clientNonce = crypto::randomBytes(32);
  if (!clientNonce) return base::fail(opcuaError(clientNonce.error()));

  CreateSessionRequest req;
  req.clientDescription.applicationUri = String(config_.Description.ApplicationUri);
  req.clientDescription.productUri = String(config_.Description.ProductUri);
  req.clientDescription.applicationName.text = String(config_.Description.ApplicationName);
  req.clientDescription.applicationType =
      static_cast<ApplicationType>(config_.Description.ApplicationType);
  req.serverUri = String("");
  req.endpointUrl = String(endpoint_);
  std::string name = config_.SessionName;
  if (name.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    name = "gantrel-" + std::to_string(ns);
  }
  req.sessionName = String(name);
  req.clientNonce = ByteString(*clientNonce);
  req.clientCertificate = ByteString(config_.Certificate);
  req.requestedSessionTimeout = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(config_.SessionTimeout).count());
  req.maxResponseMessageSize = 0;
  auto created = send<CreateSessionResponse>("MSG", std::move(req), false, {}, {}, {});
  if (!created) return base::fail(created.error());
  // The subscription's keep-alive must come well within the time-out the server grants.
  if (double ms = created->revisedSessionTimeout; std::isfinite(ms) && ms >= 1) {
    sessionTimeout_.store(std::chrono::duration_cast<base::Duration>(
        std::chrono::duration<double, std::milli>(std::min(ms, 1e12))));
  }

  if (security.secured()) {
    auto ok =
        security.verifySession(created->serverCertificate.value, config_.Certificate + *clientNonce,
                               created->serverSignature.signature.value);
    if (!ok) {
      base::logf("error verifying session signature: %s", ok.error().text().c_str());
      return base::fail(opcuaError(ok.error()));
    }
  }
  {
    std::lock_guard lock(mutex_);
    authToken_ = created->authenticationToken;
  }

  // The identity token must carry a PolicyId of the endpoint the session runs on.
  const ChannelSecurity& channelSecurity = security.security();
  std::optional<base::Error> noAnonymous;
  ExtensionObject identity;
  if (!config_.UserName.empty()) {
    auto token = userNameToken(config_, *created, channelSecurity);
    if (!token) return base::fail(token.error());
    identity = ExtensionObject::make(std::move(*token));
  } else {
    auto policyId = anonymousPolicyId(created->serverEndpoints, channelSecurity.policyUri(),
                                      channelSecurity.mode());
    AnonymousIdentityToken anonymous;
    if (policyId) {
      anonymous.policyId = String(*policyId);
    } else if (security.secured()) {
      // The server must refuse the session; saying why beats its bare status code.
      return base::fail(policyId.error());
    } else {
      // Without message security the token goes out as it always has, with "Anonymous", which
      // some servers accept on any endpoint; a refusal then says why it is likely.
      noAnonymous = policyId.error();
      anonymous.policyId = String("Anonymous");
    }
    identity = ExtensionObject::make(anonymous);
  }

  ActivateSessionRequest act;
  auto signature =
      security.signSession(created->serverCertificate.value + created->serverNonce.value);
  if (!signature) {
    base::logf("error creating session signature: %s", signature.error().text().c_str());
    return base::fail(opcuaError(signature.error()));
  }
  if (security.secured()) {
    act.clientSignature.algorithm = String(signature->algorithm);
    act.clientSignature.signature = ByteString(signature->signature);
  }
  act.localeIds.reserve(config_.LocaleIds.size());
  for (const std::string& l : config_.LocaleIds) act.localeIds.push_back(String(l));
  act.userIdentityToken = std::move(identity);
  auto activated = send<ActivateSessionResponse>("MSG", std::move(act), true, {}, {}, {});
  if (!activated) {
    if (noAnonymous) {
      return base::fail(base::Error(noAnonymous->text() + ": " + activated.error().text(),
                                    activated.error().code()));
    }
    if (!config_.UserName.empty() && refusesLogin(activated.error().code())) {
      return base::fail(activated.error().wrap("opcua: the server refused the user " +
                                               base::quote(config_.UserName)));
    }
    return base::fail(activated.error());
  }
  std::lock_guard lock(mutex_);
  sessionActive_ = true;
  return {};
}

bool Client::connected() {
  std::shared_ptr<SecureChannel> channel = currentChannel();
  return channel && !channel->ended();
}

void Client::forget(uint32_t requestId) {
  if (std::shared_ptr<SecureChannel> channel = currentChannel()) channel->forget(requestId);
}

base::Result<void> Client::close(std::optional<base::Duration> wait) {
  base::Duration bound = wait.value_or(requestWait());
  std::jthread bounded = shutdownAt(currentChannel(), std::chrono::steady_clock::now() + bound);
  base::Result<void> result;
  bool active;
  {
    std::lock_guard lock(mutex_);
    active = sessionActive_;
  }
  if (active) {
    CloseSessionRequest req;
    req.deleteSubscriptions = true;
    auto r = call<CloseSessionResponse>(std::move(req), {}, bound);
    if (!r) result = base::fail(r.error());
    std::lock_guard lock(mutex_);
    sessionActive_ = false;
    authToken_ = NodeId();
  }
  closeChannel(true);
  return result;
}

void Client::closeChannel(bool sendClose) {
  std::shared_ptr<SecureChannel> channel;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
    channel_.reset();
  }
  // Stop reading first, so that a renewal waiting for its response is released at once.
  renewer_.request_stop();
  if (channel) channel->stopReading();
  if (renewer_.joinable()) renewer_.join();
  if (!channel) return;
  if (sendClose && channel->channelId() != 0) {
    CloseSecureChannelRequest req;
    req.requestHeader = makeHeader(false, {});
    if (auto r = channel->send("CLO", encodeMessage(req)); !r) {
      debugf("uasc %u: failed to close secure channel: %s", channel->channelId(),
             r.error().text().c_str());
    }
  }
  channel->closeTransport();
}

std::vector<uint32_t> readLimits(Client& client, std::span<const uint32_t> nodes) {
  ReadRequest req;
  req.timestampsToReturn = TimestampsToReturn::Neither;
  for (uint32_t node : nodes) {
    ReadValueId id;
    id.nodeId = NodeId::makeNumeric(0, node);
    id.attributeId = attribute::Value;
    req.nodesToRead.push_back(std::move(id));
  }
  std::vector<uint32_t> limits(nodes.size(), 0);
  auto resp = client.call<ReadResponse>(std::move(req));
  if (!resp || resp->results.size() != nodes.size()) return limits;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const DataValue& v = resp->results[i];
    const uint32_t* limit = std::get_if<uint32_t>(&v.value.value);
    if (v.hasValue() && v.status.isGood() && limit) limits[i] = *limit;
  }
  return limits;
}

}  // namespace opcua
