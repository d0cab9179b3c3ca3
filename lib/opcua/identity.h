// The user identity a session activates with (OPC UA Part 4, 5.6.3 and 7.36): which user token
// policy of the server's endpoints the token names, and the UserNameIdentityToken with its
// password encrypted for the server. The endpoints are those of the CreateSession response, the
// client's only view of them: a server accepts only a PolicyId that the session's endpoint
// offers. Stateless functions, safe to call from any thread. Error texts start with "opcua: " and
// never carry the password.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/secret.h"
#include "lib/opcua/generated/types.h"
#include "lib/opcua/security_policy.h"

namespace opcua {

// The PolicyId of the anonymous token for a session on a channel with `policyUri` and `mode`:
// the first Anonymous token policy of the first endpoint with the channel's policy and mode that
// has one. Where no endpoint has the channel's policy and mode: the first Anonymous policy of an
// endpoint with the None policy and mode None, else "Anonymous". Where such endpoints exist but
// none offers an anonymous login, fails "opcua: endpoint <url> with security policy <uri> and
// <mode> offers no anonymous login", naming the first of them and the token types it offers.
base::Result<std::string> anonymousPolicyId(const std::vector<EndpointDescription>& endpoints,
                                            std::string_view policyUri, MessageSecurityMode mode);

// A UserName token policy to log in with: its PolicyId and the security policy that encrypts
// the password, that of the token policy or, where it names none, the endpoint's.
struct UserNamePolicy {
  std::string policyId;
  const SecurityPolicy* security = nullptr;
};

// The UserName token policy for a session on a channel with `policyUri` and `mode`: the first,
// among the endpoints with the channel's policy and mode, whose security policy the client knows
// and under which the password does not travel in the clear. A token policy of the None policy
// on a channel that does not encrypt (mode None or Sign) would send it so, and is never taken.
// Errors: no endpoint with the channel's policy and mode; "... offers no user name login (user
// tokens: ...)", naming the endpoint and the token types it offers; "refusing to send the
// password of user <name> in the clear: ..."; only unknown security policies.
base::Result<UserNamePolicy> userNamePolicy(const std::vector<EndpointDescription>& endpoints,
                                            std::string_view policyUri, MessageSecurityMode mode,
                                            std::string_view userName);

// The token for `policy`, in the legacy secret format of OPC UA Part 4, 7.36.2.2: the UInt32
// length of what follows it, the password and `serverNonce` (the server's last nonce),
// encrypted with the key of `serverCertificate` (DER, as CreateSession gives it) under the
// asymmetric encryption of the policy, whose URI becomes EncryptionAlgorithm. Under the None
// policy (on an encrypting channel) the password goes as it is, without EncryptionAlgorithm. No
// buffer made here holds the plain password after the call, other than that token.
base::Result<UserNameIdentityToken> userNameIdentityToken(const UserNamePolicy& policy,
                                                          std::string_view userName,
                                                          const base::Secret& password,
                                                          std::string_view serverCertificate,
                                                          std::string_view serverNonce);

}  // namespace opcua
