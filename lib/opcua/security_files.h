// The client's security material as the command line names it: certificate, key and password
// files, and the texts of security policies and modes. Pure functions of their input (and the files they
// read), thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/secret.h"
#include "lib/opcua/crypto.h"
#include "lib/opcua/generated/types.h"

namespace opcua {

// The message security options (-security-policy, -security-mode, -cert, -key, -servcert) go
// together: true when all five are given, false when none of the first four is (the server
// certificate is then not used), and any other mix is an error that names all five.
base::Result<bool> securityOptionsGiven(std::string_view policy, std::string_view mode,
                                        std::string_view cert, std::string_view key,
                                        std::string_view serverCert);

// The bytes of a key or certificate file; a file larger than 1 MiB is refused instead of read
// without end.
base::Result<std::string> readSecurityFile(const std::string& name);

// The RSA private key of the first PEM block of content, PKCS#1 or PKCS#8. Errors:
// "failed to decode PEM block", "failed to parse private key", "key is not RSA private key".
base::Result<crypto::Key> parsePrivateKeyPEM(std::string_view content);

// The private key of a PEM file, as parsePrivateKeyPEM reads it. Errors: "failed to read private
// key: <reason>", "failed to parse private key: <reason>".
base::Result<crypto::Key> loadPrivateKey(const std::string& fileName);

// The standard URI of a policy short name ("Basic256Sha256", "Aes128Sha256RsaOaep", ...), or
// the text unchanged.
std::string securityPolicyURI(std::string_view policy);

// "None", "Sign", "SignAndEncrypt" to their mode; any other text to None.
MessageSecurityMode securityModeFromString(std::string_view mode);

// Certificate loading: the bytes of a certificate file. A name ending in ".pem" must hold a
// "CERTIFICATE" PEM block first, whose bytes are returned; other files are returned whole.
// Errors: "Failed to load certificate: %s", "Failed to decode PEM block with certificate".
base::Result<std::string> loadCertificate(const std::string& fileName);

// The client's own certificate: the bytes loadCertificate reads, which must be one whole
// certificate, and the application URI it names (empty when none). Errors: those of
// loadCertificate, "Failed to parse certificate: <reason>", "Failed to parse certificate:
// trailing data after the certificate".
struct ClientCertificate {
  std::string der;
  std::string applicationUri;
};
base::Result<ClientCertificate> loadClientCertificate(const std::string& fileName);

// The password of -password-file: the file's first line without its line end ("\n" or "\r\n").
// Errors: "failed to read password file: open <path>: <reason>" (or "read ..."), "password file
// <path> has no password on its first line", "password file <path>: the first line is longer
// than <n> bytes". No copy of the password is left behind in memory.
base::Result<base::Secret> readPasswordFile(const std::string& path);

}  // namespace opcua
