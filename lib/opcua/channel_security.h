// Message security of one secure channel (OPC UA Part 6, 6.7): securing every chunk the client
// sends and opening every chunk it receives, under the channel's policy and mode, plus the
// nonces, the symmetric keys of each security token, and the session signatures.
//
// Chunk layout, as the channel builds it before securing and gets it back after opening:
//   message header   "OPN"/"MSG"/"CLO", chunk type, MessageSize (UInt32)   bytes 0..8
//   secure channel id (UInt32)                                             bytes 8..12
//   security header  OPN: asymmetricHeader(); MSG, CLO: token id (UInt32)  bytes 12..s
//   sequence header  sequence number, request id                           bytes s..s+8
//   body
// OPN chunks use the asymmetric algorithms of the policy (signed with the client's private key,
// encrypted with the server certificate's key, always both when the mode is not None); MSG and
// CLO chunks the symmetric ones with the keys of the token they name (Sign: HMAC; SignAndEncrypt:
// HMAC, padding and AES-CBC).
//
// Trust: the only certificate the channel accepts is the configured server certificate. An OPN
// chunk from the server must name it as sender certificate and is verified with its key; the
// ServerCertificate of CreateSession must be that certificate as well (verifySession).
//
// Thread safety: after create(), every method may be called from any thread. Sending (one
// thread at a time under the channel's send lock), receiving (the reader) and deriveKeys
// (renewal) may run concurrently; the token keys are swapped under an internal lock.
//
// Error texts carry no "opcua: " prefix (the client adds it) and never any key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/opcua/crypto.h"
#include "lib/opcua/generated/types.h"
#include "lib/opcua/security_policy.h"

namespace opcua {

// "MessageSecurityModeInvalid", "MessageSecurityModeNone", "MessageSecurityModeSign",
// "MessageSecurityModeSignAndEncrypt"; "MessageSecurityModeInvalid" for unknown values too.
const char* messageSecurityModeName(MessageSecurityMode mode);

// The channel settings that concern message security.
struct SecurityConfig {
  std::string policyUri;
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::string clientCertificate;  // DER; may be empty under the None policy
  crypto::Key privateKey;         // RSA private key; may be empty under the None policy
  std::string serverCertificate;  // bytes as read from the file; parsed only when secured
};

// The settings check done before the secure channel opens: the None policy forces mode None,
// and any other policy with mode None (or Invalid) fails with
// "invalid channel config: Security policy '%s' cannot be used with '%s'" naming the URI and
// "MessageSecurityModeNone". Returns the mode the channel runs in.
base::Result<MessageSecurityMode> checkChannelConfig(std::string_view policyUri,
                                                     MessageSecurityMode mode);

class ChannelSecurity {
 public:
  // Runs checkChannelConfig, then the open-time checks, in this order: in a mode other than
  // None the server certificate is parsed as X.509 (failure: the parser's reason; a key that is
  // not RSA: Bad_CertificateInvalid, error code 0x80120000), then the policy URI must be one
  // of the six standard ones ("unsupported security policy %s"). A secured mode also needs the
  // client certificate to parse, the private key to be RSA, and both RSA keys to be large enough
  // for the policy's encryption padding.
  static base::Result<std::unique_ptr<ChannelSecurity>> create(const SecurityConfig& config);

  ChannelSecurity(const ChannelSecurity&) = delete;
  ChannelSecurity& operator=(const ChannelSecurity&) = delete;
  ~ChannelSecurity();

  const SecurityPolicy& policy() const { return *policy_; }
  const std::string& policyUri() const { return config_.policyUri; }
  MessageSecurityMode mode() const { return mode_; }
  // Whether the private key is that of the client certificate. A channel whose key is not
  // cannot open: the server finds its signatures false.
  bool keyMatchesCertificate() const {
    return config_.privateKey.samePublicKey(clientCert_.publicKey);
  }
  bool secured() const { return mode_ != MessageSecurityMode::None; }
  // Bytes of the ClientNonce of OpenSecureChannel: 0 under None, else the policy's.
  size_t nonceLength() const { return secured() ? policy_->nonceLength : 0; }
  // The client certificate (DER) as sent in the asymmetric header; empty under None.
  const std::string& senderCertificate() const;
  // SHA-1 of the server certificate's DER; empty under None.
  const std::string& receiverCertificateThumbprint() const { return serverThumbprint_; }

  // The encoded asymmetric security header of OPN chunks: SecurityPolicyUri (String),
  // SenderCertificate and ReceiverCertificateThumbprint (ByteStrings, null under None).
  const std::string& asymmetricHeader() const { return asymmetricHeader_; }
  // Bytes before the sequence header: 12 + asymmetricHeader().size() for OPN, 16 otherwise.
  size_t securityHeaderEnd(bool asymmetric) const;

  // The most body bytes one chunk of chunkSize bytes (the peer's receive buffer) can carry,
  // after headers, padding and signature; 0 if none fit.
  size_t maxBodySize(bool asymmetric, size_t chunkSize) const;

  // Secures a chunk laid out as above (any MessageSize value): appends padding and signature,
  // sets MessageSize to the final length, and encrypts. OPN chunks are recognised by their
  // type; MSG and CLO use the keys of the token id written in their security header, which
  // must be the current or the previous token.
  base::Result<void> secureChunk(std::string& chunk) const;

  // Opens a received chunk: checks MessageSize against the length, for OPN checks the
  // asymmetric header (policy URI; when secured, sender certificate = server certificate and
  // receiver thumbprint = the client certificate's), decrypts, verifies the signature, then
  // checks and strips padding and signature. On success the chunk ends with its body, its
  // MessageSize is updated, and the result is the offset of the sequence header. Anything
  // that does not verify is an error and the chunk must be dropped. A MSG or CLO chunk under
  // the newest token retires the previous token's keys.
  base::Result<size_t> openChunk(std::string& chunk);

  // A fresh ClientNonce of nonceLength() random bytes (empty under None).
  base::Result<std::string> makeNonce() const;

  // Takes the token of an OpenSecureChannel response: derives the client's and the server's
  // keys from the two nonces (client: secret ServerNonce, seed ClientNonce; server: secret
  // ClientNonce, seed ServerNonce), makes them current and keeps the former current keys until
  // the server uses the new token. When secured the server nonce must have nonceLength()
  // bytes.
  base::Result<void> deriveKeys(uint32_t tokenId, std::string_view clientNonce,
                                std::string_view serverNonce);
  // The token id of the newest keys (0 before the first deriveKeys).
  uint32_t currentTokenId() const;

  // The client's session signature over data (ServerCertificate + ServerNonce of the
  // CreateSession response): the policy's asymmetric signature algorithm URI and signature.
  // Under None: an empty algorithm and a null signature.
  base::Result<SignatureData> signSession(std::string_view data) const;
  // Checks the server's session signature over data (ClientCertificate + ClientNonce):
  // serverCertificate (the ServerCertificate of the response) must hold the configured server
  // certificate, and signature must verify with its key under the policy's algorithm.
  base::Result<void> verifySession(std::string_view serverCertificate, std::string_view data,
                                   std::string_view signature) const;

 private:
  struct Keys;
  struct TokenKeys;

  ChannelSecurity() = default;

  std::shared_ptr<const TokenKeys> keysFor(uint32_t tokenId) const;
  base::Result<void> secureAsymmetric(std::string& chunk) const;
  base::Result<void> secureSymmetric(std::string& chunk) const;
  base::Result<size_t> openAsymmetric(std::string& chunk) const;
  base::Result<size_t> openSymmetric(std::string& chunk);

  SecurityConfig config_;
  const SecurityPolicy* policy_ = nullptr;
  MessageSecurityMode mode_ = MessageSecurityMode::None;
  crypto::Certificate clientCert_;
  crypto::Certificate serverCert_;
  std::string serverThumbprint_;
  std::string asymmetricHeader_;

  mutable std::mutex mutex_;  // guards current_ and previous_
  std::shared_ptr<const TokenKeys> current_;
  std::shared_ptr<const TokenKeys> previous_;
};

}  // namespace opcua
