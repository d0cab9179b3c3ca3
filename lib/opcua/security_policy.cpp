/*
 * Holds the supported security policies as one constant table of six rows, None first, and answers
 * lookups over it. Each row pairs a policy URI and short name with its asymmetric signature and
 * encryption choices and their algorithm URIs, the HMAC and key-derivation hashes, and the signing
 * key, encrypting key and nonce lengths. The None row has empty algorithm URIs and zero lengths.
 * Every lookup is a linear scan over the rows, and no state is kept between calls.
 */
#include "lib/opcua/security_policy.h"

#include <array>

namespace opcua {
namespace {

using crypto::Hash;
using crypto::RsaPadding;
using crypto::SignatureScheme;

// Algorithm URIs shared between rows: Basic256, Basic256Sha256 and Aes128Sha256RsaOaep all name
// kRsaOaep, while only Aes256Sha256RsaPss uses the PSS and OAEP-SHA256 ones.
constexpr std::string_view kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsa15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// OPC UA Part 7: the policy profiles. Signing key lengths are those of the derived HMAC keys.
constexpr std::array<SecurityPolicy, 6> kPolicies = {{
    {"http://opcfoundation.org/UA/SecurityPolicy#None", "None", true, SignatureScheme::Pkcs1Sha1,
     "", RsaPadding::Pkcs1, "", Hash::Sha1, Hash::Sha1, 0, 0, 0},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", "Basic128Rsa15", false,
     SignatureScheme::Pkcs1Sha1, kRsaSha1, RsaPadding::Pkcs1, kRsa15, Hash::Sha1, Hash::Sha1, 16,
     16, 16},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", "Basic256", false,
     SignatureScheme::Pkcs1Sha1, kRsaSha1, RsaPadding::OaepSha1, kRsaOaep, Hash::Sha1, Hash::Sha1,
     24, 32, 32},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256", false,
     SignatureScheme::Pkcs1Sha256, kRsaSha256, RsaPadding::OaepSha1, kRsaOaep, Hash::Sha256,
     Hash::Sha256, 32, 32, 32},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128Sha256RsaOaep",
     false, SignatureScheme::Pkcs1Sha256, kRsaSha256, RsaPadding::OaepSha1, kRsaOaep, Hash::Sha256,
     Hash::Sha256, 32, 16, 32},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256Sha256RsaPss", false,
     SignatureScheme::PssSha256, kRsaPssSha256, RsaPadding::OaepSha256, kRsaOaepSha256,
     Hash::Sha256, Hash::Sha256, 32, 32, 32},
}};

}  // namespace

std::span<const SecurityPolicy> securityPolicies() { return kPolicies; }

// Depends on the None row staying first in kPolicies.
const SecurityPolicy& noneSecurityPolicy() { return kPolicies[0]; }

// Exact, case-sensitive match on the full URI, so a short name such as "Basic256" gives nullptr
// here.
const SecurityPolicy* findSecurityPolicy(std::string_view uri) {
  for (const SecurityPolicy& p : kPolicies) {
    if (p.uri == uri) return &p;
  }
  return nullptr;
}

std::string formatSecurityPolicyUri(std::string_view text) {
  if (text.empty()) return {};
  // Short names are tried before the prefix rule, so "Basic256" becomes the Basic256 row's URI.
  for (const SecurityPolicy& p : kPolicies) {
    if (p.shortName == text) return std::string(p.uri);
  }
  if (text.starts_with(kSecurityPolicyUriPrefix)) return std::string(text);
  // Any other text gets the prefix with no check against the table: "Aes128_Sha256_RsaOaep" yields
  // that row's URI, and "Foo" yields a URI no row has.
  std::string uri(kSecurityPolicyUriPrefix);
  uri += text;
  return uri;
}

}  // namespace opcua
