// The security policies the client supports, as data (OPC UA Part 7): one table row per policy
// with its URI, the short name a user may type, and the algorithms and sizes of its asymmetric
// and symmetric message security. "None" is a row like the others. The rows are constants,
// safe to read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/opcua/crypto.h"

namespace opcua {

// Everything up to and including the "#" of the standard security-policy URIs (43 characters).
inline constexpr std::string_view kSecurityPolicyUriPrefix =
    "http://opcfoundation.org/UA/SecurityPolicy#";

struct SecurityPolicy {
  std::string_view uri;
  std::string_view shortName;  // e.g. "Aes128Sha256RsaOaep" for the fragment with underscores
  bool none;                   // no message security at all

  // Asymmetric (OpenSecureChannel, session signatures).
  crypto::SignatureScheme asymmetricSignature;
  std::string_view asymmetricSignatureUri;  // sent in SignatureData
  crypto::RsaPadding asymmetricEncryption;
  std::string_view asymmetricEncryptionUri;  // sent as a user token's EncryptionAlgorithm

  // Symmetric (every other message) and key derivation.
  crypto::Hash symmetricSignature;  // HMAC hash
  crypto::Hash keyDerivation;       // P_SHA hash
  size_t signingKeyLength;
  size_t encryptingKeyLength;  // AES-128 (16) or AES-256 (32)
  size_t nonceLength;          // bytes of a secure-channel nonce
};

inline constexpr size_t kAesBlockSize = 16;

// The six policies, None first.
std::span<const SecurityPolicy> securityPolicies();
const SecurityPolicy& noneSecurityPolicy();

// The policy with exactly this URI, or nullptr.
const SecurityPolicy* findSecurityPolicy(std::string_view uri);

// The client's policy URI formatting: an empty text stays empty, a short name becomes its URI,
// a text that already starts with kSecurityPolicyUriPrefix is kept, and any other text gets the
// prefix put in front (so a bare fragment such as "Basic256Sha256" becomes its URI).
std::string formatSecurityPolicyUri(std::string_view text);

}  // namespace opcua
