// Opens secured chunks under every secured policy and mode with fixed keys (fuzz/data/keys.h)
// and fixed nonces. The first byte picks the policy and mode, the second what to do:
//   0: the rest is a received chunk. Whatever opens must carry a valid signature, checked here
//      with the primitives and independently derived keys, and must be what was signed.
//   1: a MSG (or CLO) chunk around the fuzzed body, secured by a mirror channel that holds the
//      server's side of the keys, then changed in one fuzzed byte (bytes 2-3 position, byte 4
//      mask). A changed chunk must be refused; an unchanged one must open to exactly the chunk
//      before securing.
//   2: the same with an OPN chunk (RSA signature and encryption).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/data/keys.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/crypto.h"
#include "lib/opcua/security_policy.h"
#include "lib/opcua/uacp.h"

namespace {

namespace crypto = opcua::crypto;

constexpr uint32_t kChannelId = 5;
constexpr uint32_t kTokenId = 9;
// RSA work grows with the body; a few blocks show everything the padding can do.
constexpr size_t kMaxAsymmetricBody = 600;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

std::string pemBytes(const char* pem) {
  auto block = crypto::decodeFirstPem(pem);
  if (!block) broken("fixture does not decode");
  return block->bytes;
}

crypto::Key pemKey(const char* pem) {
  auto key = crypto::parsePkcs8PrivateKey(pemBytes(pem));
  if (!key) broken("fixture key does not parse");
  return *key;
}

struct Variant {
  const opcua::SecurityPolicy* policy;
  opcua::MessageSecurityMode mode;
  std::unique_ptr<opcua::ChannelSecurity> client;  // the side under test
  std::unique_ptr<opcua::ChannelSecurity> mirror;  // secures as the server would
  crypto::Key clientKey;
  crypto::Key serverPublicKey;
  std::string serverSigning, serverEncrypting, serverIv;  // the keys the server secures with
};

std::vector<Variant> makeVariants() {
  const std::string serverCert = pemBytes(fuzzdata::kServerCert);
  const crypto::Key serverKey = pemKey(fuzzdata::kServerKey);
  struct ClientSide {
    std::string cert;
    crypto::Key key;
  };
  const ClientSide small{pemBytes(fuzzdata::kClientCert), pemKey(fuzzdata::kClientKey)};
  const ClientSide big{pemBytes(fuzzdata::kBigclientCert), pemKey(fuzzdata::kBigclientKey)};

  std::vector<Variant> out;
  auto add = [&](const opcua::SecurityPolicy& p, opcua::MessageSecurityMode mode,
                 const ClientSide& side) {
    opcua::SecurityConfig c;
    c.policyUri = std::string(p.uri);
    c.mode = mode;
    c.clientCertificate = side.cert;
    c.privateKey = side.key;
    c.serverCertificate = serverCert;
    opcua::SecurityConfig m = c;
    m.clientCertificate = serverCert;
    m.privateKey = serverKey;
    m.serverCertificate = side.cert;
    auto client = opcua::ChannelSecurity::create(c);
    auto mirror = opcua::ChannelSecurity::create(m);
    if (!client || !mirror) broken("channel security does not build from the fixtures");
    const std::string clientNonce(p.nonceLength, '\x11');
    const std::string serverNonce(p.nonceLength, '\x22');
    if (!(*client)->deriveKeys(kTokenId, clientNonce, serverNonce) ||
        !(*mirror)->deriveKeys(kTokenId, serverNonce, clientNonce)) {
      broken("keys do not derive");
    }
    Variant v{&p, mode, std::move(*client), std::move(*mirror), side.key, {}, {}, {}, {}};
    auto parsed = crypto::parseCertificate(serverCert);
    if (!parsed) broken("fixture certificate does not parse");
    v.serverPublicKey = parsed->publicKey;
    std::string material = crypto::pSha(p.keyDerivation, clientNonce, serverNonce,
                                        p.signingKeyLength + p.encryptingKeyLength + 16);
    v.serverSigning = material.substr(0, p.signingKeyLength);
    v.serverEncrypting = material.substr(p.signingKeyLength, p.encryptingKeyLength);
    v.serverIv = material.substr(p.signingKeyLength + p.encryptingKeyLength);
    out.push_back(std::move(v));
  };
  for (const opcua::SecurityPolicy& p : opcua::securityPolicies()) {
    if (p.none) continue;
    add(p, opcua::MessageSecurityMode::Sign, small);
    add(p, opcua::MessageSecurityMode::SignAndEncrypt, small);
  }
  add(*opcua::findSecurityPolicy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
      opcua::MessageSecurityMode::SignAndEncrypt, big);
  return out;
}

// The opened chunk, apart from its MessageSize, must be the leading part of what was signed.
void checkPrefix(const std::string& opened, const std::string& signedBytes) {
  if (opened.size() > signedBytes.size() || opened.compare(0, 4, signedBytes, 0, 4) != 0 ||
      opened.compare(8, std::string::npos, signedBytes, 8, opened.size() - 8) != 0) {
    broken("opened chunk is not the signed content");
  }
  if (opcua::getU32(opened, 4) != opened.size()) broken("MessageSize not updated");
}

// Whatever openChunk accepted from raw input, checked without ChannelSecurity.
void checkOpened(const Variant& v, std::string_view received, const std::string& opened,
                 size_t offset) {
  std::string plain(received);
  if (received.substr(0, 3) == "OPN") {
    auto decrypted =
        crypto::rsaDecrypt(v.clientKey, v.policy->asymmetricEncryption, received.substr(offset));
    if (!decrypted) broken("opened an OPN chunk that does not decrypt");
    plain = std::string(received.substr(0, offset)) + *decrypted;
    size_t sig = v.serverPublicKey.sizeBytes();
    if (plain.size() < offset + sig) broken("opened an OPN chunk without room for a signature");
    std::string_view p(plain);
    if (!crypto::rsaVerify(v.serverPublicKey, v.policy->asymmetricSignature,
                           p.substr(0, p.size() - sig), p.substr(p.size() - sig))) {
      broken("opened an OPN chunk whose signature does not verify");
    }
  } else {
    if (offset != 16) broken("symmetric chunk opened at an odd offset");
    if (v.mode == opcua::MessageSecurityMode::SignAndEncrypt) {
      if ((plain.size() - 16) % 16 != 0 ||
          !crypto::aesCbc(false, v.serverEncrypting, v.serverIv,
                          reinterpret_cast<uint8_t*>(plain.data() + 16), plain.size() - 16)) {
        broken("opened a chunk that does not decrypt");
      }
    }
    size_t sig = crypto::hashLength(v.policy->symmetricSignature);
    if (plain.size() < 16 + sig) broken("opened a chunk without room for a signature");
    std::string_view p(plain);
    if (crypto::hmac(v.policy->symmetricSignature, v.serverSigning, p.substr(0, p.size() - sig)) !=
        p.substr(p.size() - sig)) {
      broken("opened a chunk whose signature does not verify");
    }
  }
  checkPrefix(opened, plain);
}

void roundTrip(Variant& v, bool asymmetric, bool close, std::string_view params,
               std::string_view body) {
  size_t position = uint8_t(params[0]) | size_t(uint8_t(params[1])) << 8;
  uint8_t mask = uint8_t(params[2]);
  if (asymmetric && body.size() > kMaxAsymmetricBody) body = body.substr(0, kMaxAsymmetricBody);
  std::string plain = asymmetric ? "OPNF" : close ? "CLOF" : "MSGF";
  opcua::putU32(plain, 0);
  opcua::putU32(plain, kChannelId);
  if (asymmetric) {
    plain += v.mirror->asymmetricHeader();
  } else {
    opcua::putU32(plain, kTokenId);
  }
  size_t offset = plain.size();
  opcua::putU32(plain, 1);   // sequence number
  opcua::putU32(plain, 77);  // request id
  plain += body;
  std::string secured = plain;
  if (!v.mirror->secureChunk(secured)) broken("a well-formed chunk cannot be secured");
  opcua::setU32(plain, 4, static_cast<uint32_t>(plain.size()));

  std::string received = secured;
  if (!received.empty()) received[position % received.size()] ^= static_cast<char>(mask);
  std::string opened = received;
  auto r = v.client->openChunk(opened);
  if (received != secured) {
    if (r) broken("a changed chunk opened");
    return;
  }
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    broken("a chunk secured by the peer does not open");
  }
  if (*r != offset || opened != plain) broken("opened chunk differs from the one secured");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<Variant> variants = makeVariants();
  if (size < 2) return 0;
  Variant& v = variants[data[0] % variants.size()];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[1] % 3) {
    case 0: {
      std::string chunk(rest);
      auto offset = v.client->openChunk(chunk);
      if (offset) checkOpened(v, rest, chunk, *offset);
      break;
    }
    case 1:
    case 2:
      if (rest.size() < 3) return 0;
      roundTrip(v, data[1] % 3 == 2, data[1] & 0x80, rest.substr(0, 3), rest.substr(3));
      break;
  }
  return 0;
}
