#include "lib/opcua/security_files.h"

#include "lib/base/file.h"
#include "lib/opcua/security_policy.h"

namespace opcua {

base::Result<std::string> readSecurityFile(const std::string& name) {
  constexpr size_t kMaxFileBytes = 1 << 20;
  return base::readFile(name, kMaxFileBytes);
}

std::string securityPolicyURI(std::string_view policy) {
  for (const SecurityPolicy& p : securityPolicies()) {
    if (p.shortName == policy) return std::string(p.uri);
  }
  return std::string(policy);
}

MessageSecurityMode securityModeFromString(std::string_view mode) {
  if (mode == "Sign") return MessageSecurityMode::Sign;
  if (mode == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
  return MessageSecurityMode::None;
}

base::Result<crypto::Key> parsePrivateKeyPEM(std::string_view content) {
  auto block = crypto::decodeFirstPem(content);
  if (!block) return base::fail("failed to decode PEM block");
  if (auto key = crypto::parsePkcs1PrivateKey(block->bytes)) return *key;
  auto key = crypto::parsePkcs8PrivateKey(block->bytes);
  if (!key) return base::fail("failed to parse private key");
  if (!key->isRsa()) return base::fail("key is not RSA private key");
  return *key;
}

base::Result<std::string> loadCertificate(const std::string& fileName) {
  auto content = readSecurityFile(fileName);
  if (!content) return base::fail(content.error().wrap("Failed to load certificate"));
  if (!fileName.ends_with(".pem")) return content;
  auto block = crypto::decodeFirstPem(*content);
  if (!block || block->label != "CERTIFICATE") {
    return base::fail("Failed to decode PEM block with certificate");
  }
  return std::move(block->bytes);
}

}  // namespace opcua
