// Securing and opening one 64 KiB MSG chunk with SignAndEncrypt, per policy, against the same
// work done with OpenSSL directly (AES-CBC and HMAC over the same bytes, in both directions) in
// the same run. The ratio of the two times is the overhead of the channel's chunk handling.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/opcua/channel_security.h"

namespace {

using opcua::ChannelSecurity;
using opcua::MessageSecurityMode;

// The test certificates and keys sit two directories above this source file, found through
// __FILE__ as compiled, so the source tree must be present wherever the bench runs.
const std::filesystem::path kData =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/lib/opcua/data";

// The whole file as bytes; a file that cannot be opened yields an empty string rather than an
// error.
std::string readFile(const char* name) {
  std::ifstream in(kData / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses the first PEM block as a PKCS#8 key; with no block it parses empty input, and on any
// failure it returns a default Key, which is still handed to ChannelSecurity::create.
opcua::crypto::Key readKey(const char* name) {
  auto block = opcua::crypto::decodeFirstPem(readFile(name));
  auto key = opcua::crypto::parsePkcs8PrivateKey(block ? block->bytes : "");
  return key ? *key : opcua::crypto::Key();
}

// The benchmark argument indexes this array, and BM_OpenSslBaseline derives its algorithms from
// the same index, so the order matters there: indexes 0 and 1 are taken as SHA-1, and 0 and 3 as
// 16-byte AES keys.
const char* const kPolicies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256",
                                 "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
constexpr size_t kChunkSize = 65536;

// Both ends of one channel, each created with its own certificate and key and the other's
// certificate, so that what the client secures the server can open.
struct Channel {
  std::unique_ptr<ChannelSecurity> client, server;
  std::string plain;  // an unsecured MSG chunk that fills kChunkSize once secured
  bool ok = false;
};

Channel makeChannel(const char* fragment) {
  Channel ch;
  std::string uri = std::string(opcua::kSecurityPolicyUriPrefix) + fragment;
  auto client = ChannelSecurity::create({uri, MessageSecurityMode::SignAndEncrypt,
                                         readFile("client_cert.der"), readKey("client_key.pem"),
                                         readFile("server_cert.der")});
  auto server = ChannelSecurity::create({uri, MessageSecurityMode::SignAndEncrypt,
                                         readFile("server_cert.der"), readKey("server_key.pem"),
                                         readFile("client_cert.der")});
  if (!client || !server) return ch;
  ch.client = std::move(*client);
  ch.server = std::move(*server);
  // Each side passes its own nonce first and the peer's second; the swapped order on the two sides
  // is what lets the server open the client's chunks.
  std::string cn = *ch.client->makeNonce(), sn = *ch.server->makeNonce();
  if (!ch.client->deriveKeys(1, cn, sn) || !ch.server->deriveKeys(1, sn, cn)) return ch;
  // The body length that makes the secured chunk exactly kChunkSize, so both benchmarks count the
  // same bytes.
  size_t body = ch.client->maxBodySize(false, kChunkSize);
  // A 24-byte header (4 + 4 + 8 + 8 bytes) followed by `body` filler bytes.
  ch.plain = std::string("MSGF") + std::string(4, '\0') + std::string("\x07\0\0\0\x01\0\0\0", 8) +
             std::string("\x05\0\0\0\x09\0\0\0", 8) + std::string(body, 'v');
  ch.ok = true;
  return ch;
}

void BM_SecureAndOpenChunk(benchmark::State& state) {
  Channel ch = makeChannel(kPolicies[state.range(0)]);
  if (!ch.ok) {
    state.SkipWithError("channel set-up failed");
    return;
  }
  state.SetLabel(kPolicies[state.range(0)]);
  for (auto _ : state) {
    // Copied on each iteration because securing and opening work in place; the baseline makes the
    // same copy, so both times include it.
    std::string chunk = ch.plain;
    if (!ch.client->secureChunk(chunk) || !ch.server->openChunk(chunk)) {
      state.SkipWithError("chunk did not round-trip");
      return;
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}

// The same bytes through OpenSSL alone: pad, HMAC, AES-CBC encrypt; then AES-CBC decrypt and
// HMAC again, as the receiver does.
void BM_OpenSslBaseline(benchmark::State& state) {
  // The algorithms follow the policy at the same index in kPolicies; sig is the digest length, 20
  // bytes for SHA-1 and 32 for SHA-256.
  const bool sha1 = state.range(0) < 2;
  const size_t encKey = state.range(0) == 0 || state.range(0) == 3 ? 16 : 32;
  const size_t sigKey = state.range(0) == 0 ? 16 : state.range(0) == 1 ? 24 : 32;
  const EVP_MD* md = sha1 ? EVP_sha1() : EVP_sha256();
  const EVP_CIPHER* cipher = encKey == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  const size_t sig = sha1 ? 20 : 32;
  // Fixed key bytes suffice here, since only the time of the work is measured.
  std::string key(encKey, 'k'), mac(sigKey, 'm'), iv(16, 'i');
  Channel ch = makeChannel(kPolicies[state.range(0)]);
  if (!ch.ok) {
    state.SkipWithError("channel set-up failed");
    return;
  }
  state.SetLabel(kPolicies[state.range(0)]);
  auto* k = reinterpret_cast<const uint8_t*>(key.data());
  auto* v = reinterpret_cast<const uint8_t*>(iv.data());
  uint8_t check[32];
  for (auto _ : state) {
    std::string chunk = ch.plain;
    // The padding makes everything after the first 16 bytes a multiple of the AES block: with 1000
    // bytes after them and a 20-byte signature, 1021 % 16 = 13, so pad = 3 and 1000 + 4 + 20 =
    // 1024.
    size_t pad = (16 - (chunk.size() - 16 + 1 + sig) % 16) % 16;
    chunk.append(pad + 1, static_cast<char>(pad));
    size_t signedLen = chunk.size();
    chunk.resize(signedLen + sig);
    auto* p = reinterpret_cast<uint8_t*>(chunk.data());
    unsigned int len = 0;
    HMAC(md, mac.data(), int(mac.size()), p, signedLen, p + signedLen, &len);
    // Everything after the first 16 bytes is encrypted in place; padding is off because the length
    // is already a multiple of 16.
    int out = 0, n = int(chunk.size() - 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(ctx, cipher, k, v, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, p + 16, &out, p + 16, n);
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex2(ctx, cipher, k, v, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, p + 16, &out, p + 16, n);
    EVP_CIPHER_CTX_free(ctx);
    // The receiver's check: the HMAC of the decrypted bytes, compared in constant time with the
    // signature at the end.
    HMAC(md, mac.data(), int(mac.size()), p, signedLen, check, &len);
    if (CRYPTO_memcmp(check, p + signedLen, sig) != 0) {
      state.SkipWithError("baseline did not round-trip");
      return;
    }
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunkSize));
}

// Each policy index from 0 to 4 runs once, and the same indexes run for the baseline.
BENCHMARK(BM_SecureAndOpenChunk)->DenseRange(0, 4);
BENCHMARK(BM_OpenSslBaseline)->DenseRange(0, 4);

}  // namespace
