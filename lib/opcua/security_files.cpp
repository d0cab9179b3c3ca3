/*
 * Loads and interprets the client's security material: the option check, certificate and private
 * key files, the policy and mode texts, and the password file. Certificate and key files go
 * through readSecurityFile's size cap. The key is then read by parsePrivateKeyPEM, and
 * loadClientCertificate builds on loadCertificate. The password file is read with POSIX calls into
 * one fixed Secret buffer.
 */
#include "lib/opcua/security_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/file.h"
#include "lib/base/log.h"
#include "lib/opcua/security_policy.h"

namespace opcua {

base::Result<bool> securityOptionsGiven(std::string_view policy, std::string_view mode,
                                        std::string_view cert, std::string_view key,
                                        std::string_view serverCert) {
  size_t given = 0;
  // The server certificate is not counted: "-servcert" given alone still means no security.
  for (std::string_view option : {policy, mode, cert, key}) given += option.empty() ? 0 : 1;
  if (given == 0) return false;
  // The server certificate is required with them: the channel trusts no other.
  if (given != 4 || serverCert.empty()) {
    return base::fail(
        "if using security, all of -security-policy, -security-mode, -cert, -key, and -servcert "
        "must be specified");
  }
  return true;
}

base::Result<std::string> readSecurityFile(const std::string& name) {
  // 1 << 20 bytes is 1 MiB.
  constexpr size_t kMaxFileBytes = 1 << 20;
  return base::readFile(name, kMaxFileBytes);
}

std::string securityPolicyURI(std::string_view policy) {
  for (const SecurityPolicy& p : securityPolicies()) {
    // Matched by exact short name; any other text, such as a full policy URI, comes back
    // unchanged.
    if (p.shortName == policy) return std::string(p.uri);
  }
  return std::string(policy);
}

MessageSecurityMode securityModeFromString(std::string_view mode) {
  // Case-sensitive: "sign" maps to None like any unknown text.
  if (mode == "Sign") return MessageSecurityMode::Sign;
  if (mode == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
  return MessageSecurityMode::None;
}

base::Result<crypto::Key> parsePrivateKeyPEM(std::string_view content) {
  auto block = crypto::decodeFirstPem(content);
  if (!block) return base::fail("failed to decode PEM block");
  // PKCS#1 is tried first and is RSA-only; PKCS#8 can hold other algorithms, so only that path
  // checks for RSA. The PEM label is not checked.
  if (auto key = crypto::parsePkcs1PrivateKey(block->bytes)) return *key;
  auto key = crypto::parsePkcs8PrivateKey(block->bytes);
  if (!key) return base::fail("failed to parse private key");
  if (!key->isRsa()) return base::fail("key is not RSA private key");
  return *key;
}

base::Result<std::string> loadCertificate(const std::string& fileName) {
  auto content = readSecurityFile(fileName);
  if (!content) return base::fail(content.error().wrap("Failed to load certificate"));
  // The ".pem" test is case-sensitive and looks at the name only; any other file is returned as
  // raw bytes.
  if (!fileName.ends_with(".pem")) return content;
  auto block = crypto::decodeFirstPem(*content);
  if (!block || block->label != "CERTIFICATE") {
    return base::fail("Failed to decode PEM block with certificate");
  }
  return std::move(block->bytes);
}

base::Result<crypto::Key> loadPrivateKey(const std::string& fileName) {
  auto text = readSecurityFile(fileName);
  if (!text) return base::fail(text.error().wrap("failed to read private key"));
  auto key = parsePrivateKeyPEM(*text);
  if (!key) return base::fail(key.error().wrap("failed to parse private key"));
  return *key;
}

base::Result<ClientCertificate> loadClientCertificate(const std::string& fileName) {
  auto der = loadCertificate(fileName);
  if (!der) return base::fail(der.error());
  auto cert = crypto::parseCertificate(*der);
  if (!cert) return base::fail(cert.error().wrap("Failed to parse certificate"));
  // Comparing the parsed certificate's length with the file's finds trailing bytes: a 900-byte
  // certificate followed by 100 more fails.
  if (cert->der.size() != der->size()) {
    return base::fail("Failed to parse certificate: trailing data after the certificate");
  }
  return ClientCertificate{std::move(*der), std::move(cert->applicationUri)};
}

base::Result<base::Secret> readPasswordFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::format("failed to read password file: open %s: %s", path.c_str(),
                                   std::strerror(errno)));
  }
  // A password longer than this is a file of something else.
  constexpr size_t kMaxPasswordBytes = 4096;
  // Read into one buffer of fixed size, up to the first line end: nothing is copied on the way.
  base::Secret buffer(kMaxPasswordBytes + 1);
  size_t got = 0;
  int readError = 0;
  // The buffer is one byte over the limit: a first line of exactly 4096 bytes passes, while 4097
  // bytes without a newline are refused.
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    // Only the newly read bytes are searched; reading stops at the first read holding a newline,
    // so the rest of the file stays unread.
    bool lineEnd = std::memchr(buffer.data() + got, '\n', static_cast<size_t>(n)) != nullptr;
    got += static_cast<size_t>(n);
    if (lineEnd) break;
  }
  ::close(fd);
  if (readError != 0) {
    return base::fail(base::format("failed to read password file: read %s: %s", path.c_str(),
                                   std::strerror(readError)));
  }
  std::string_view text = buffer.view().substr(0, got);
  size_t end = text.find('\n');
  if (end == std::string_view::npos) {
    if (got > kMaxPasswordBytes) {
      return base::fail(base::format("password file %s: the first line is longer than %zu bytes",
                                     path.c_str(), kMaxPasswordBytes));
    }
    end = got;
  }
  // One '\r' before the newline, or at the end of a file without one, is dropped: "secret\r\nnext"
  // gives "secret".
  if (end > 0 && text[end - 1] == '\r') --end;
  // An empty first line fails even when later lines hold text.
  if (end == 0) {
    return base::fail(
        base::format("password file %s has no password on its first line", path.c_str()));
  }
  return base::Secret(text.substr(0, end));
}

}  // namespace opcua
