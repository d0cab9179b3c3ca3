/*
 * Secures outgoing OPC UA secure-channel chunks and opens incoming ones for the configured
 * security policy and mode. create() checks the policy, mode, certificates and key sizes, and
 * builds the asymmetric security header once. secureChunk() and openChunk() dispatch on the chunk
 * type: OPN chunks use RSA with the certificates' keys, while MSG and CLO use the symmetric keys
 * of the chunk's security token. deriveKeys() installs each token's keys and keeps the prior
 * token's until a chunk under the new token arrives; mutex_ guards that pair because it is read
 * and replaced across calls. The open functions return the offset of the sequence header, and the
 * session sign and verify helpers reuse the same key and certificate checks.
 */
#include "lib/opcua/channel_security.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib/base/log.h"
#include "lib/opcua/status.h"

namespace opcua {
namespace {

// The size field follows the 3-byte type and the 1-byte chunk flag. The symmetric security header
// is the 4-byte token id after the secure channel id, and the 8-byte sequence header comes after
// that.
constexpr size_t kMessageSizeOffset = 4;
constexpr size_t kSecurityHeaderOffset = 12;  // message header + secure channel id
constexpr size_t kSequenceHeaderSize = 8;
constexpr size_t kSymmetricHeaderEnd = kSecurityHeaderOffset + 4;

// Little-endian, as in all OPC UA binary integers; the caller must make sure at + 4 is within b.
uint32_t getU32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void setU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A String or ByteString: Int32 length (-1 for null) and the bytes.
void putText(std::string& out, const std::string* text) {
  std::string len(4, '\0');
  // A null value writes length -1 as 0xFFFFFFFF with no bytes, which is distinct from an empty
  // value of length 0.
  setU32(len, 0, text ? static_cast<uint32_t>(text->size()) : 0xFFFFFFFFu);
  out += len;
  if (text) out += *text;
}

// Reads a String or ByteString at pos; a null one reads as empty.
bool readText(std::string_view b, size_t& pos, std::string_view& out) {
  if (b.size() < pos + 4) return false;
  int32_t len = static_cast<int32_t>(getU32(b, pos));
  pos += 4;
  if (len == -1) {
    out = {};
    return true;
  }
  // Negative lengths other than -1 and lengths past the end fail. The subtraction cannot wrap
  // because pos + 4 <= size was checked first.
  if (len < 0 || b.size() - pos < static_cast<size_t>(len)) return false;
  out = b.substr(pos, static_cast<size_t>(len));
  pos += static_cast<size_t>(len);
  return true;
}

// Appends the padding of OPC UA Part 6, 6.7.2.5 so that the bytes from `from` to the end, plus
// the padding and a signature of sigSize bytes, fill whole blocks of blockSize: PaddingSize + 1
// bytes of the low byte of PaddingSize, then the high byte when the encrypting key is larger
// than 2048 bits.
void appendPadding(std::string& chunk, size_t from, size_t blockSize, size_t sigSize, bool extra) {
  // Example: 30 bytes from `from`, blockSize 16, sigSize 20, no extra byte: used = 30 + 1 + 20 =
  // 51, and 51 % 16 = 3, so paddingSize = 13. Then 14 bytes of value 13 are appended, and 30 + 14
  // + 20 = 64 fills four blocks.
  size_t used = chunk.size() - from + 1 + (extra ? 1 : 0) + sigSize;
  size_t paddingSize = (blockSize - used % blockSize) % blockSize;
  chunk.append(paddingSize + 1, static_cast<char>(paddingSize & 0xFF));
  if (extra) chunk.push_back(static_cast<char>(paddingSize >> 8));
}

// Length of the padding that ends at `end`, checked byte by byte; 0 if it is malformed or does
// not fit after `start`.
size_t paddingLength(std::string_view chunk, size_t start, size_t end, bool extra) {
  // The low size byte sits just before the end, or before the high byte when extra is set. Every
  // padding byte and the low size byte itself must equal it: with low 13 and no extra byte, the
  // last 14 bytes must all be 13.
  if (end < start + (extra ? 2 : 1)) return 0;
  size_t low = static_cast<uint8_t>(chunk[end - (extra ? 2 : 1)]);
  size_t paddingSize = extra ? (size_t(static_cast<uint8_t>(chunk[end - 1])) << 8) | low : low;
  size_t total = paddingSize + 1 + (extra ? 1 : 0);
  if (total > end - start) return 0;
  size_t first = end - total;
  for (size_t i = first; i < first + paddingSize + 1; ++i) {
    if (static_cast<uint8_t>(chunk[i]) != low) return 0;
  }
  return total;
}

}  // namespace

struct ChannelSecurity::Keys {
  std::string signing;
  std::string encrypting;
  std::string iv;
};

struct ChannelSecurity::TokenKeys {
  uint32_t tokenId = 0;
  Keys client;  // secures what the client sends
  Keys server;  // opens what the server sends

  // Wipes the key bytes when the last owner drops them, so a pointer handed out by keysFor() keeps
  // the keys valid until its user is done.
  ~TokenKeys() {
    for (Keys* k : {&client, &server}) {
      for (std::string* s : {&k->signing, &k->encrypting, &k->iv}) {
        OPENSSL_cleanse(s->data(), s->size());
      }
    }
  }
};

const char* messageSecurityModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None:
      return "MessageSecurityModeNone";
    case MessageSecurityMode::Sign:
      return "MessageSecurityModeSign";
    case MessageSecurityMode::SignAndEncrypt:
      return "MessageSecurityModeSignAndEncrypt";
    case MessageSecurityMode::Invalid:
      break;
  }
  return "MessageSecurityModeInvalid";
}

base::Result<MessageSecurityMode> checkChannelConfig(std::string_view policyUri,
                                                     MessageSecurityMode mode) {
  // The None policy forces mode None whatever mode was asked for; any other policy needs Sign or
  // SignAndEncrypt.
  if (policyUri == noneSecurityPolicy().uri) return MessageSecurityMode::None;
  if (mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt) {
    return base::fail(base::format(
        "invalid channel config: Security policy '%.*s' cannot be used with '%s'",
        static_cast<int>(policyUri.size()), policyUri.data(), messageSecurityModeName(mode)));
  }
  return mode;
}

base::Result<std::unique_ptr<ChannelSecurity>> ChannelSecurity::create(
    const SecurityConfig& config) {
  auto mode = checkChannelConfig(config.policyUri, config.mode);
  if (!mode) return base::fail(mode.error());
  std::unique_ptr<ChannelSecurity> s(new ChannelSecurity());
  s->config_ = config;
  s->mode_ = *mode;
  if (s->secured()) {
    auto server = crypto::parseCertificate(config.serverCertificate);
    if (!server) return base::fail(server.error());
    if (!server->publicKey.isRsa()) {
      return base::fail(statusError(status::BadCertificateInvalid));
    }
    s->serverCert_ = std::move(*server);
    s->serverThumbprint_ = s->serverCert_.thumbprint;
  }
  s->policy_ = findSecurityPolicy(config.policyUri);
  if (!s->policy_) {
    return base::fail(base::format("unsupported security policy %s", config.policyUri.c_str()));
  }
  if (s->secured()) {
    auto client = crypto::parseCertificate(config.clientCertificate);
    if (!client) return base::fail(client.error().wrap("client certificate"));
    s->clientCert_ = std::move(*client);
    if (!config.privateKey.isRsa()) return base::fail("private key is not an RSA key");
    // Each RSA block must carry at least one byte after the policy's padding.
    size_t overhead = crypto::rsaPaddingOverhead(s->policy_->asymmetricEncryption);
    if (s->serverCert_.publicKey.sizeBytes() <= overhead ||
        config.privateKey.sizeBytes() <= overhead) {
      return base::fail(
          base::format("RSA key too small for security policy %s", config.policyUri.c_str()));
    }
    // Policy URI, the client certificate as sender, and the server certificate's thumbprint as
    // receiver. secureChunk() requires OPN chunks to carry exactly these bytes, and without
    // security the last two are null.
    putText(s->asymmetricHeader_, &s->config_.policyUri);
    putText(s->asymmetricHeader_, &s->clientCert_.der);
    putText(s->asymmetricHeader_, &s->serverThumbprint_);
  } else {
    putText(s->asymmetricHeader_, &s->config_.policyUri);
    putText(s->asymmetricHeader_, nullptr);
    putText(s->asymmetricHeader_, nullptr);
  }
  return s;
}

ChannelSecurity::~ChannelSecurity() = default;

const std::string& ChannelSecurity::senderCertificate() const { return clientCert_.der; }

size_t ChannelSecurity::securityHeaderEnd(bool asymmetric) const {
  // The asymmetric header's length depends on the URI and certificates, while the symmetric one is
  // always just the 4-byte token id.
  return asymmetric ? kSecurityHeaderOffset + asymmetricHeader_.size() : kSymmetricHeaderEnd;
}

size_t ChannelSecurity::maxBodySize(bool asymmetric, size_t chunkSize) const {
  // Body bytes that fit in chunkSize after headers, padding and signature. Example: symmetric
  // SignAndEncrypt, chunkSize 8192, 32-byte signature: room = 8176, which is whole AES blocks, and
  // overhead = 8 + 32 + 1 = 41, giving 8135.
  size_t headerEnd = securityHeaderEnd(asymmetric);
  if (chunkSize <= headerEnd + kSequenceHeaderSize) return 0;
  size_t room = chunkSize - headerEnd;
  size_t plainCapacity, overhead;
  if (!secured()) {
    plainCapacity = room;
    overhead = kSequenceHeaderSize;
  } else if (asymmetric) {
    // Each cipher block is the size of the server key and carries that size less the RSA padding
    // overhead. The signature is the size of the client key, and one or two padding size bytes are
    // added.
    size_t cipherBlock = serverCert_.publicKey.sizeBytes();
    size_t plainBlock = cipherBlock - crypto::rsaPaddingOverhead(policy_->asymmetricEncryption);
    plainCapacity = room / cipherBlock * plainBlock;
    overhead = kSequenceHeaderSize + config_.privateKey.sizeBytes() + 1 + (cipherBlock > 256);
  } else {
    size_t sig = crypto::hashLength(policy_->symmetricSignature);
    if (mode_ == MessageSecurityMode::Sign) {
      plainCapacity = room;
      overhead = kSequenceHeaderSize + sig;
    } else {
      plainCapacity = room / kAesBlockSize * kAesBlockSize;
      overhead = kSequenceHeaderSize + sig + 1;
    }
  }
  return plainCapacity > overhead ? plainCapacity - overhead : 0;
}

base::Result<void> ChannelSecurity::secureChunk(std::string& chunk) const {
  // The chunk length must fit the UInt32 size field.
  if (chunk.size() < kSecurityHeaderOffset || chunk.size() > UINT32_MAX) {
    return base::fail("chunk too short to secure");
  }
  std::string_view type = std::string_view(chunk).substr(0, 3);
  bool asymmetric = type == "OPN";
  if (!asymmetric && type != "MSG" && type != "CLO") return base::fail("not a secure chunk type");
  size_t seq = securityHeaderEnd(asymmetric);
  if (chunk.size() < seq + kSequenceHeaderSize ||
      (asymmetric &&
       chunk.compare(kSecurityHeaderOffset, asymmetricHeader_.size(), asymmetricHeader_) != 0)) {
    return base::fail("chunk lacks its security or sequence header");
  }
  if (!secured()) {
    // Without security only the size field is filled in; the rest goes out as built.
    setU32(chunk, kMessageSizeOffset, static_cast<uint32_t>(chunk.size()));
    return {};
  }
  return asymmetric ? secureAsymmetric(chunk) : secureSymmetric(chunk);
}

base::Result<void> ChannelSecurity::secureAsymmetric(std::string& chunk) const {
  size_t seq = securityHeaderEnd(true);
  size_t cipherBlock = serverCert_.publicKey.sizeBytes();
  size_t plainBlock = cipherBlock - crypto::rsaPaddingOverhead(policy_->asymmetricEncryption);
  size_t sigSize = config_.privateKey.sizeBytes();
  // Padding makes sequence header, body, padding and signature fill whole plain blocks. Example:
  // if these come to 642 bytes and plainBlock is 214, blocks is 3 and total is seq + 3 ×
  // cipherBlock.
  appendPadding(chunk, seq, plainBlock, sigSize, cipherBlock > 256);
  size_t blocks = (chunk.size() - seq + sigSize) / plainBlock;
  size_t total = seq + blocks * cipherBlock;
  if (total > UINT32_MAX) return base::fail("chunk too large");
  // The size field must state the encrypted length and is written before signing, because the
  // signature covers the whole chunk header.
  setU32(chunk, kMessageSizeOffset, static_cast<uint32_t>(total));
  auto sig = crypto::rsaSign(config_.privateKey, policy_->asymmetricSignature, chunk);
  if (!sig) return base::fail(sig.error());
  if (sig->size() != sigSize) return base::fail("unexpected signature size");
  chunk += *sig;
  auto enc = crypto::rsaEncrypt(serverCert_.publicKey, policy_->asymmetricEncryption,
                                std::string_view(chunk).substr(seq));
  if (!enc) return base::fail(enc.error());
  // The plaintext from seq onward is replaced by its ciphertext; the headers before seq stay in
  // clear.
  chunk.resize(seq);
  chunk += *enc;
  if (chunk.size() != total) return base::fail("unexpected encrypted chunk size");
  return {};
}

base::Result<void> ChannelSecurity::secureSymmetric(std::string& chunk) const {
  // The token id written in the chunk picks the keys, so a chunk built under the previous token is
  // still sent with that token's keys while both are kept.
  uint32_t tokenId = getU32(chunk, kSecurityHeaderOffset);
  auto keys = keysFor(tokenId);
  if (!keys) return base::fail(base::format("unknown security token %u", tokenId));
  size_t sigSize = crypto::hashLength(policy_->symmetricSignature);
  bool encrypt = mode_ == MessageSecurityMode::SignAndEncrypt;
  chunk.reserve(chunk.size() + kAesBlockSize + sigSize);
  // Only SignAndEncrypt pads. The padding counts from kSymmetricHeaderEnd, so the encrypted range
  // plus signature is whole AES blocks.
  if (encrypt) appendPadding(chunk, kSymmetricHeaderEnd, kAesBlockSize, sigSize, false);
  size_t total = chunk.size() + sigSize;
  if (total > UINT32_MAX) return base::fail("chunk too large");
  // The size includes the signature and is set before the HMAC, which covers every byte before the
  // signature, size field included.
  setU32(chunk, kMessageSizeOffset, static_cast<uint32_t>(total));
  size_t signedLen = chunk.size();
  chunk.resize(total);
  crypto::hmac(policy_->symmetricSignature, keys->client.signing,
               std::string_view(chunk).substr(0, signedLen),
               reinterpret_cast<uint8_t*>(chunk.data() + signedLen));
  if (encrypt) {
    // Encrypts in place from the sequence header through the signature; message header and token
    // id stay in clear.
    auto r = crypto::aesCbc(true, keys->client.encrypting, keys->client.iv,
                            reinterpret_cast<uint8_t*>(chunk.data() + kSymmetricHeaderEnd),
                            total - kSymmetricHeaderEnd);
    if (!r) return r;
  }
  return {};
}

base::Result<size_t> ChannelSecurity::openChunk(std::string& chunk) {
  // The header's size must equal the bytes received before anything else is parsed.
  if (chunk.size() < kSecurityHeaderOffset || getU32(chunk, kMessageSizeOffset) != chunk.size()) {
    return base::fail("chunk size does not match its header");
  }
  std::string_view type = std::string_view(chunk).substr(0, 3);
  if (type == "OPN") return openAsymmetric(chunk);
  if (type == "MSG" || type == "CLO") return openSymmetric(chunk);
  return base::fail("not a secure chunk type");
}

base::Result<size_t> ChannelSecurity::openAsymmetric(std::string& chunk) const {
  std::string_view b(chunk);
  size_t pos = kSecurityHeaderOffset;
  std::string_view uri, sender, thumbprint;
  if (!readText(b, pos, uri) || !readText(b, pos, sender) || !readText(b, pos, thumbprint)) {
    return base::fail("malformed asymmetric security header");
  }
  size_t seq = pos;
  // The policy must be the configured one even without security, before anything else in the chunk
  // is used.
  if (uri != config_.policyUri) {
    return base::fail(base::format("response uses security policy %.*s, not %s",
                                   static_cast<int>(uri.size()), uri.data(),
                                   config_.policyUri.c_str()));
  }
  if (!secured()) {
    if (chunk.size() < seq + kSequenceHeaderSize) return base::fail("chunk too short");
    return seq;
  }
  // Only the configured server certificate may sign the response. A chain may follow it.
  if (!sender.starts_with(serverCert_.der)) {
    return base::fail("response is not signed by the configured server certificate");
  }
  // The receiver thumbprint must name the client certificate, whose private key alone can decrypt
  // the chunk.
  if (thumbprint != clientCert_.thumbprint) {
    return base::fail("response is not encrypted for the client certificate");
  }
  // Incoming OPN chunks are encrypted with the client's public key, so the ciphertext comes in
  // blocks the size of the client's private key.
  size_t cipherBlock = config_.privateKey.sizeBytes();
  if (chunk.size() == seq || (chunk.size() - seq) % cipherBlock != 0) {
    return base::fail("encrypted chunk is not whole blocks");
  }
  auto plain = crypto::rsaDecrypt(config_.privateKey, policy_->asymmetricEncryption, b.substr(seq));
  if (!plain) return base::fail(plain.error());
  chunk.resize(seq);
  chunk += *plain;
  // The decrypted copy is wiped once it has been placed into chunk.
  OPENSSL_cleanse(plain->data(), plain->size());
  // The server signs with its own key, so the signature is as long as the server key.
  size_t sigSize = serverCert_.publicKey.sizeBytes();
  if (chunk.size() < seq + kSequenceHeaderSize + sigSize) return base::fail("chunk too short");
  size_t sigAt = chunk.size() - sigSize;
  auto ok = crypto::rsaVerify(serverCert_.publicKey, policy_->asymmetricSignature,
                              std::string_view(chunk).substr(0, sigAt),
                              std::string_view(chunk).substr(sigAt));
  if (!ok) return base::fail("asymmetric signature does not verify");
  // Padding is read only after the signature is verified, so its bytes are covered by the
  // signature. The two-byte size form applies when the client key, which encrypted the chunk, is
  // over 2048 bits.
  size_t pad = paddingLength(chunk, seq + kSequenceHeaderSize, sigAt, cipherBlock > 256);
  if (pad == 0) return base::fail("invalid padding");
  // Strips padding and signature and rewrites the size field to the shorter length, so later
  // stages see a consistent chunk.
  chunk.resize(sigAt - pad);
  setU32(chunk, kMessageSizeOffset, static_cast<uint32_t>(chunk.size()));
  return seq;
}

base::Result<size_t> ChannelSecurity::openSymmetric(std::string& chunk) {
  if (chunk.size() < kSymmetricHeaderEnd + kSequenceHeaderSize) {
    return base::fail("chunk too short");
  }
  // Without security the chunk is left as received.
  if (!secured()) return kSymmetricHeaderEnd;
  uint32_t tokenId = getU32(chunk, kSecurityHeaderOffset);
  auto keys = keysFor(tokenId);
  if (!keys) return base::fail(base::format("unknown security token %u", tokenId));
  bool encrypted = mode_ == MessageSecurityMode::SignAndEncrypt;
  if (encrypted) {
    size_t len = chunk.size() - kSymmetricHeaderEnd;
    // Decrypts in place; the range must be whole AES blocks.
    if (len % kAesBlockSize != 0) return base::fail("encrypted chunk is not whole blocks");
    auto r = crypto::aesCbc(false, keys->server.encrypting, keys->server.iv,
                            reinterpret_cast<uint8_t*>(chunk.data() + kSymmetricHeaderEnd), len);
    if (!r) return base::fail(r.error());
  }
  size_t sigSize = crypto::hashLength(policy_->symmetricSignature);
  // The minimum is headers, sequence header and signature, plus the one padding size byte when
  // encrypted.
  if (chunk.size() < kSymmetricHeaderEnd + kSequenceHeaderSize + sigSize + (encrypted ? 1 : 0)) {
    return base::fail("chunk too short");
  }
  size_t sigAt = chunk.size() - sigSize;
  uint8_t mac[32];
  crypto::hmac(policy_->symmetricSignature, keys->server.signing,
               std::string_view(chunk).substr(0, sigAt), mac);
  // CRYPTO_memcmp takes the same time however many bytes match; only sigSize bytes of mac are
  // compared.
  if (CRYPTO_memcmp(mac, chunk.data() + sigAt, sigSize) != 0) {
    return base::fail("symmetric signature does not verify");
  }
  size_t end = sigAt;
  if (encrypted) {
    size_t pad = paddingLength(chunk, kSymmetricHeaderEnd + kSequenceHeaderSize, sigAt, false);
    if (pad == 0) return base::fail("invalid padding");
    end -= pad;
  }
  chunk.resize(end);
  setU32(chunk, kMessageSizeOffset, static_cast<uint32_t>(chunk.size()));
  // The server has moved to the newest token: the keys before it are no longer needed.
  std::lock_guard lock(mutex_);
  if (current_ && current_->tokenId == tokenId) previous_.reset();
  return kSymmetricHeaderEnd;
}

base::Result<std::string> ChannelSecurity::makeNonce() const {
  return crypto::randomBytes(nonceLength());
}

base::Result<void> ChannelSecurity::deriveKeys(uint32_t tokenId, std::string_view clientNonce,
                                               std::string_view serverNonce) {
  auto keys = std::make_shared<TokenKeys>();
  keys->tokenId = tokenId;
  if (secured()) {
    // Both nonces must have the policy's length; the message reports the server's.
    if (clientNonce.size() != nonceLength() || serverNonce.size() != nonceLength()) {
      return base::fail(statusError(status::BadNonceInvalid)
                            .wrap(base::format("secure channel nonce of %zu bytes, want %zu",
                                               serverNonce.size(), nonceLength())));
    }
    const SecurityPolicy& p = *policy_;
    size_t sig = p.signingKeyLength, enc = p.encryptingKeyLength, iv = kAesBlockSize;
    // The derived material is cut into signing key, encrypting key and IV in that order, and the
    // temporary is wiped after.
    auto split = [&](std::string material, Keys& k) {
      k.signing = material.substr(0, sig);
      k.encrypting = material.substr(sig, enc);
      k.iv = material.substr(sig + enc, iv);
      OPENSSL_cleanse(material.data(), material.size());
    };
    // The client's keys take the server nonce first and the client nonce second, and the server's
    // keys swap them, so each direction has its own keys.
    split(crypto::pSha(p.keyDerivation, serverNonce, clientNonce, sig + enc + iv), keys->client);
    split(crypto::pSha(p.keyDerivation, clientNonce, serverNonce, sig + enc + iv), keys->server);
  }
  std::lock_guard lock(mutex_);
  // A new token id moves the current keys to previous_ and drops any older ones. Deriving again
  // for the same id only replaces the current keys. Without security the entry holds only the
  // token id.
  if (current_ && current_->tokenId != tokenId) previous_ = std::move(current_);
  current_ = std::move(keys);
  return {};
}

uint32_t ChannelSecurity::currentTokenId() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->tokenId : 0;
}

std::shared_ptr<const ChannelSecurity::TokenKeys> ChannelSecurity::keysFor(uint32_t tokenId) const {
  std::lock_guard lock(mutex_);
  // Only the current and the previous token's keys can be found; any other id gets null.
  if (current_ && current_->tokenId == tokenId) return current_;
  if (previous_ && previous_->tokenId == tokenId) return previous_;
  return nullptr;
}

base::Result<SignatureData> ChannelSecurity::signSession(std::string_view data) const {
  // Without security, the result has an empty algorithm and no signature.
  if (!secured()) {
    SignatureData none;
    none.algorithm = std::string();
    return none;
  }
  auto sig = crypto::rsaSign(config_.privateKey, policy_->asymmetricSignature, data);
  if (!sig) return base::fail(sig.error());
  SignatureData out;
  out.algorithm = policy_->asymmetricSignatureUri;
  out.signature = std::move(*sig);
  return out;
}

base::Result<void> ChannelSecurity::verifySession(std::string_view serverCertificate,
                                                  std::string_view data,
                                                  std::string_view signature) const {
  if (!secured()) return {};
  // The server may send its certificate chain, so only the configured certificate's bytes must
  // come first.
  if (!serverCertificate.starts_with(serverCert_.der)) {
    return base::fail("server certificate of the session is not the configured one");
  }
  auto ok = crypto::rsaVerify(serverCert_.publicKey, policy_->asymmetricSignature, data, signature);
  if (!ok) return base::fail("server signature does not verify");
  return {};
}

}  // namespace opcua
