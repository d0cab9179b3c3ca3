// Cryptographic primitives of the secure channel on OpenSSL 3 (EVP interfaces only): random
// bytes, SHA digests, HMAC, the P_SHA pseudo-random functions, AES-CBC without padding, RSA
// encryption and signatures, X.509 certificates, PEM blocks and private-key parsing.
//
// Byte strings are std::string. Keys are shared, immutable OpenSSL objects; every function here
// is safe to call from any thread. No function writes a key, or anything derived from a private
// key, into an error text.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace opcua::crypto {

enum class Hash { Sha1, Sha256 };

// Output length of the hash in bytes (20, 32).
size_t hashLength(Hash h);

// RSA encryption paddings and their per-block overhead (11, 42, 66 bytes).
enum class RsaPadding { Pkcs1, OaepSha1, OaepSha256 };
size_t rsaPaddingOverhead(RsaPadding p);

// RSA signature schemes: PKCS#1 v1.5 with SHA-1 or SHA-256, PSS with SHA-256, MGF1-SHA-256 and
// a 32-byte salt.
enum class SignatureScheme { Pkcs1Sha1, Pkcs1Sha256, PssSha256 };

// A public or private key held by OpenSSL. Copies share the key, which is never modified. It has
// no text form on purpose.
class Key {
 public:
  Key() = default;
  explicit Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}

  bool empty() const { return !key_; }
  EVP_PKEY* get() const { return key_.get(); }
  bool isRsa() const;
  // Whether both hold the same public key (a private key holds its public one).
  bool samePublicKey(const Key& other) const;
  // Size of the RSA modulus in bytes (the size of a signature and of a ciphertext block).
  size_t sizeBytes() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Cryptographically secure random bytes.
base::Result<std::string> randomBytes(size_t n);

std::string digest(Hash h, std::string_view data);

// HMAC of data with key. out receives hashLength(h) bytes.
void hmac(Hash h, std::string_view key, std::string_view data, uint8_t* out);
std::string hmac(Hash h, std::string_view key, std::string_view data);

// P_SHA1 / P_SHA256 (the TLS expansion function): length bytes from secret and seed.
std::string pSha(Hash h, std::string_view secret, std::string_view seed, size_t length);

// AES-CBC over data in place, without padding. key is 16 or 32 bytes, iv 16 bytes, len a
// multiple of 16.
base::Result<void> aesCbc(bool encrypt, std::string_view key, std::string_view iv, uint8_t* data,
                          size_t len);

// RSA encryption of data by blocks: each block of at most sizeBytes - overhead plain bytes
// becomes one block of sizeBytes cipher bytes.
base::Result<std::string> rsaEncrypt(const Key& publicKey, RsaPadding p, std::string_view data);
// The inverse: data is a whole number of sizeBytes blocks.
base::Result<std::string> rsaDecrypt(const Key& privateKey, RsaPadding p, std::string_view data);

base::Result<std::string> rsaSign(const Key& privateKey, SignatureScheme s, std::string_view data);
// Succeeds only when signature is a valid signature of data under publicKey.
base::Result<void> rsaVerify(const Key& publicKey, SignatureScheme s, std::string_view data,
                             std::string_view signature);

// A parsed X.509 certificate.
struct Certificate {
  std::string der;             // exactly the certificate's DER bytes
  Key publicKey;               // whatever kind of key the certificate holds
  std::string applicationUri;  // the first URI among the subject alternative names, or empty
  std::string thumbprint;      // SHA-1 of der
};

// Parses the first certificate in bytes (DER). Bytes after it are ignored, so a certificate
// chain yields its leading certificate. The error text is the parser's reason.
base::Result<Certificate> parseCertificate(std::string_view der);

// The first PEM block of text: its type label and its decoded bytes; none if there is no
// well-formed block.
struct PemBlock {
  std::string label;
  std::string bytes;
};
std::optional<PemBlock> decodeFirstPem(std::string_view text);

// Parses DER bytes as a PKCS#1 RSAPrivateKey. The error carries no detail of the key.
base::Result<Key> parsePkcs1PrivateKey(std::string_view der);
// Parses DER bytes as an unencrypted PKCS#8 PrivateKeyInfo of any key kind.
base::Result<Key> parsePkcs8PrivateKey(std::string_view der);

}  // namespace opcua::crypto
