/*
 * Tests ChannelSecurity from both ends of one channel, using certificates and keys read from
 * GANTREL_TEST_DATA. Pair builds a client and a server object for the same policy and mode and
 * derives token 1 on both from shared nonces, so whatever one side secures the other must open.
 * chunk assembles an unsecured chunk as the channel would, secureChunk transforms it in place, and
 * openChunk must turn it back into opened(plain) and return where the sequence header starts.
 * handKeys and secureByHand rebuild the symmetric scheme with the crypto helpers alone, so layout,
 * padding and key derivation are checked against an independent computation and not only against
 * the class itself.
 */
#include "lib/opcua/channel_security.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace opcua {
namespace {

using testing::HasSubstr;

std::string readFile(const std::string& name) {
  // Read in binary mode so DER certificates and PEM text reach the parser byte for byte.
  std::ifstream in(std::string(GANTREL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

crypto::Key key(const std::string& name) {
  // Only the first PEM block in the file is decoded and parsed as PKCS#8.
  auto block = crypto::decodeFirstPem(readFile(name));
  auto k = crypto::parsePkcs8PrivateKey(block ? block->bytes : "");
  // A parse failure records a non-fatal failure naming the file and returns a default Key, so the
  // test keeps running and reports every bad fixture.
  EXPECT_TRUE(k) << name;
  return k ? *k : crypto::Key();
}

std::string uri(std::string_view fragment) {
  return std::string(kSecurityPolicyUriPrefix) + std::string(fragment);
}

// Every policy that has keys; None is left out and tested on its own.
const std::vector<std::string> kSecuredPolicies = {
    uri("Basic128Rsa15"), uri("Basic256"), uri("Basic256Sha256"), uri("Aes128_Sha256_RsaOaep"),
    uri("Aes256_Sha256_RsaPss")};

// The client (2048-bit key) talking to the server (4096-bit key).
SecurityConfig clientConfig(const std::string& policy, MessageSecurityMode mode) {
  // Slots are policy, mode, the side's own certificate, its private key and the peer certificate;
  // the cases below replace clientCertificate, privateKey, serverCertificate and policyUri by
  // name.
  return {policy, mode, readFile("client_cert.der"), key("client_key.pem"),
          readFile("server_cert.der")};
}

// The server's side of the same channel: what it secures, the client opens.
SecurityConfig serverConfig(const std::string& policy, MessageSecurityMode mode) {
  // The same struct seen from the server: the own-certificate slot (clientCertificate) holds the
  // server's certificate and the peer slot holds the client's.
  return {policy, mode, readFile("server_cert.der"), key("server_key.pem"),
          readFile("client_cert.der")};
}

std::unique_ptr<ChannelSecurity> make(const SecurityConfig& c) {
  auto s = ChannelSecurity::create(c);
  // On failure the expectation prints the error text and nullptr is returned; callers dereference
  // the result directly.
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? std::move(*s) : nullptr;
}

void putU32(std::string& b, uint32_t v) {
  // Little-endian, least significant byte first, as the chunk header fields are laid out.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t getU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Walks from byte at+3 down to at, so bytes 2C 01 00 00 give 0x12C = 300.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string body(size_t n) {
  std::string b(n, '\0');
  // Cycles 'a'..'z' (body(3) is "abc"), so a body of 16 or more bytes can be searched for in the
  // output to tell whether it was encrypted.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
  return b;
}

// An unsecured chunk as the channel builds it: sequence number 5, request id 9.
std::string chunk(const ChannelSecurity& s, std::string_view type, uint32_t token,
                  std::string_view content) {
  std::string c(type);
  c.push_back('F');
  // MessageSize stays 0; secureChunk must fill it in.
  putU32(c, 0);
  putU32(c, 77);  // secure channel id
  if (type == "OPN") {
    // For OPN the asymmetric security header follows the channel id, so the sequence header begins
    // at 12 plus its length; for MSG it begins at 16, after the 4-byte token id.
    c += s.asymmetricHeader();
  } else {
    putU32(c, token);
  }
  // Sequence header: sequence number 5 and request id 9, then the body; a MSG chunk thus has 24
  // bytes before the body.
  putU32(c, 5);
  putU32(c, 9);
  c += content;
  return c;
}

// What openChunk must hand back for `plain`: the same bytes with MessageSize set.
std::string opened(std::string plain) {
  std::string size;
  putU32(size, static_cast<uint32_t>(plain.size()));
  // Bytes 4..7 hold MessageSize; a 29-byte chunk gets 1D 00 00 00 there.
  plain.replace(4, 4, size);
  return plain;
}

// A client and a server side with token 1 derived from the same nonces.
struct Pair {
  std::unique_ptr<ChannelSecurity> client, server;
  std::string clientNonce, serverNonce;

  Pair(const std::string& policy, MessageSecurityMode mode)
      : client(make(clientConfig(policy, mode))), server(make(serverConfig(policy, mode))) {
    // Each side makes its own nonce, and both derive from the same two.
    clientNonce = *client->makeNonce();
    serverNonce = *server->makeNonce();
    EXPECT_TRUE(client->deriveKeys(1, clientNonce, serverNonce));
    // The server's "client keys" are what it sends with: the roles of the nonces swap.
    EXPECT_TRUE(server->deriveKeys(1, serverNonce, clientNonce));
  }
};

TEST(ChannelSecurityTest, CreateChecksTheSettingsInOrder) {
  struct Case {
    std::string policy;
    MessageSecurityMode mode;
    std::string serverCert;
    std::string error;  // empty: created
    uint32_t code = 0;
  } cases[] = {
      // The None policy runs without security whatever the mode; the certificate is not read.
      {uri("None"), MessageSecurityMode::SignAndEncrypt, "not a certificate", ""},
      {uri("Basic256Sha256"), MessageSecurityMode::None, "",
       "invalid channel config: Security policy "
       "'http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256' cannot be used with "
       "'MessageSecurityModeNone'"},
      {uri("Basic256"), MessageSecurityMode::Invalid, "",
       "invalid channel config: Security policy "
       "'http://opcfoundation.org/UA/SecurityPolicy#Basic256' cannot be used with "
       "'MessageSecurityModeInvalid'"},
      {uri("basic256sha256"), MessageSecurityMode::Sign, readFile("server_cert.der"),
       "unsupported security policy http://opcfoundation.org/UA/SecurityPolicy#basic256sha256"},
      // The server certificate is parsed before the policy is looked up.
      {uri("basic256sha256"), MessageSecurityMode::Sign, "junk", "malformed X.509 certificate"},
      {uri("Basic256Sha256"), MessageSecurityMode::Sign, readFile("ec_cert.der"),
       "StatusBadCertificateInvalid (0x80120000)", 0x80120000},
      {uri("Aes256_Sha256_RsaPss"), MessageSecurityMode::Sign, readFile("server_cert.der"), ""},
      // A 512-bit key has no room for OAEP-SHA256 padding.
      {uri("Aes256_Sha256_RsaPss"), MessageSecurityMode::Sign, readFile("small_cert.der"),
       "RSA key too small for security policy"},
      {uri("Basic128Rsa15"), MessageSecurityMode::Sign, readFile("small_cert.der"), ""},
  };
  // Every case starts from the client config and swaps in only the server certificate, so the
  // error can come from the policy, the mode or that certificate.
  for (const Case& c : cases) {
    SecurityConfig config = clientConfig(c.policy, c.mode);
    config.serverCertificate = c.serverCert;
    auto s = ChannelSecurity::create(config);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.policy << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.policy;
      EXPECT_THAT(s.error().text(), HasSubstr(c.error));
      // code stays 0 for errors that carry no status code, so the code is checked in every failing
      // case as well.
      EXPECT_EQ(s.error().code(), c.code);
    }
  }
  // None asked for with Sign mode still reports mode None and needs no nonce.
  auto none = make(clientConfig(uri("None"), MessageSecurityMode::Sign));
  EXPECT_EQ(none->mode(), MessageSecurityMode::None);
  EXPECT_EQ(none->nonceLength(), 0u);
  // Nonce length follows the policy: 16 bytes for Basic128Rsa15, 32 for Basic256.
  EXPECT_EQ(make(clientConfig(uri("Basic128Rsa15"), MessageSecurityMode::Sign))->nonceLength(),
            16u);
  EXPECT_EQ(make(clientConfig(uri("Basic256"), MessageSecurityMode::Sign))->nonceLength(), 32u);
}

TEST(ChannelSecurityTest, NonePolicyOnlySetsTheMessageSize) {
  auto s = make(clientConfig(uri("None"), MessageSecurityMode::None));
  // Deriving with empty nonces must succeed under None.
  ASSERT_TRUE(s->deriveKeys(3, "", ""));
  for (std::string type : {"OPN", "MSG"}) {
    std::string plain = chunk(*s, type, 3, "hello");
    std::string c = plain;
    ASSERT_TRUE(s->secureChunk(c));
    EXPECT_EQ(c, opened(plain));
    auto offset = s->openChunk(c);
    ASSERT_TRUE(offset) << offset.error().text();
    // The returned offset points at the sequence header; its 8 bytes (sequence number and request
    // id) come before the body.
    EXPECT_EQ(c.substr(*offset + 8), "hello");
  }
  // The None header: policy URI and two null byte strings.
  EXPECT_EQ(s->asymmetricHeader().size(), 4 + uri("None").size() + 8);
  // Only the 24-byte MSG header is taken off the chunk size: no signature, padding or block
  // rounding under None.
  EXPECT_EQ(s->maxBodySize(false, 8192), 8192u - 24);
  auto sig = s->signSession("x");
  ASSERT_TRUE(sig);
  // The algorithm is present but empty, while the signature itself is null.
  EXPECT_FALSE(sig->algorithm.isNull());
  EXPECT_EQ(sig->algorithm.value, "");
  EXPECT_TRUE(sig->signature.isNull());
}

TEST(ChannelSecurityTest, SymmetricChunksRoundTripInEveryPolicyAndMode) {
  for (const std::string& policy : kSecuredPolicies) {
    for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      SCOPED_TRACE(policy + (mode == MessageSecurityMode::Sign ? " Sign" : " SignAndEncrypt"));
      Pair p(policy, mode);
      // Lengths around the 16-byte AES block: empty, one byte, one short of a block, exactly one,
      // one past it, and a long body.
      for (size_t n : {0, 1, 15, 16, 17, 1000}) {
        // Both directions, since each side signs and encrypts with its own key set and opens with
        // the peer's.
        for (auto [from, to] : {std::pair{&p.client, &p.server}, std::pair{&p.server, &p.client}}) {
          std::string plain = chunk(**from, "MSG", 1, body(n));
          std::string c = plain;
          ASSERT_TRUE((*from)->secureChunk(c));
          // The size field written by secureChunk matches the secured length, padding and
          // signature included.
          EXPECT_EQ(getU32(c, 4), c.size());
          if (n >= 16) {  // long enough not to turn up in ciphertext by chance
            // In Sign mode the body travels in clear; in SignAndEncrypt it must not appear.
            EXPECT_EQ(c.find(body(n)) != std::string::npos, mode == MessageSecurityMode::Sign);
          }
          auto offset = (*to)->openChunk(c);
          ASSERT_TRUE(offset) << offset.error().text();
          // MSG offset: 8-byte message header, channel id and token id.
          EXPECT_EQ(*offset, 16u);
          EXPECT_EQ(c, opened(plain));
        }
      }
    }
  }
}

// maxBodySize is exact: its body fills the chunk size at most, one byte more overflows it.
TEST(ChannelSecurityTest, MaxBodySizeFillsTheChunk) {
  for (const std::string& policy : kSecuredPolicies) {
    for (auto mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
      Pair p(policy, mode);
      // Client OPN, client MSG and server OPN; the asymmetric limit depends on the side because
      // the two keys differ in size.
      for (auto [s, type] : {std::pair{p.client.get(), "OPN"}, std::pair{p.client.get(), "MSG"},
                             std::pair{p.server.get(), "OPN"}}) {
        const size_t chunkSize = 8192;
        size_t max = s->maxBodySize(std::string_view(type) == "OPN", chunkSize);
        ASSERT_GT(max, 0u);
        std::string fits = chunk(*s, type, 1, body(max));
        std::string over = chunk(*s, type, 1, body(max + 1));
        ASSERT_TRUE(s->secureChunk(fits));
        // One byte over must still secure without error; only the result exceeds chunkSize.
        ASSERT_TRUE(s->secureChunk(over));
        EXPECT_LE(fits.size(), chunkSize) << policy << " " << type;
        EXPECT_GT(over.size(), chunkSize) << policy << " " << type;
      }
      // With a 600-byte chunk the asymmetric header leaves no room for a single RSA block, so the
      // limit is 0, not an underflowed size.
      EXPECT_EQ(p.client->maxBodySize(true, 600), 0u);  // not one RSA block after the header
    }
  }
}

struct HandKeys {
  std::string signing, encrypting, iv;
};

// The keys as OPC UA Part 6, 6.7.5 derives them, for the side whose secret is `secret`.
HandKeys handKeys(crypto::Hash h, size_t sig, size_t enc, std::string_view secret,
                  std::string_view seed) {
  // One P_SHA stream is split as signing key, encrypting key, then a 16-byte IV; for
  // Basic256Sha256 that is 32 + 32 + 16 = 80 bytes.
  std::string m = crypto::pSha(h, secret, seed, sig + enc + 16);
  return {m.substr(0, sig), m.substr(sig, enc), m.substr(sig + enc, 16)};
}

// Secures a MSG chunk by hand, with `damage` applied to the plaintext after padding but
// before signing, so the damage passes the signature.
std::string secureByHand(std::string c, crypto::Hash h, const HandKeys& k,
                         const std::function<void(std::string&)>& damage) {
  size_t sig = crypto::hashLength(h);
  // Encryption covers byte 16 onward; that part plus one padding-size byte and the signature must
  // be whole 16-byte blocks. For a 64-byte chunk and a 32-byte signature: 64 - 16 + 1 + 32 = 81,
  // 81 % 16 = 1, so 15 padding bytes.
  size_t pad = (16 - (c.size() - 16 + 1 + sig) % 16) % 16;
  // pad padding bytes plus the padding-size byte, all holding pad.
  c.append(pad + 1, static_cast<char>(pad));
  // Applied before the size and the HMAC, so the signature covers the damage and only the padding
  // check can catch it.
  damage(c);
  std::string size;
  // The size counts the signature that is appended next.
  putU32(size, static_cast<uint32_t>(c.size() + sig));
  c.replace(4, 4, size);
  c += crypto::hmac(h, k.signing, c);
  // Encrypts in place from the sequence header to the end of the signature.
  EXPECT_TRUE(crypto::aesCbc(true, k.encrypting, k.iv, reinterpret_cast<uint8_t*>(c.data() + 16),
                             c.size() - 16));
  return c;
}

// Checks the chunk layout and key derivation against the standard, independently of
// ChannelSecurity: client keys from P_SHA(ServerNonce, ClientNonce), AES-CBC from the sequence
// header to the end of the signature, an HMAC over everything before it, and padding bytes
// that each hold the padding size.
TEST(ChannelSecurityTest, SignAndEncryptFollowsTheStandardLayout) {
  struct Case {
    std::string policy;
    crypto::Hash hash;
    // Key lengths for signing and encrypting in each policy; the IV is always 16 bytes.
    size_t sigKey, encKey;
  } cases[] = {{uri("Basic128Rsa15"), crypto::Hash::Sha1, 16, 16},
               {uri("Basic256"), crypto::Hash::Sha1, 24, 32},
               {uri("Aes128_Sha256_RsaOaep"), crypto::Hash::Sha256, 32, 16},
               {uri("Basic256Sha256"), crypto::Hash::Sha256, 32, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    Pair p(c.policy, MessageSecurityMode::SignAndEncrypt);
    // Client keys take the server nonce as secret and the client nonce as seed; server keys the
    // reverse.
    HandKeys clientKeys = handKeys(c.hash, c.sigKey, c.encKey, p.serverNonce, p.clientNonce);
    HandKeys serverKeys = handKeys(c.hash, c.sigKey, c.encKey, p.clientNonce, p.serverNonce);
    size_t sig = crypto::hashLength(c.hash);

    std::string plain = chunk(*p.client, "MSG", 1, body(21));
    std::string sent = plain;
    ASSERT_TRUE(p.client->secureChunk(sent));
    // Decrypt what the client sent with keys computed by hand, to look at the plaintext layout.
    ASSERT_TRUE(crypto::aesCbc(false, clientKeys.encrypting, clientKeys.iv,
                               reinterpret_cast<uint8_t*>(sent.data() + 16), sent.size() - 16));
    size_t sigAt = sent.size() - sig;
    EXPECT_EQ(sent.substr(sigAt), crypto::hmac(c.hash, clientKeys.signing, sent.substr(0, sigAt)));
    // The last byte before the signature is the padding size; it and every padding byte must hold
    // that value.
    uint8_t padding = static_cast<uint8_t>(sent[sigAt - 1]);
    EXPECT_EQ(sent.substr(sigAt - padding - 1, padding + 1),
              std::string(padding + 1, static_cast<char>(padding)));
    std::string expected = plain;
    // Apart from MessageSize, everything before the padding must be the chunk exactly as given.
    expected.replace(4, 4, sent.substr(4, 4));  // MessageSize as sent
    EXPECT_EQ(sent.substr(0, sigAt - padding - 1), expected);

    // And what the server secures by the same rules, the client opens.
    std::string received = secureByHand(plain, c.hash, serverKeys, [](std::string&) {});
    auto offset = p.client->openChunk(received);
    ASSERT_TRUE(offset) << offset.error().text();
    EXPECT_EQ(received, opened(plain));
  }
}

TEST(ChannelSecurityTest, DamagedSymmetricChunksAreRefused) {
  const std::string policy = uri("Basic256Sha256");
  Pair enc(policy, MessageSecurityMode::SignAndEncrypt);
  Pair sign(policy, MessageSecurityMode::Sign);
  HandKeys serverKeys = handKeys(crypto::Hash::Sha256, 32, 32, enc.clientNonce, enc.serverNonce);
  // 24 header bytes and 40 body bytes: 15 bytes of padding before the signature.
  const std::string plain = chunk(*enc.server, "MSG", 1, body(40));
  using Damage = std::function<void(std::string&)>;
  // Byte 40 lies in the body, past the 24-byte header.
  auto flip = [](size_t at) -> Damage { return [at](std::string& c) { c[at] ^= 0x01; }; };
  auto flipLast = [](std::string& c) { c.back() ^= 0x01; };
  auto dropLast = [](std::string& c) {
    c.pop_back();
    // With 40 body bytes the chunk is 112 bytes, so the size fits in byte 4 alone; only the cipher
    // length goes wrong.
    c[4] = static_cast<char>(c.size());  // keep the size field honest
  };
  struct Case {
    const char* name;
    Pair* pair;
    Damage damage;
    std::string error;
  } cases[] = {
      {"body byte, encrypted", &enc, flip(40), "signature does not verify"},
      {"signature byte, encrypted", &enc, flipLast, "signature does not verify"},
      {"body byte, signed", &sign, flip(40), "signature does not verify"},
      {"signature byte, signed", &sign, flipLast, "signature does not verify"},
      {"chunk type, signed", &sign, [](std::string& c) { c[3] = 'C'; },
       "signature does not verify"},
      {"sequence number, signed", &sign, flip(16), "signature does not verify"},
      {"not whole cipher blocks", &enc, dropLast, "not whole blocks"},
      {"size field", &enc, flip(5), "size does not match"},
      {"unknown token", &sign, [](std::string& c) { c[12] = 9; }, "unknown security token 9"},
  };
  // The real server secures first and the damage follows, so in encrypted cases it lands in
  // ciphertext.
  for (const Case& c : cases) {
    std::string damaged = plain;
    ASSERT_TRUE(c.pair->server->secureChunk(damaged));
    c.damage(damaged);
    auto r = c.pair->client->openChunk(damaged);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
  }
  // Damage inside the padding that passes the signature: a padding byte, and a padding size
  // that reaches back past the body.
  Damage padding[] = {[](std::string& c) { c[c.size() - 2] ^= 0x40; },
                      [](std::string& c) { c.back() = static_cast<char>(0xF0); }};
  for (const Damage& d : padding) {
    std::string damaged = secureByHand(plain, crypto::Hash::Sha256, serverKeys, d);
    auto r = enc.client->openChunk(damaged);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("invalid padding"));
  }
  std::string intact = secureByHand(plain, crypto::Hash::Sha256, serverKeys, [](std::string&) {});
  // The same chunk without damage opens, so the refusals above come from the damage and not from
  // secureByHand.
  EXPECT_TRUE(enc.client->openChunk(intact));
}

TEST(ChannelSecurityTest, AsymmetricChunksRoundTripInEveryPolicy) {
  for (const std::string& policy : kSecuredPolicies) {
    SCOPED_TRACE(policy);
    // OPN is signed and encrypted in Sign mode too.
    Pair p(policy, MessageSecurityMode::Sign);
    for (auto [from, to] : {std::pair{&p.client, &p.server}, std::pair{&p.server, &p.client}}) {
      for (size_t n : {0, 100, 3000}) {
        std::string plain = chunk(**from, "OPN", 0, body(n));
        std::string c = plain;
        ASSERT_TRUE((*from)->secureChunk(c));
        EXPECT_EQ(getU32(c, 4), c.size());
        EXPECT_EQ(n > 0 && c.find(body(n)) != std::string::npos, false);
        auto offset = (*to)->openChunk(c);
        ASSERT_TRUE(offset) << offset.error().text();
        // OPN offset: 8-byte message header, channel id, then the sender's asymmetric header.
        EXPECT_EQ(*offset, 12 + (*from)->asymmetricHeader().size());
        EXPECT_EQ(c, opened(plain));
      }
    }
  }
}

// Only the configured server certificate may sign the OpenSecureChannel response.
TEST(ChannelSecurityTest, AsymmetricResponsesFromOthersAreRefused) {
  const std::string policy = uri("Basic256Sha256");
  auto client = make(clientConfig(policy, MessageSecurityMode::SignAndEncrypt));
  // Every case changes a copy of this config to build the sender, so exactly one thing differs
  // from a valid response.
  auto server = serverConfig(policy, MessageSecurityMode::SignAndEncrypt);
  struct Case {
    const char* name;
    std::function<void(SecurityConfig&)> change;
    std::function<void(std::string&)> damage;
    std::string error;
  } cases[] = {
      {"another certificate",
       [](SecurityConfig& c) {
         c.clientCertificate = readFile("other_cert.der");
         c.privateKey = key("other_key.pem");
       },
       nullptr, "not signed by the configured server certificate"},
      {"the server's certificate with another key",
       [](SecurityConfig& c) { c.privateKey = key("other_key.pem"); }, nullptr,
       "signature does not verify"},
      {"encrypted for another client",
       [](SecurityConfig& c) { c.serverCertificate = readFile("other_cert.der"); }, nullptr,
       "not encrypted for the client certificate"},
      {"another policy", [](SecurityConfig& c) { c.policyUri = uri("Basic256"); }, nullptr,
       "uses security policy http://opcfoundation.org/UA/SecurityPolicy#Basic256"},
      {"damaged ciphertext", [](SecurityConfig&) {}, [](std::string& c) { c[c.size() - 300] ^= 1; },
       "RSA decryption failed"},
  };
  for (const Case& c : cases) {
    SecurityConfig config = server;
    c.change(config);
    auto sender = make(config);
    std::string ch = chunk(*sender, "OPN", 0, body(200));
    ASSERT_TRUE(sender->secureChunk(ch));
    if (c.damage) c.damage(ch);
    auto r = client->openChunk(ch);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(ChannelSecurityTest, RenewalKeepsThePreviousKeysUntilTheServerUsesTheNewOnes) {
  Pair p(uri("Aes128_Sha256_RsaOaep"), MessageSecurityMode::SignAndEncrypt);
  // Fresh nonces for token 2, derived only on the client at first.
  std::string cn = *p.client->makeNonce(), sn = *p.server->makeNonce();
  ASSERT_TRUE(p.client->deriveKeys(2, cn, sn));
  EXPECT_EQ(p.client->currentTokenId(), 2u);
  auto fromServer = [&](uint32_t token) {
    std::string c = chunk(*p.server, "MSG", token, "response");
    EXPECT_TRUE(p.server->secureChunk(c));
    return c;
  };
  // The server still answers under token 1 until it has seen token 2.
  std::string early = fromServer(1), late = fromServer(1);
  EXPECT_TRUE(p.client->openChunk(early));
  // The server swaps the nonce roles, as in Pair.
  ASSERT_TRUE(p.server->deriveKeys(2, sn, cn));
  std::string request = chunk(*p.client, "MSG", 2, "request");
  ASSERT_TRUE(p.client->secureChunk(request));
  EXPECT_TRUE(p.server->openChunk(request));
  std::string renewed = fromServer(2);
  EXPECT_TRUE(p.client->openChunk(renewed));
  // Once the server has used token 2, token 1 is retired on both sides.
  auto old = p.client->openChunk(late);
  ASSERT_FALSE(old);
  EXPECT_THAT(old.error().text(), HasSubstr("unknown security token 1"));
  std::string stale = chunk(*p.server, "MSG", 1, "x");
  // The server, having opened a request under token 2, no longer secures under token 1.
  EXPECT_FALSE(p.server->secureChunk(stale));
}

TEST(ChannelSecurityTest, DeriveKeysRefusesNoncesOfTheWrongLength) {
  auto s = make(clientConfig(uri("Basic256Sha256"), MessageSecurityMode::Sign));
  // Basic256Sha256 takes 32-byte nonces; the server nonce here has 16.
  auto r = s->deriveKeys(1, std::string(32, 'c'), std::string(16, 's'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 0x80240000u);
  // No token is installed after the refusal.
  EXPECT_EQ(s->currentTokenId(), 0u);
}

TEST(ChannelSecurityTest, SessionSignaturesVerifyWithTheConfiguredServerCertificate) {
  struct Case {
    std::string policy;
    std::string algorithm;
  } cases[] = {
      {uri("Basic128Rsa15"), "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
      {uri("Basic256"), "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
      {uri("Basic256Sha256"), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {uri("Aes128_Sha256_RsaOaep"), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {uri("Aes256_Sha256_RsaPss"), "http://opcfoundation.org/UA/security/rsa-pss-sha2-256"},
  };
  // Data signed in these cases: the server certificate followed by a nonce.
  const std::string data = readFile("server_cert.der") + "server nonce";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto server = make(serverConfig(c.policy, MessageSecurityMode::Sign));
    auto client = make(clientConfig(c.policy, MessageSecurityMode::Sign));
    auto sig = server->signSession(data);
    ASSERT_TRUE(sig);
    // The algorithm URI depends on the policy, as listed in the cases.
    EXPECT_EQ(sig->algorithm.value, c.algorithm);
    std::string serverCert = readFile("server_cert.der");
    EXPECT_TRUE(client->verifySession(serverCert, data, sig->signature.value));
    // Any change to the data breaks the signature.
    EXPECT_FALSE(client->verifySession(serverCert, data + "x", sig->signature.value));
    auto other = client->verifySession(readFile("other_cert.der"), data, sig->signature.value);
    ASSERT_FALSE(other);
    // A certificate other than the configured server one is refused before its signature is used.
    EXPECT_THAT(other.error().text(), HasSubstr("not the configured one"));
  }
}

}  // namespace
}  // namespace opcua
