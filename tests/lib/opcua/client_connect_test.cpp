// Connect, requests and close of the client against a scripted loopback server without message
// security: the fields the client sends, how it picks the anonymous policy id and the user name
// token, and how each kind of broken answer fails the request that waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/opcua/client.h"
#include "lib/opcua/identity.h"
#include "lib/opcua/message.h"
#include "lib/opcua/security_files.h"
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
  // The Hello is answered with an Acknowledge of 65535-byte buffers and no message limits. The OPN
  // is then answered with the given revised lifetime, the same unit as the 2000 that makes the
  // renewal test expect its first renewal after about 1500 ms.
  c.readChunk();
  c.write(ack(0, 65535, 65535, 0, 0));
  Request opn = readRequest(c);
  c.write(openResponse(opn.requestId, lifetime));
  return opn;
}

// A 300 ms request time-out keeps the failure cases short. The silence and unanswered-Hello cases
// time out on it.
ClientConfig fastConfig() {
  ClientConfig cfg;
  cfg.RequestTimeout = std::chrono::milliseconds(300);
  return cfg;
}

TEST(ClientConnect, SendsTheFieldsOfEachStepAndClosesInOrder) {
  Request opn, create, activate, closeSession, clo;
  std::string endpoint;
  {
    // The script reads each request in the order the client must send them. A skipped or reordered
    // step shows up as a failed decode or a wrong type below.
    FakeServer server([&](FakeConn& c) {
      opn = openChannel(c);
      create = readRequest(c);
      CreateSessionResponse cs = createSessionResponse();
      // The anonymous policy comes from the first None/None endpoint that offers one.
      EndpointDescription signOnly;
      // The Sign endpoint is passed over despite its anonymous token, because the channel runs
      // with mode None.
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
      // With policy None and mode None, signOnly fails on its mode and userOnly has no anonymous
      // token. The first anonymous policy of `plain`, "anon-3", is the one expected in
      // ActivateSession.
      cs.serverEndpoints = {signOnly, userOnly, plain};
      c.write(reply(create.requestId, cs));
      activate = readRequest(c);
      c.write(reply(activate.requestId, ActivateSessionResponse{}));
      closeSession = readRequest(c);
      c.write(reply(closeSession.requestId, CloseSessionResponse{}));
      clo = readRequest(c);
      // The script ends only once the client has dropped the connection after the CLO.
      c.waitClosed();
    });
    endpoint = server.endpoint();
    // The default config is what produces the checked values, such as the 10000 timeoutHint, the
    // 3600000 requested lifetime and the 30000 session timeout.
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
  // Request handles count up across the whole exchange: the OPN has 1, CreateSession 2 and
  // ActivateSession 3.
  EXPECT_EQ(o->requestHeader.requestHandle, 1u);
  EXPECT_EQ(o->requestHeader.timeoutHint, 10000u);
  EXPECT_EQ(o->requestHeader.returnDiagnostics, 0u);
  // A nonzero tick count only shows that a timestamp was set.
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
  // A 32-byte client nonce is sent even though the channel has no message security.
  EXPECT_EQ(cs->clientNonce.value.size(), 32u);
  EXPECT_TRUE(cs->clientCertificate.value.empty());
  EXPECT_EQ(cs->requestedSessionTimeout, 30000.0);
  EXPECT_EQ(cs->maxResponseMessageSize, 0u);

  auto as = decodeMessage<ActivateSessionRequest>(activate.body);
  ASSERT_TRUE(as) << as.error().text();
  EXPECT_EQ(as->requestHeader.requestHandle, 3u);
  // ActivateSession carries the authentication token the server returned in CreateSession; the OPN
  // and CreateSession carry a null one.
  EXPECT_EQ(as->requestHeader.authenticationToken, sessionToken());
  EXPECT_TRUE(as->clientSignature.algorithm.value.empty());
  EXPECT_TRUE(as->clientSignature.signature.isNull());
  EXPECT_TRUE(as->clientSoftwareCertificates.empty());
  ASSERT_EQ(as->localeIds.size(), 1u);
  EXPECT_EQ(as->localeIds[0].value, "en-us");
  // as<T> yields nullptr when the token is of another type, which the ASSERT_NE below reports.
  const AnonymousIdentityToken* token = as->userIdentityToken.as<AnonymousIdentityToken>();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->policyId.value, "anon-3");
  EXPECT_TRUE(as->userTokenSignature.signature.isNull());

  auto cl = decodeMessage<CloseSessionRequest>(closeSession.body);
  ASSERT_TRUE(cl) << cl.error().text();
  // Closing the session asks the server to delete its subscriptions too.
  EXPECT_TRUE(cl->deleteSubscriptions);
  EXPECT_EQ(cl->requestHeader.authenticationToken, sessionToken());
  ASSERT_EQ(clo.type, "CLO");
  // The CLO is the last request and is sent after the CloseSession answer.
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
      // A revised lifetime of 2000 puts the first renewal at three quarters of it, about 1500 ms
      // after the channel opened.
      openChannel(c, 2000);
      auto opened = std::chrono::steady_clock::now();
      Request create = readRequest(c);
      c.write(reply(create.requestId, createSessionResponse()));
      Request activate = readRequest(c);
      c.write(reply(activate.requestId, ActivateSessionResponse{}));
      // The loop handles two OPN renewals; only OPN chunks advance `i`. MSG chunks in between
      // record the token id they carry.
      for (int i = 0; i < 2;) {
        std::string chunk = c.readChunk();
        if (chunk.substr(0, 3) == "MSG") {
          // The token id follows the 8-byte chunk header and the 4-byte channel id, at offset 12.
          tokenAfterRenewal.push_back(readLe32(chunk, 12));
          continue;
        }
        // Any other chunk, or an empty read once the client has closed, ends the script early, and
        // the checks after the block then fail.
        if (chunk.substr(0, 3) != "OPN") return;
        if (i == 0) firstRenewalAfter = std::chrono::steady_clock::now() - opened;
        // After the header and channel id come three length-prefixed byte strings: policy URI,
        // sender certificate and receiver thumbprint. A length of 0xFFFFFFFF marks a null string
        // with no bytes following.
        size_t at = 12;
        for (int k = 0; k < 3; ++k) {
          uint32_t n = readLe32(chunk, at);
          at += 4 + (n == 0xFFFFFFFF ? 0 : n);
        }
        // Next is the sequence header, a sequence number then the request id. The encoded request
        // starts 8 bytes after the strings.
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
          // The second renewal is answered with a ServiceFault, which makes the client close the
          // connection.
          fault.responseHeader.serviceResult.code = status::BadSecureChannelTokenUnknown;
          c.write(secured("OPN", 'F', requestId, encodeMessage(fault)));
        }
        ++i;
      }
      closedByClient = c.waitClosed();
    });
    Client client(server.endpoint(), fastConfig());
    ASSERT_TRUE(client.connect());
    // 1600 ms is past the first renewal at about 1500 ms but before the second one, which comes
    // 300 ms after it (three quarters of 400).
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // Between the renewals: a request goes out under the new token (the server does not answer).
    (void)client.call<CreateSubscriptionResponse>(CreateSubscriptionRequest{}, {},
                                                  std::chrono::milliseconds(1));
    // join returns once the second renewal has failed and the client has closed, so the next call
    // sees the failed state.
    server.join();
    auto later = client.call<CreateSubscriptionResponse>(CreateSubscriptionRequest{});
    ASSERT_FALSE(later);
    // Later requests name the cause, with no status code that a caller could take for one of
    // its own (a Publish time-out is tolerated).
    EXPECT_EQ(later.error().text(), "opcua: secure channel renewal failed: " +
                                        statusText(status::BadSecureChannelTokenUnknown));
    EXPECT_EQ(later.error().code(), 0u);
    // A failed renewal leaves the client disconnected, not just failing single requests.
    EXPECT_FALSE(client.connected());
    client.close();
  }
  ASSERT_EQ(renewals.size(), 2u);
  for (const OpenSecureChannelRequest& r : renewals) {
    EXPECT_EQ(r.requestType, SecurityTokenRequestType::Renew);
    // Each Renew asks for the same 3600000 as the first OPN, not for the lifetime the server
    // revised.
    EXPECT_EQ(r.requestedLifetime, 3600000u);
    EXPECT_TRUE(r.requestHeader.authenticationToken.isNull());
  }
  // Three quarters of 2000 ms, with room for a slow machine but not for the whole lifetime.
  EXPECT_GE(firstRenewalAfter, std::chrono::milliseconds(1450));
  EXPECT_LT(firstRenewalAfter, std::chrono::milliseconds(1950));
  EXPECT_TRUE(closedByClient);
  // Exactly one MSG chunk arrived between the renewals, the CreateSubscription, and it carried the
  // renewed token.
  EXPECT_EQ(tokenAfterRenewal, std::vector<uint32_t>{kTokenId + 1});
}

// Builds an endpoint whose policy URI is the fragment after the common security policy prefix. The
// default URL is the one the expected error texts quote.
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

// A token policy with only the id and type set; its remaining three fields stay empty.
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
  // One endpoint for each pairing of policy and mode. The Sign endpoint lists a UserName token
  // before its anonymous one, so matching must skip by type.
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
  // The rule shown by the cases: take the first endpoint with the same policy URI and mode that
  // offers an anonymous token. Without such an endpoint, use a None/None endpoint's anonymous
  // token, or "Anonymous" when there is none. A matching endpoint with no anonymous token is an
  // error listing each token type once: user, x509, user-rsa gives "UserName, Certificate".
  for (const Case& c : cases) {
    auto got = anonymousPolicyId(c.endpoints,
                                 "http://opcfoundation.org/UA/SecurityPolicy#" + c.policy, c.mode);
    // A want that starts with "opcua: " is an error text; rfind at position 0 tests the prefix.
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
  // The starting value shows whether an anonymous token was sent at all.
  std::string policyId = "unset";
  FakeServer server([&](FakeConn& c) {
    openChannel(c);
    Request create = readRequest(c);
    CreateSessionResponse cs = createSessionResponse();
    // The only endpoint offers UserName alone. The client still sends "Anonymous", and only the
    // server's refusal turns into an error.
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
  // The error joins the endpoint's missing anonymous login to the server's status text, and keeps
  // that status as its code.
  EXPECT_EQ(r.error().text(),
            "opcua: endpoint opc.tcp://plc:4840 with security policy "
            "http://opcfoundation.org/UA/SecurityPolicy#None and MessageSecurityModeNone offers "
            "no anonymous login (user tokens: UserName): " +
                statusText(status::BadIdentityTokenInvalid));
  EXPECT_EQ(r.error().code(), status::BadIdentityTokenInvalid);
}

std::string policyUri(const std::string& fragment) {
  return "http://opcfoundation.org/UA/SecurityPolicy#" + fragment;
}

// A UserName token policy; an empty fragment names no security policy (the endpoint's holds).
UserTokenPolicy userToken(const std::string& policyId, const std::string& fragment) {
  UserTokenPolicy p = token(policyId, UserTokenType::UserName);
  // An empty fragment leaves securityPolicyUri unset, so the endpoint's policy applies to the
  // token.
  if (!fragment.empty()) p.securityPolicyUri = String(policyUri(fragment));
  return p;
}

// The UserName token policy is one of the endpoint the session runs on under which the password
// does not travel in the clear; where there is none, the error says what the endpoint offers.
TEST(ClientConnect, UserNamePolicyKeepsThePasswordOutOfTheClear) {
  using M = MessageSecurityMode;
  const auto anon = UserTokenType::Anonymous;
  const auto cert = UserTokenType::Certificate;
  struct Case {
    const char* name;
    std::vector<EndpointDescription> endpoints;
    std::string policy;
    M mode;
    std::string want;           // the PolicyId, or the error text when it starts with "opcua: "
    std::string security = "";  // the fragment of the policy that encrypts the password
  } cases[] = {
      {.name = "None endpoint: the first token policy that encrypts",
       .endpoints = {endpointOf("None", M::None,
                                {userToken("plain", "None"), userToken("b256", "Basic256"),
                                 userToken("b256sha", "Basic256Sha256")})},
       .policy = "None",
       .mode = M::None,
       .want = "b256",
       .security = "Basic256"},
      {.name = "a token policy that names none takes the endpoint's",
       .endpoints = {endpointOf("None", M::None, {userToken("none-ep", "Basic256")}),
                     endpointOf("Basic256Sha256", M::Sign,
                                {token("anon", anon), userToken("user", "")})},
       .policy = "Basic256Sha256",
       .mode = M::Sign,
       .want = "user",
       .security = "Basic256Sha256"},
      {.name = "a token policy other than the channel's",
       .endpoints = {endpointOf("Basic256Sha256", M::SignAndEncrypt,
                                {userToken("rsa15", "Basic128Rsa15")})},
       .policy = "Basic256Sha256",
       .mode = M::SignAndEncrypt,
       .want = "rsa15",
       .security = "Basic128Rsa15"},
      {.name = "the None token policy inside an encrypted channel",
       .endpoints = {endpointOf("Aes256_Sha256_RsaPss", M::SignAndEncrypt,
                                {userToken("user", "None")})},
       .policy = "Aes256_Sha256_RsaPss",
       .mode = M::SignAndEncrypt,
       .want = "user",
       .security = "None"},
      {.name = "unknown security policies are passed over",
       .endpoints = {endpointOf(
           "None", M::None,
           {userToken("ecc", "ECC_nistP256"), userToken("b256sha", "Basic256Sha256")})},
       .policy = "None",
       .mode = M::None,
       .want = "b256sha",
       .security = "Basic256Sha256"},
      {.name = "None on the token and the channel",
       .endpoints = {endpointOf(
           "None", M::None,
           {token("anon", anon), userToken("plain", "None"), userToken("plain-2", "")})},
       .policy = "None",
       .mode = M::None,
       .want = "opcua: refusing to send the password of user \"plc\" in the clear: endpoint "
               "opc.tcp://plc:4840 with security policy "
               "http://opcfoundation.org/UA/SecurityPolicy#None "
               "and MessageSecurityModeNone encrypts neither the channel nor the user name token; "
               "connect with message security mode SignAndEncrypt, or have the server encrypt user "
               "name "
               "tokens"},
      {.name = "the None token policy on a channel that only signs",
       .endpoints = {endpointOf("Basic256Sha256", M::Sign, {userToken("plain", "None")})},
       .policy = "Basic256Sha256",
       .mode = M::Sign,
       .want =
           "opcua: refusing to send the password of user \"plc\" in the clear: endpoint "
           "opc.tcp://plc:4840 with security policy "
           "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 and MessageSecurityModeSign "
           "encrypts neither the channel nor the user name token; connect with message security "
           "mode "
           "SignAndEncrypt, or have the server encrypt user name tokens"},
      {.name = "no user name login",
       .endpoints = {endpointOf("Basic256Sha256", M::Sign,
                                {token("anon", anon), token("x509", cert), token("x509-2", cert)})},
       .policy = "Basic256Sha256",
       .mode = M::Sign,
       .want =
           "opcua: endpoint opc.tcp://plc:4840 with security policy "
           "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256 and MessageSecurityModeSign "
           "offers no user name login (user tokens: Anonymous, Certificate)"},
      {.name = "only unknown security policies",
       .endpoints = {endpointOf("None", M::None, {userToken("ecc", "ECC_nistP256")})},
       .policy = "None",
       .mode = M::None,
       .want = "opcua: endpoint opc.tcp://plc:4840 with security policy "
               "http://opcfoundation.org/UA/SecurityPolicy#None and MessageSecurityModeNone offers "
               "user "
               "name login only under security policies the client does not support "
               "(http://opcfoundation.org/UA/SecurityPolicy#ECC_nistP256)"},
      {.name = "no endpoint of the channel's policy and mode",
       .endpoints = {endpointOf("None", M::None, {userToken("b256", "Basic256")}),
                     endpointOf("Basic256", M::SignAndEncrypt, {userToken("user", "")})},
       .policy = "Basic256",
       .mode = M::Sign,
       .want =
           "opcua: the server lists no endpoint with security policy "
           "http://opcfoundation.org/UA/SecurityPolicy#Basic256 and MessageSecurityModeSign to log "
           "in on"},
  };
  // userNamePolicy looks only at the endpoint of the channel's policy and mode; with none, it
  // fails rather than fall back. There it takes the first UserName token whose policy, its own or
  // the endpoint's, encrypts the password or runs inside a SignAndEncrypt channel. It passes over
  // policies the client does not know.
  for (const Case& c : cases) {
    // "plc" is the user name that refusal texts quote.
    auto got = userNamePolicy(c.endpoints, policyUri(c.policy), c.mode, "plc");
    if (c.want.rfind("opcua: ", 0) == 0) {
      ASSERT_FALSE(got) << c.name << ": " << got->policyId;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->policyId, c.want) << c.name;
      // `security` points at the known policy the password is encrypted under; its URI names that
      // policy.
      EXPECT_EQ(got->security->uri, policyUri(c.security)) << c.name;
    }
  }
}

// Reads a whole file in binary mode from the directory the GANTREL_TEST_DATA macro names. A file
// that cannot be opened gives an empty string.
std::string testData(const std::string& name) {
  std::ifstream in(std::string(GANTREL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the first PEM block of the key file and parses it as a PKCS#8 private key. On failure the
// expectation fails and a default Key is returned.
crypto::Key serverKey() {
  auto block = crypto::decodeFirstPem(testData("server_key.pem"));
  auto key = crypto::parsePkcs8PrivateKey(block ? block->bytes : "");
  EXPECT_TRUE(key);
  return key ? *key : crypto::Key();
}

// What the server reads from the password of a token: the plain bytes of the legacy secret
// format, decrypted with its private key.
std::string decryptedSecret(const UserNameIdentityToken& t, crypto::RsaPadding padding) {
  // Decrypts with the padding of the token's policy; a failure fails the expectation and returns
  // an empty string.
  auto plain = crypto::rsaDecrypt(serverKey(), padding, t.password.value);
  EXPECT_TRUE(plain) << plain.error().text();
  return plain ? *plain : "";
}

// The password travels as its length (with the nonce), itself and the server nonce, encrypted
// for the server certificate under the asymmetric encryption of the token's security policy,
// whose URI the token names.
TEST(ClientConnect, UserNameTokenEncryptsPasswordAndNonceForTheServer) {
  using crypto::RsaPadding;
  struct Case {
    const char* fragment;
    RsaPadding padding;
    const char* algorithm;
  } cases[] = {
      {"Basic128Rsa15", RsaPadding::Pkcs1, "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
      {"Basic256", RsaPadding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Basic256Sha256", RsaPadding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Aes128_Sha256_RsaOaep", RsaPadding::OaepSha1, "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Aes256_Sha256_RsaPss", RsaPadding::OaepSha256,
       "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
  };
  const std::string serverCert = testData("server_cert.der");
  const std::string nonce(32, '\x5a');
  // One that fits one RSA block, and one that needs two of the server's 4096-bit key.
  for (const std::string& password : {std::string("p\xc3\xa4ss word:1"), std::string(600, 'x')}) {
    // The plain text is a 32-bit length of password plus nonce, then both. For the 600-byte
    // password the prefix holds 600 + 32 = 632.
    const std::string want =
        le32(static_cast<uint32_t>(password.size() + nonce.size())) + password + nonce;
    for (const Case& c : cases) {
      // findSecurityPolicy maps the full URI to the client's policy, whose asymmetric encryption
      // the token uses.
      UserNamePolicy policy{"user", findSecurityPolicy(policyUri(c.fragment))};
      auto t = userNameIdentityToken(policy, "plc", base::Secret(password), serverCert, nonce);
      ASSERT_TRUE(t) << c.fragment << ": " << t.error().text();
      EXPECT_EQ(t->policyId.value, "user");
      EXPECT_EQ(t->userName.value, "plc");
      EXPECT_EQ(t->encryptionAlgorithm.value, c.algorithm) << c.fragment;
      // A 4096-bit key encrypts in 512-byte blocks, so the cipher text is a whole number of them:
      // one for the short password, two for the 600-byte one.
      EXPECT_EQ(t->password.value.size() % 512, 0u) << c.fragment;
      EXPECT_EQ(decryptedSecret(*t, c.padding), want) << c.fragment;
    }
  }

  // The None policy (inside an encrypted channel): the password as it is, no algorithm.
  auto plain = userNameIdentityToken({"user", &noneSecurityPolicy()}, "plc",
                                     base::Secret(std::string_view("secret")), "", nonce);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->password.value, "secret");
  // With no encryption, the algorithm field is null rather than an empty string.
  EXPECT_TRUE(plain->encryptionAlgorithm.isNull());

  // A server certificate that cannot encrypt.
  UserNamePolicy b256{"user", findSecurityPolicy(policyUri("Basic256Sha256"))};
  base::Secret secret(std::string_view("secret"));
  // A certificate that does not parse fails with the "server certificate" prefix, followed by the
  // parser's reason.
  auto garbage = userNameIdentityToken(b256, "plc", secret, "not a certificate", nonce);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().text(), ::testing::StartsWith("opcua: server certificate: "));
  // An EC certificate parses, but its key cannot be used for RSA encryption.
  auto ec = userNameIdentityToken(b256, "plc", secret, testData("ec_cert.der"), nonce);
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().text(), "opcua: server certificate: the key is not an RSA key");
}

// A session with a user name: ActivateSession carries the token of the endpoint's UserName
// policy with the password encrypted for the server certificate and nonce of CreateSession, and
// the password is gone from the client afterwards. A refused login names the user; a token
// policy that would put the password in the clear sends no ActivateSession at all.
TEST(ClientConnect, UserLoginSendsTheEncryptedPasswordAndNamesARefusedUser) {
  const std::string serverCert = testData("server_cert.der");
  const std::string serverNonce(32, '\x7e');
  // Only statuses that refuse the user's identity get this prefix; other failures keep the bare
  // status text.
  const std::string refusedPrefix = "opcua: the server refused the user \"plc\": ";
  struct Case {
    const char* name;
    UserTokenPolicy policy;
    uint32_t answer;    // the ActivateSession result
    std::string error;  // empty: connects
  } cases[] = {
      {"accepted", userToken("user-b256sha", "Basic256Sha256"), status::Good, ""},
      {"access denied", userToken("user-b256sha", "Basic256Sha256"), status::BadUserAccessDenied,
       refusedPrefix + statusText(status::BadUserAccessDenied)},
      {"token rejected", userToken("user-b256sha", "Basic256Sha256"),
       status::BadIdentityTokenRejected,
       refusedPrefix + statusText(status::BadIdentityTokenRejected)},
      {"token invalid", userToken("user-b256sha", "Basic256Sha256"),
       status::BadIdentityTokenInvalid,
       refusedPrefix + statusText(status::BadIdentityTokenInvalid)},
      {"another failure is no refusal of the user", userToken("user-b256sha", "Basic256Sha256"),
       status::BadTooManySessions, statusText(status::BadTooManySessions)},
      {"in the clear", userToken("plain", "None"), status::Good,
       "opcua: refusing to send the password of user \"plc\" in the clear: endpoint "
       "opc.tcp://plc:4840 with security policy http://opcfoundation.org/UA/SecurityPolicy#None "
       "and MessageSecurityModeNone encrypts neither the channel nor the user name token; "
       "connect with message security mode SignAndEncrypt, or have the server encrypt user name "
       "tokens"},
  };
  for (const Case& c : cases) {
    std::optional<UserNameIdentityToken> sent;
    std::string after;  // the message type after CreateSession's answer, when no activation
    FakeServer server([&](FakeConn& conn) {
      openChannel(conn);
      Request create = readRequest(conn);
      CreateSessionResponse cs = createSessionResponse();
      cs.serverCertificate = ByteString(serverCert);
      cs.serverNonce = ByteString(serverNonce);
      cs.serverEndpoints = {endpointOf("None", MessageSecurityMode::None,
                                       {token("anon", UserTokenType::Anonymous), c.policy})};
      conn.write(reply(create.requestId, cs));
      Request next = readRequest(conn);
      auto as = decodeMessage<ActivateSessionRequest>(next.body);
      // When the client refuses to send the password, the next request is the CLO; its type is
      // recorded and the script ends.
      if (!as) {
        after = next.type;
        return;
      }
      if (auto* t = as->userIdentityToken.as<UserNameIdentityToken>()) sent = *t;
      if (c.answer == status::Good) {
        conn.write(reply(next.requestId, ActivateSessionResponse{}));
      } else {
        ServiceFault refused;
        refused.responseHeader.serviceResult.code = c.answer;
        conn.write(reply(next.requestId, refused));
      }
      conn.waitClosed();
    });
    ClientConfig config = fastConfig();
    config.UserName = "plc";
    config.Password = base::Secret(std::string_view("s3cret"));
    Client client(server.endpoint(), std::move(config));
    auto r = client.connect();
    if (r) (void)client.close();
    server.join();
    // The password is cleared from the client's config in every case, success or failure,
    // including the refusal before activation.
    EXPECT_TRUE(client.config().Password.empty()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      // A refusal by the server keeps its status as the error code. The in-the-clear refusal comes
      // from the client and is not checked for a code.
      if (c.answer != status::Good) {
        EXPECT_EQ(r.error().code(), c.answer) << c.name;
      }
    }
    if (c.policy.policyId.value == "plain") {
      EXPECT_FALSE(sent) << c.name;
      EXPECT_EQ(after, "CLO") << c.name;
      continue;
    }
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->policyId.value, "user-b256sha");
    EXPECT_EQ(sent->userName.value, "plc");
    // The expected plain text is 38 (6 password bytes plus the 32-byte server nonce), then the
    // password and the nonce. OAEP-SHA1 is the padding the table above gives Basic256Sha256.
    EXPECT_EQ(decryptedSecret(*sent, crypto::RsaPadding::OaepSha1),
              le32(6 + 32) + "s3cret" + serverNonce);
  }
}

// How the CreateSession request fails for each kind of answer, and what the client sends after
// it: close runs, so a CLO follows, but no CloseSession (the session never became current).
TEST(ClientConnect, BrokenAnswersFailTheWaitingRequest) {
  ServiceFault fault;
  fault.responseHeader.serviceResult.code = status::BadTooManySessions;
  CreateSessionResponse badResult = createSessionResponse();
  badResult.responseHeader.serviceResult.code = status::BadSecurityChecksFailed;
  // A request the server never answers fails after the 300 ms time-out with this text and
  // BadTimeout as its code.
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
         // A 'C' chunk that starts the real response, then an abort of the same request. The
         // gathered chunk is dropped and the abort's status and reason become the error.
         return reply(id, createSessionResponse(), 'C') +
                secured("MSG", 'A', id, le32(status::BadResponseTooLarge) + uaString("too big"));
       },
       false, "opcua: message aborted: " + statusText(status::BadResponseTooLarge) + ": too big",
       status::BadResponseTooLarge},
      {"chunk over the receive buffer",
       [](uint32_t id) {
         // A secured header declaring 70000 bytes, over the 65535-byte receive buffer. The error
         // takes BadTcpMessageTooLarge as its code.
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
        // An empty answer writes nothing, leaving the request to time out or to meet the close.
        conn.write(c.answer(create.requestId));
        if (c.closeAfter) conn.closeWrite();
        // Even after the server's half-close, the client still sends its CLO on the write side.
        after = readRequest(conn);
        conn.waitClosed();
      });
      Client client(server.endpoint(), fastConfig());
      auto r = client.connect();
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
      EXPECT_EQ(r.error().code(), c.code) << c.name;
    }
    // CLO is the first request after CreateSession: close ran, but no CloseSession was sent.
    EXPECT_EQ(after.type, "CLO") << c.name;
  }
}

// A server that stops reading: a large request fills the socket buffers and its send blocks,
// holding the send lock. close() still ends within its bound, and the blocked request fails.
TEST(ClientConnect, CloseIsBoundedWhenASendBlocks) {
  std::atomic<bool> released{false};
  FakeServer server([&](FakeConn& c) {
    c.readChunk();
    // A 16 MiB message limit lets the request of about 8 MB pass the client's size check, so it
    // really reaches the socket and blocks there.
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
    // The wait is checked every 10 ms and gives up after 15 s.
    while (!released.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  Client client(server.endpoint(), fastConfig());
  ASSERT_TRUE(client.connect());

  CreateMonitoredItemsRequest big;  // about 8 MB, far more than the socket buffers hold
  MonitoredItemCreateRequest item;
  item.itemToMonitor.nodeId = NodeId::makeString(1, std::string(1000, 'x'));
  // 8000 items, each with a 1000-character string node id, make up the bulk of the request.
  big.itemsToCreate.assign(8000, item);
  std::atomic<bool> sent{false};
  base::Result<CreateMonitoredItemsResponse> bigResult;
  std::thread sender([&] {
    // The call blocks in its send because the server reads nothing more.
    bigResult = client.call<CreateMonitoredItemsResponse>(big);
    sent.store(true);
  });
  // Had the request gone out whole, its wait (550 ms here) would be over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(sent.load()) << "the request did not block in its send";

  auto start = std::chrono::steady_clock::now();
  // close gets a 300 ms bound and must return although the sender holds the send lock.
  auto closed = client.close(std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  // The sender can only finish once close has ended its blocked write, so joining here, before the
  // release, shows close unblocked it.
  sender.join();
  // Releasing lets the server's script end and its side of the connection close.
  released.store(true);
  EXPECT_FALSE(closed);                      // CloseSession could not be sent
  EXPECT_LT(took, std::chrono::seconds(5));  // the bound is 300 ms; the slack is for a busy machine
  ASSERT_FALSE(bigResult);
  EXPECT_THAT(bigResult.error().text(), HasSubstr("opcua: write: "));
}

// After the server's half-close, each later call fails with the same EOF error; the failure
// persists rather than hitting the first call only.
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
  // The server reads the Hello and never answers, so handshake runs into the 300 ms request
  // time-out.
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
  // A secured policy together with mode None is refused before any OPN is sent.
  mismatch.SecurityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  mismatch.Mode = MessageSecurityMode::None;
  ClientConfig unsupported;
  // The lowercase URI names no known policy, yet with mode None its error reads the same as for
  // the known policy above.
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
    // The cases with an empty endpoint dial the fake server; the invalid endpoint never connects.
    const bool answers = c.endpoint.empty();
    {
      FakeServer server([&](FakeConn& conn) {
        if (answers) {
          conn.readChunk();
          conn.write(ack(0, 65535, 65535, 0, 0));
          // The chunk after the Acknowledge would be the OPN; closing without one leaves `sent`
          // empty.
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

// checkSecurity refuses, without a connection, the settings that connect would refuse once
// connected, with the same errors; and a private key that is not the client certificate's,
// which only the server would find out.
TEST(ClientConnect, CheckSecurityRefusesBadSettingsWithoutAServer) {
  const std::string policies = "http://opcfoundation.org/UA/SecurityPolicy#";
  // Builds a config from the client certificate in the test data, the given key file and the given
  // server certificate bytes.
  auto config = [&](const std::string& policy, MessageSecurityMode mode, const char* keyFile,
                    std::string serverCert) {
    ClientConfig c;
    c.SecurityPolicyUri = policies + policy;
    c.Mode = mode;
    c.Certificate = testData("client_cert.der");
    auto key = parsePrivateKeyPEM(testData(keyFile));
    EXPECT_TRUE(key) << keyFile;
    if (key) c.PrivateKey = *key;
    c.ServerCertificate = std::move(serverCert);
    return c;
  };
  const std::string server = testData("server_cert.der");
  using Mode = MessageSecurityMode;
  struct Case {
    const char* name;
    ClientConfig config;
    std::string error;  // its start; empty: accepted
  } cases[] = {
      {"the key of the certificate",
       config("Basic256Sha256", Mode::SignAndEncrypt, "client_key.pem", server), ""},
      {"another key under the None policy, which uses no key",
       config("None", Mode::SignAndEncrypt, "other_key.pem", server), ""},
      {"another key", config("Basic256Sha256", Mode::Sign, "other_key.pem", server),
       "opcua: the private key is not the key of the client certificate"},
      {"a secured policy with mode None",
       config("Basic256Sha256", Mode::None, "client_key.pem", server),
       "opcua: invalid channel config: Security policy '" + policies +
           "Basic256Sha256' cannot be used with 'MessageSecurityModeNone'"},
      {"an unknown policy", config("basic256sha256", Mode::Sign, "client_key.pem", server),
       "opcua: unsupported security policy " + policies + "basic256sha256"},
      {"a server certificate that does not parse",
       config("Basic256Sha256", Mode::Sign, "client_key.pem", "not a certificate"),
       "opcua: malformed X.509 certificate"},
  };
  for (const Case& c : cases) {
    // Port 1 is never dialed: checkSecurity works from the config alone.
    Client client("opc.tcp://127.0.0.1:1", c.config);
    auto r = client.checkSecurity();
    // Under the None policy a key that does not match the certificate passes, even with mode
    // SignAndEncrypt.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the start of the text is compared, since errors such as the certificate parse failure
      // may carry more detail after it.
      EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

}  // namespace
}  // namespace opcua
