// The OPC UA client: its configuration record, connect and close, and the requests the daemon
// sends over the one session. A Client is built unconnected from a ClientConfig; connect opens
// the TCP connection, the secure channel and the session, and starts the client's own reader and
// token-renewal threads. Requests may be sent from several threads at once once connected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/crypto.h"

namespace opcua {

inline constexpr const char* kSecurityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

// The application description the client sends in CreateSession.
struct AppDescription {
  std::string ApplicationUri = "urn:gantrel:client";
  std::string ProductUri = "urn:gantrel";
  std::string ApplicationName = "gantrel";  // a LocalizedText with a text and no locale
  uint32_t ApplicationType = 1;             // Client
};

// An anonymous user identity token; the only kind this client sends.
struct AnonymousIdentity {
  std::string PolicyId;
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
  // None: connect picks an anonymous token with the PolicyId the server offers for it.
  std::optional<AnonymousIdentity> UserIdentity;
  std::string SessionName;  // empty: "gantrel-" and the time in ns since the epoch
  base::Duration SessionTimeout = std::chrono::minutes(20);

  // Transport limits the client offers in its Hello (0 = no limit).
  uint32_t ReceiveBufferSize = 65535;
  uint32_t SendBufferSize = 65535;
  uint32_t MaxMessageSize = 0;
  uint32_t MaxChunkCount = 0;
};

}  // namespace opcua
