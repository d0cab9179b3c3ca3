// Connect, requests and close of the client against a scripted loopback server without message
// security: the fields the client sends, how it picks the anonymous policy id, and how each kind
// of broken answer fails the request that waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/opcua/client.h"
#include "lib/opcua/message.h"
#include "tests/lib/opcua/client_fake_session.h"

namespace opcua {
namespace {

using testing::ack;
using testing::FakeConn;
using testing::FakeServer;
using testing::frame;
using ::testing::HasSubstr;
using testing::le32;
using ::testing::MatchesRegex;
using testing::readLe32;
using testing::uaString;

using testing::createSessionResponse;
using testing::kChannelId;
using testing::kTokenId;
using testing::openResponse;
using testing::readRequest;
using testing::reply;
using testing::Request;
using testing::secured;
using testing::sessionToken;

// Answers the Hello and the OpenSecureChannel; returns the OPN request.
Request openChannel(FakeConn& c, uint32_t lifetime = 600000) {
  c.readChunk();
  c.write(ack(0, 65535, 65535, 0, 0));
  Request opn = readRequest(c);
  c.write(openResponse(opn.requestId, lifetime));
  return opn;
}

ClientConfig fastConfig() {
  ClientConfig cfg;
  cfg.RequestTimeout = std::chrono::milliseconds(300);
  return cfg;
}

TEST(ClientConnect, SendsTheFieldsOfEachStepAndClosesInOrder) {
  Request opn, create, activate, closeSession, clo;
  std::string endpoint;
  {
    FakeServer server([&](FakeConn& c) {
      opn = openChannel(c);
      create = readRequest(c);
      CreateSessionResponse cs = createSessionResponse();
      // The anonymous policy comes from the first None/None endpoint that offers one.
      EndpointDescription signOnly;
      signOnly.securityMode = MessageSecurityMode::Sign;
      signOnly.securityPolicyUri = String(kSecurityPolicyNone);
      signOnly.userIdentityTokens = {
          UserTokenPolicy{String("wrong-mode"), UserTokenType::Anonymous, {}, {}, {}}};
      EndpointDescription userOnly;
      userOnly.securityMode = MessageSecurityMode::None;
      userOnly.securityPolicyUri = String(kSecurityPolicyNone);
      userOnly.userIdentityTokens = {
          UserTokenPolicy{String("user"), UserTokenType::UserName, {}, {}, {}}};
      EndpointDescription plain = userOnly;
      plain.userIdentityTokens = {
          UserTokenPolicy{String("user"), UserTokenType::UserName, {}, {}, {}},
          UserTokenPolicy{String("anon-3"), UserTokenType::Anonymous, {}, {}, {}},
          UserTokenPolicy{String("anon-4"), UserTokenType::Anonymous, {}, {}, {}}};
      cs.serverEndpoints = {signOnly, userOnly, plain};
      c.write(reply(create.requestId, cs));
      activate = readRequest(c);
      c.write(reply(activate.requestId, ActivateSessionResponse{}));
      closeSession = readRequest(c);
      c.write(reply(closeSession.requestId, CloseSessionResponse{}));
      clo = readRequest(c);
      c.waitClosed();
    });
    endpoint = server.endpoint();
    Client client(endpoint, ClientConfig{});
    auto connected = client.connect();
    ASSERT_TRUE(connected) << connected.error().text();
    auto closed = client.close();
    ASSERT_TRUE(closed) << closed.error().text();
  }  // the server has seen everything once it is gone

  ASSERT_EQ(opn.type, "OPN");
  auto o = decodeMessage<OpenSecureChannelRequest>(opn.body);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->clientProtocolVersion, 0u);
  EXPECT_EQ(o->requestType, SecurityTokenRequestType::Issue);
  EXPECT_EQ(o->securityMode, MessageSecurityMode::None);
  EXPECT_TRUE(o->clientNonce.value.empty());
  EXPECT_EQ(o->requestedLifetime, 3600000u);
  EXPECT_TRUE(o->requestHeader.authenticationToken.isNull());
  EXPECT_EQ(o->requestHeader.requestHandle, 1u);
  EXPECT_EQ(o->requestHeader.timeoutHint, 10000u);
  EXPECT_EQ(o->requestHeader.returnDiagnostics, 0u);
  EXPECT_NE(o->requestHeader.timestamp.ticks, 0);

  ASSERT_EQ(create.type, "MSG");
  auto cs = decodeMessage<CreateSessionRequest>(create.body);
  ASSERT_TRUE(cs) << cs.error().text();
  EXPECT_EQ(cs->requestHeader.requestHandle, 2u);
  EXPECT_TRUE(cs->requestHeader.authenticationToken.isNull());
  EXPECT_EQ(cs->clientDescription.applicationUri.value, "urn:gantrel:client");
  EXPECT_EQ(cs->clientDescription.productUri.value, "urn:gantrel");
  EXPECT_EQ(cs->clientDescription.applicationName.text.value, "gantrel");
  EXPECT_TRUE(cs->clientDescription.applicationName.locale.isNull());
  EXPECT_EQ(cs->clientDescription.applicationType, ApplicationType::Client);
  EXPECT_EQ(cs->endpointUrl.value, endpoint);
  EXPECT_TRUE(cs->serverUri.value.empty());
  EXPECT_THAT(cs->sessionName.value, MatchesRegex("gantrel-[0-9]+"));
  EXPECT_EQ(cs->clientNonce.value.size(), 32u);
  EXPECT_TRUE(cs->clientCertificate.value.empty());
  EXPECT_EQ(cs->requestedSessionTimeout, 30000.0);
  EXPECT_EQ(cs->maxResponseMessageSize, 0u);

  auto as = decodeMessage<ActivateSessionRequest>(activate.body);
  ASSERT_TRUE(as) << as.error().text();
  EXPECT_EQ(as->requestHeader.requestHandle, 3u);
  EXPECT_EQ(as->requestHeader.authenticationToken, sessionToken());
  EXPECT_TRUE(as->clientSignature.algorithm.value.empty());
  EXPECT_TRUE(as->clientSignature.signature.isNull());
  EXPECT_TRUE(as->clientSoftwareCertificates.empty());
  ASSERT_EQ(as->localeIds.size(), 1u);
  EXPECT_EQ(as->localeIds[0].value, "en-us");
  const AnonymousIdentityToken* token = as->userIdentityToken.as<AnonymousIdentityToken>();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->policyId.value, "anon-3");
  EXPECT_TRUE(as->userTokenSignature.signature.isNull());

  auto cl = decodeMessage<CloseSessionRequest>(closeSession.body);
  ASSERT_TRUE(cl) << cl.error().text();
  EXPECT_TRUE(cl->deleteSubscriptions);
  EXPECT_EQ(cl->requestHeader.authenticationToken, sessionToken());
  ASSERT_EQ(clo.type, "CLO");
  EXPECT_TRUE(decodeMessage<CloseSecureChannelRequest>(clo.body));
}

// Renewal at three quarters of the revised lifetime: a Renew with the same requested lifetime,
// after which messages carry the new token; a failed renewal closes the connection and fails
// every later request with its cause.
TEST(ClientConnect, RenewsTheTokenAndClosesWhenRenewalFails) {
  std::vector<OpenSecureChannelRequest> renewals;
  std::vector<uint32_t> tokenAfterRenewal;
  std::chrono::steady_clock::duration firstRenewalAfter{};
  bool closedByClient = false;
  {
    FakeServer server([&](FakeConn& c) {
      openChannel(c, 2000);
      auto opened = std::chrono::steady_clock::now();
      Request create = readRequest(c);
      c.write(reply(create.requestId, createSessionResponse()));
      Request activate = readRequest(c);
      c.write(reply(activate.requestId, ActivateSessionResponse{}));
      for (int i = 0; i < 2;) {
        std::string chunk = c.readChunk();
        if (chunk.substr(0, 3) == "MSG") {
          tokenAfterRenewal.push_back(readLe32(chunk, 12));
          continue;
        }
        if (chunk.substr(0, 3) != "OPN") return;
        if (i == 0) firstRenewalAfter = std::chrono::steady_clock::now() - opened;
        size_t at = 12;
        for (int k = 0; k < 3; ++k) {
          uint32_t n = readLe32(chunk, at);
          at += 4 + (n == 0xFFFFFFFF ? 0 : n);
        }
        uint32_t requestId = readLe32(chunk, at + 4);
        auto renew = decodeMessage<OpenSecureChannelRequest>(chunk.substr(at + 8));
        if (!renew) return;
        renewals.push_back(*renew);
        if (i == 0) {
          OpenSecureChannelResponse r;
          r.securityToken.channelId = kChannelId;
          r.securityToken.tokenId = kTokenId + 1;
          r.securityToken.revisedLifetime = 400;  // the next renewal comes sooner
          c.write(secured("OPN", 'F', requestId, encodeMessage(r)));
          // The client's next message carries the new token.
          c.write(reply(requestId + 1000, ActivateSessionResponse{}));  // unsolicited: dropped
        } else {
          ServiceFault fault;
          fault.responseHeader.serviceResult.code = status::BadSecureChannelTokenUnknown;
          c.write(secured("OPN", 'F', requestId, encodeMessage(fault)));
        }
        ++i;
      }
      closedByClient = c.waitClosed();
    });
    Client client(server.endpoint(), fastConfig());
    ASSERT_TRUE(client.connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // Between the renewals: a request goes out under the new token (the server does not answer).
    (void)client.call<CreateSubscriptionResponse>(CreateSubscriptionRequest{}, {},
                                                  std::chrono::milliseconds(1));
    server.join();
    auto later = client.call<CreateSubscriptionResponse>(CreateSubscriptionRequest{});
    ASSERT_FALSE(later);
    // Later requests name the cause, with no status code that a caller could take for one of
    // its own (a Publish time-out is tolerated).
    EXPECT_EQ(later.error().text(), "opcua: secure channel renewal failed: " +
                                        statusText(status::BadSecureChannelTokenUnknown));
    EXPECT_EQ(later.error().code(), 0u);
    EXPECT_FALSE(client.connected());
    client.close();
  }
  ASSERT_EQ(renewals.size(), 2u);
  for (const OpenSecureChannelRequest& r : renewals) {
    EXPECT_EQ(r.requestType, SecurityTokenRequestType::Renew);
    EXPECT_EQ(r.requestedLifetime, 3600000u);
    EXPECT_TRUE(r.requestHeader.authenticationToken.isNull());
  }
  // Three quarters of 2000 ms, with room for a slow machine but not for the whole lifetime.
  EXPECT_GE(firstRenewalAfter, std::chrono::milliseconds(1450));
  EXPECT_LT(firstRenewalAfter, std::chrono::milliseconds(1950));
  EXPECT_TRUE(closedByClient);
  EXPECT_EQ(tokenAfterRenewal, std::vector<uint32_t>{kTokenId + 1});
}

EndpointDescription endpointOf(const std::string& fragment, MessageSecurityMode mode,
                               std::vector<UserTokenPolicy> tokens,
                               const std::string& url = "opc.tcp://plc:4840") {
  EndpointDescription e;
  e.endpointUrl = String(url);
  e.securityPolicyUri = String("http://opcfoundation.org/UA/SecurityPolicy#" + fragment);
  e.securityMode = mode;
  e.userIdentityTokens = std::move(tokens);
  return e;
}

UserTokenPolicy token(const std::string& policyId, UserTokenType type) {
  return UserTokenPolicy{String(policyId), type, {}, {}, {}};
}

// The anonymous PolicyId is that of the endpoint the session runs on, found by the channel's
// policy and mode; strict servers refuse any other.
TEST(ClientConnect, AnonymousPolicyIdIsThatOfTheChannelsEndpoint) {
  using M = MessageSecurityMode;
  const auto anon = UserTokenType::Anonymous;
  const auto user = UserTokenType::UserName;
  const auto cert = UserTokenType::Certificate;
  const std::vector<EndpointDescription> perEndpoint = {
      endpointOf("None", M::None, {token("anon-none", anon)}),
      endpointOf("Basic256Sha256", M::Sign, {token("user-1", user), token("anon-sign", anon)}),
      endpointOf("Basic256Sha256", M::SignAndEncrypt,
                 {token("anon-enc", anon), token("anon-enc-2", anon)}),
  };
  struct Case {
    const char* name;
    std::vector<EndpointDescription> endpoints;
    std::string policy;
    M mode;
    std::string want;  // the PolicyId, or the error text when it starts with "opcua: "
  } cases[] = {
      {"plain", perEndpoint, "None", M::None, "anon-none"},
      {"sign", perEndpoint, "Basic256Sha256", M::Sign, "anon-sign"},
      {"sign and encrypt, first of two", perEndpoint, "Basic256Sha256", M::SignAndEncrypt,
       "anon-enc"},
      {"first endpoint of that policy and mode that has one",
       {endpointOf("Basic256Sha256", M::Sign, {token("user", user)}, "opc.tcp://a:4840"),
        endpointOf("Basic256Sha256", M::Sign, {token("anon-b", anon)}, "opc.tcp://b:4840")},
       "Basic256Sha256",
       M::Sign,
       "anon-b"},
      {"no endpoint of that policy and mode: the None endpoint's", perEndpoint,
       "Aes256_Sha256_RsaPss", M::Sign, "anon-none"},
      {"policy matches, mode does not",
       {endpointOf("None", M::None, {token("anon-none", anon)}),
        endpointOf("Basic256", M::SignAndEncrypt, {token("anon-enc", anon)})},
       "Basic256",
       M::Sign,
       "anon-none"},
      {"no endpoints", {}, "None", M::None, "Anonymous"},
      {"no endpoint matches, no None endpoint",
       {endpointOf("Basic256", M::Sign, {token("a", anon)}),
        endpointOf("None", M::SignAndEncrypt, {token("b", anon)})},
       "Basic256Sha256",
       M::SignAndEncrypt,
       "Anonymous"},
      {"secured endpoint without anonymous login",
       {endpointOf("None", M::None, {token("anon-none", anon)}),
        endpointOf("Basic256Sha256", M::Sign,
                   {token("user", user), token("x509", cert), token("user-rsa", user)})},
       "Basic256Sha256",
       M::Sign,
       "opcua: endpoint opc.tcp://plc:4840 with security policy "
       "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 and MessageSecurityModeSign "
       "offers no anonymous login (user tokens: UserName, Certificate)"},
      {"None endpoint without any token policy",
       {endpointOf("None", M::None, {})},
       "None",
       M::None,
       "opcua: endpoint opc.tcp://plc:4840 with security policy "
       "http://opcfoundation.org/UA/SecurityPolicy#None and MessageSecurityModeNone offers no "
       "anonymous login (no user token policy)"},
  };
  for (const Case& c : cases) {
    auto got = anonymousPolicyId(c.endpoints,
                                 "http://opcfoundation.org/UA/SecurityPolicy#" + c.policy, c.mode);
    if (c.want.rfind("opcua: ", 0) == 0) {
      ASSERT_FALSE(got) << c.name << ": " << *got;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Without message security the token still goes out, with "Anonymous", when the None endpoint
// offers no anonymous login; the server's refusal then says why.
TEST(ClientConnect, PlainSessionOnAnEndpointWithoutAnonymousLogin) {
  std::string policyId = "unset";
  FakeServer server([&](FakeConn& c) {
    openChannel(c);
    Request create = readRequest(c);
    CreateSessionResponse cs = createSessionResponse();
    cs.serverEndpoints = {
        endpointOf("None", MessageSecurityMode::None, {token("user", UserTokenType::UserName)})};
    c.write(reply(create.requestId, cs));
    Request activate = readRequest(c);
    auto as = decodeMessage<ActivateSessionRequest>(activate.body);
    if (as && as->userIdentityToken.as<AnonymousIdentityToken>()) {
      policyId = as->userIdentityToken.as<AnonymousIdentityToken>()->policyId.value;
    }
    ServiceFault refused;
    refused.responseHeader.serviceResult.code = status::BadIdentityTokenInvalid;
    c.write(reply(activate.requestId, refused));
    c.waitClosed();
  });
  Client client(server.endpoint(), fastConfig());
  auto r = client.connect();
  server.join();
  EXPECT_EQ(policyId, "Anonymous");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "opcua: endpoint opc.tcp://plc:4840 with security policy "
            "http://opcfoundation.org/UA/SecurityPolicy#None and MessageSecurityModeNone offers "
            "no anonymous login (user tokens: UserName): " +
                statusText(status::BadIdentityTokenInvalid));
  EXPECT_EQ(r.error().code(), status::BadIdentityTokenInvalid);
}

// How the CreateSession request fails for each kind of answer, and what the client sends after
// it: close runs, so a CLO follows, but no CloseSession (the session never became current).
TEST(ClientConnect, BrokenAnswersFailTheWaitingRequest) {
  ServiceFault fault;
  fault.responseHeader.serviceResult.code = status::BadTooManySessions;
  CreateSessionResponse badResult = createSessionResponse();
  badResult.responseHeader.serviceResult.code = status::BadSecurityChecksFailed;
  const std::string timeoutText = statusText(status::BadTimeout);
  struct Case {
    const char* name;
    std::function<std::string(uint32_t requestId)> answer;  // what the server writes
    bool closeAfter;                                        // server closes its side then
    std::string error;
    uint32_t code;
  } cases[] = {
      {"silence", [](uint32_t) { return std::string(); }, false, timeoutText, status::BadTimeout},
      {"service fault", [&](uint32_t id) { return reply(id, fault); }, false,
       statusText(status::BadTooManySessions), status::BadTooManySessions},
      {"bad service result", [&](uint32_t id) { return reply(id, badResult); }, false,
       statusText(status::BadSecurityChecksFailed), status::BadSecurityChecksFailed},
      {"unknown request id only", [&](uint32_t id) { return reply(id + 100, badResult); }, false,
       timeoutText, status::BadTimeout},
      {"abort chunk",
       [&](uint32_t id) {
         return reply(id, createSessionResponse(), 'C') +
                secured("MSG", 'A', id, le32(status::BadResponseTooLarge) + uaString("too big"));
       },
       false, "opcua: message aborted: " + statusText(status::BadResponseTooLarge) + ": too big",
       status::BadResponseTooLarge},
      {"chunk over the receive buffer",
       [](uint32_t id) {
         return frame("MSG", 'F', le32(kChannelId) + le32(kTokenId) + le32(1) + le32(id), 70000);
       },
       false, "opcua: chunk size 70000 exceeds the receive buffer of 65535 bytes",
       status::BadTcpMessageTooLarge},
      {"chunk size below its header", [](uint32_t) { return frame("MSG", 'F', "", 12); }, false,
       "opcua: chunk size 12 is smaller than its header", 0},
      {"server error message",
       [](uint32_t) {
         return frame("ERR", 'F', le32(status::BadTcpInternalError) + uaString("boom"));
       },
       false, statusText(status::BadTcpInternalError) + ": boom", status::BadTcpInternalError},
      {"end of stream", [](uint32_t) { return std::string(); }, true,
       "opcua: connection closed: EOF", status::BadConnectionClosed},
      {"truncated chunk", [&](uint32_t id) { return reply(id, badResult).substr(0, 30); }, true,
       "opcua: connection closed: EOF", status::BadConnectionClosed},
  };
  for (const Case& c : cases) {
    Request after;
    {
      FakeServer server([&](FakeConn& conn) {
        openChannel(conn);
        Request create = readRequest(conn);
        conn.write(c.answer(create.requestId));
        if (c.closeAfter) conn.closeWrite();
        after = readRequest(conn);
        conn.waitClosed();
      });
      Client client(server.endpoint(), fastConfig());
      auto r = client.connect();
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
    EXPECT_EQ(after.type, "CLO") << c.name;
  }
}

// A server that stops reading: a large request fills the socket buffers and its send blocks,
// holding the send lock. close() still ends within its bound, and the blocked request fails.
TEST(ClientConnect, CloseIsBoundedWhenASendBlocks) {
  std::atomic<bool> released{false};
  FakeServer server([&](FakeConn& c) {
    c.readChunk();
    c.write(ack(0, 65535, 65535, 16 << 20, 0));
    Request opn = readRequest(c);
    c.write(openResponse(opn.requestId));
    Request create = readRequest(c);
    c.write(reply(create.requestId, createSessionResponse()));
    Request activate = readRequest(c);
    c.write(reply(activate.requestId, ActivateSessionResponse{}));
    // Nothing is read from here on; the script ends (closing the connection) only when the
    // test is done, or after a while so that a broken close cannot hang the test.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!released.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Client client(server.endpoint(), fastConfig());
  ASSERT_TRUE(client.connect());

  CreateMonitoredItemsRequest big;  // about 8 MB, far more than the socket buffers hold
  MonitoredItemCreateRequest item;
  item.itemToMonitor.nodeId = NodeId::makeString(1, std::string(1000, 'x'));
  big.itemsToCreate.assign(8000, item);
  std::atomic<bool> sent{false};
  base::Result<CreateMonitoredItemsResponse> bigResult;
  std::thread sender([&] {
    bigResult = client.call<CreateMonitoredItemsResponse>(big);
    sent.store(true);
  });
  // Had the request gone out whole, its wait (550 ms here) would be over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(sent.load()) << "the request did not block in its send";

  auto start = std::chrono::steady_clock::now();
  auto closed = client.close(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  released.store(true);
  EXPECT_FALSE(closed);                      // CloseSession could not be sent
  EXPECT_LT(took, std::chrono::seconds(5));  // the bound is 300 ms; the slack is for a busy machine
  ASSERT_FALSE(bigResult);
  EXPECT_THAT(bigResult.error().text(), HasSubstr("opcua: write: "));
}

TEST(ClientConnect, AfterTheStreamEndsEveryRequestFails) {
  FakeServer server([&](FakeConn& c) {
    openChannel(c);
    Request create = readRequest(c);
    c.write(reply(create.requestId, createSessionResponse()));
    Request activate = readRequest(c);
    c.write(reply(activate.requestId, ActivateSessionResponse{}));
    c.closeWrite();
    c.waitClosed();
  });
  Client client(server.endpoint(), fastConfig());
  ASSERT_TRUE(client.connect());
  for (int i = 0; i < 2; ++i) {
    auto r = client.call<CreateSubscriptionResponse>(CreateSubscriptionRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "opcua: connection closed: EOF");
  }
  client.close();
}

// The Hello/Acknowledge exchange is bounded by the request time-out.
TEST(ClientConnect, AnUnansweredHelloTimesOut) {
  FakeServer server([](FakeConn& c) {
    c.readChunk();
    c.waitClosed();
  });
  Client client(server.endpoint(), fastConfig());
  auto r = client.connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "opcua: read timed out");
}

TEST(ClientConnect, FailuresBeforeTheSession) {
  struct Case {
    const char* name;
    std::string endpoint;
    ClientConfig config;
    std::string error;
  };
  ClientConfig mismatch;
  mismatch.SecurityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  mismatch.Mode = MessageSecurityMode::None;
  ClientConfig unsupported;
  unsupported.SecurityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#basic256sha256";
  unsupported.Mode = MessageSecurityMode::None;
  std::vector<Case> cases = {
      {"invalid endpoint", "tcp://127.0.0.1:4840", ClientConfig{},
       "opcua: invalid endpoint tcp://127.0.0.1:4840"},
      {"policy with mode None", "", mismatch,
       "opcua: invalid channel config: Security policy "
       "'http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256' cannot be used with "
       "'MessageSecurityModeNone'"},
      {"unknown policy with mode None", "", unsupported,
       "opcua: invalid channel config: Security policy "
       "'http://opcfoundation.org/UA/SecurityPolicy#basic256sha256' cannot be used with "
       "'MessageSecurityModeNone'"},
  };
  for (Case& c : cases) {
    std::string sent;
    const bool answers = c.endpoint.empty();
    {
      FakeServer server([&](FakeConn& conn) {
        if (answers) {
          conn.readChunk();
          conn.write(ack(0, 65535, 65535, 0, 0));
          sent = conn.readChunk();
        }
      });
      if (c.endpoint.empty()) c.endpoint = server.endpoint();
      Client client(c.endpoint, c.config);
      auto r = client.connect();
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      if (!answers) {
        // Let the server's accept end: nothing connected for an invalid endpoint.
        auto conn = TcpConn::dial(server.address(), std::chrono::seconds(1));
      }
    }
    EXPECT_EQ(sent, "") << c.name;  // the connection closed without an OPN
  }
}

}  // namespace
}  // namespace opcua
