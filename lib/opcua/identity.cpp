/*
 * Chooses the user token policy a session activates with from the endpoints a server lists, and
 * builds the user name token. Both selection functions consider first the endpoints whose security
 * policy URI and mode match the channel; anonymousPolicyId falls back to None-policy endpoints
 * only when none match, while userNamePolicy never falls back. Failure texts name the first
 * matching endpoint and the token types it offers. userNameIdentityToken takes the policy chosen
 * by userNamePolicy and, unless it is the None policy, RSA-encrypts length, password and server
 * nonce with the server certificate's key.
 */
#include "lib/opcua/identity.h"

#include <algorithm>

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/crypto.h"

namespace opcua {
namespace {

bool hasMode(const EndpointDescription& e, std::string_view policyUri, MessageSecurityMode mode) {
  return e.securityMode == mode && e.securityPolicyUri.value == policyUri;
}

const UserTokenPolicy* anonymousPolicy(const EndpointDescription& e) {
  for (const UserTokenPolicy& p : e.userIdentityTokens) {
    if (p.tokenType == UserTokenType::Anonymous) return &p;
  }
  return nullptr;
}

std::string tokenTypeName(UserTokenType t) {
  switch (t) {
    case UserTokenType::Anonymous:
      return "Anonymous";
    case UserTokenType::UserName:
      return "UserName";
    case UserTokenType::Certificate:
      return "Certificate";
    case UserTokenType::IssuedToken:
      return "IssuedToken";
  }
  // A value outside the four named enumerators prints as its number, for example "7".
  return std::to_string(static_cast<int32_t>(t));
}

// "endpoint <url> with security policy <uri> and <mode>".
std::string endpointText(const EndpointDescription& e) {
  return "endpoint " + e.endpointUrl.value + " with security policy " + e.securityPolicyUri.value +
         " and " + messageSecurityModeName(e.securityMode);
}

// The error of an endpoint without the login of `kind` ("anonymous", "user name").
base::Error noLogin(const EndpointDescription& e, std::string_view kind) {
  // Each kind once: servers list one policy per kind and security policy of the token.
  std::vector<std::string> kinds;
  for (const UserTokenPolicy& p : e.userIdentityTokens) {
    std::string name = tokenTypeName(p.tokenType);
    if (std::find(kinds.begin(), kinds.end(), name) == kinds.end()) kinds.push_back(name);
  }
  std::string types;
  for (const std::string& k : kinds) types += (types.empty() ? "" : ", ") + k;
  return base::Error("opcua: " + endpointText(e) + " offers no " + std::string(kind) + " login (" +
                     (types.empty() ? "no user token policy" : "user tokens: " + types) + ")");
}

}  // namespace

base::Result<std::string> anonymousPolicyId(const std::vector<EndpointDescription>& endpoints,
                                            std::string_view policyUri, MessageSecurityMode mode) {
  const EndpointDescription* matching = nullptr;
  for (const EndpointDescription& e : endpoints) {
    if (!hasMode(e, policyUri, mode)) continue;
    // Returns on the first matching endpoint that has an anonymous policy; otherwise the first
    // matching endpoint is remembered so the error can name it.
    if (const UserTokenPolicy* p = anonymousPolicy(e)) return p->policyId.value;
    if (!matching) matching = &e;
  }
  // Any matching endpoint without an anonymous policy ends the search here: the None-policy
  // fallback below is used only when no endpoint matches the channel at all.
  if (matching) return base::fail(noLogin(*matching, "anonymous"));
  for (const EndpointDescription& e : endpoints) {
    if (!hasMode(e, noneSecurityPolicy().uri, MessageSecurityMode::None)) continue;
    if (const UserTokenPolicy* p = anonymousPolicy(e)) return p->policyId.value;
  }
  // With no matching endpoint and no usable None endpoint, the literal "Anonymous" is returned as
  // the PolicyId.
  return std::string("Anonymous");
}

base::Result<UserNamePolicy> userNamePolicy(const std::vector<EndpointDescription>& endpoints,
                                            std::string_view policyUri, MessageSecurityMode mode,
                                            std::string_view userName) {
  const EndpointDescription* matching = nullptr;
  bool inTheClear = false;
  std::string unknown;  // the security policies of token policies the client does not know
  for (const EndpointDescription& e : endpoints) {
    if (!hasMode(e, policyUri, mode)) continue;
    if (!matching) matching = &e;
    for (const UserTokenPolicy& p : e.userIdentityTokens) {
      if (p.tokenType != UserTokenType::UserName) continue;
      // A token policy with an empty security policy URI inherits the endpoint's policy.
      const std::string& uri =
          p.securityPolicyUri.empty() ? e.securityPolicyUri.value : p.securityPolicyUri.value;
      const SecurityPolicy* security = findSecurityPolicy(uri);
      if (!security) {
        unknown += (unknown.empty() ? "" : ", ") + uri;
      } else if (security->none && mode != MessageSecurityMode::SignAndEncrypt) {
        inTheClear = true;
      } else {
        return UserNamePolicy{p.policyId.value, security};
      }
    }
  }
  // Error precedence: no matching endpoint, then the refusal to send in the clear, then unknown
  // policies only, then the generic no-login text.
  if (!matching) {
    return base::fail(base::format(
        "opcua: the server lists no endpoint with security policy %.*s and %s to log in on",
        static_cast<int>(policyUri.size()), policyUri.data(), messageSecurityModeName(mode)));
  }
  if (inTheClear) {
    return base::fail("opcua: refusing to send the password of user " + base::quote(userName) +
                      " in the clear: " + endpointText(*matching) +
                      " encrypts neither the channel nor the user name token; connect with "
                      "message security mode SignAndEncrypt, or have the server encrypt user "
                      "name tokens");
  }
  if (!unknown.empty()) {
    return base::fail("opcua: " + endpointText(*matching) +
                      " offers user name login only under security policies the client does "
                      "not support (" +
                      unknown + ")");
  }
  return base::fail(noLogin(*matching, "user name"));
}

base::Result<UserNameIdentityToken> userNameIdentityToken(const UserNamePolicy& policy,
                                                          std::string_view userName,
                                                          const base::Secret& password,
                                                          std::string_view serverCertificate,
                                                          std::string_view serverNonce) {
  UserNameIdentityToken token;
  token.policyId = String(policy.policyId);
  token.userName = String(userName);
  // Under the None policy the password goes unencrypted and EncryptionAlgorithm stays unset;
  // userNamePolicy hands out such a policy only for SignAndEncrypt channels.
  if (policy.security->none) {
    token.password = ByteString(password.view());
    return token;
  }
  auto cert = crypto::parseCertificate(serverCertificate);
  if (!cert) return base::fail(cert.error().wrap("opcua: server certificate"));
  // Only an RSA key is accepted, as rsaEncrypt works in RSA blocks; a certificate with another key
  // kind fails here rather than inside the encryption.
  if (!cert->publicKey.isRsa()) {
    return base::fail("opcua: server certificate: the key is not an RSA key");
  }
  // Length, password, nonce; the length counts the password and the nonce.
  base::Secret plain(4 + password.size() + serverNonce.size());
  // The length is little-endian and excludes its own four bytes: a 5-byte password and a 32-byte
  // nonce give 37, written as bytes 0x25 0x00 0x00 0x00 ahead of those 37 bytes.
  uint32_t length = static_cast<uint32_t>(password.size() + serverNonce.size());
  for (int i = 0; i < 4; ++i) plain.data()[i] = static_cast<char>(length >> (8 * i));
  std::copy(password.view().begin(), password.view().end(), plain.data() + 4);
  std::copy(serverNonce.begin(), serverNonce.end(), plain.data() + 4 + password.size());
  // rsaEncrypt splits plain into blocks of sizeBytes minus the padding overhead, so a long
  // password with its nonce can yield several ciphertext blocks.
  auto encrypted =
      crypto::rsaEncrypt(cert->publicKey, policy.security->asymmetricEncryption, plain.view());
  if (!encrypted) return base::fail(encrypted.error().wrap("opcua: encrypting the password"));
  token.password = ByteString(std::move(*encrypted));
  token.encryptionAlgorithm = String(policy.security->asymmetricEncryptionUri);
  return token;
}

}  // namespace opcua
