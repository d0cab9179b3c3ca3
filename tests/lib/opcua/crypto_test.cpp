/*
 * Checks the crypto layer against fixed vectors and fixture keys: P_SHA and HMAC against published
 * outputs, AES-CBC with no padding, RSA encryption block by block and RSA signatures under each
 * padding or scheme, parsing of certificates and PEM, PKCS#1 and PKCS#8 keys, and random bytes.
 * Fixture files come from the test-data directory named by a build macro. The helpers readFixture,
 * pemKey and certKey turn those files into Keys. unhex and hex convert between the lowercase digit
 * runs of the vectors and raw bytes.
 */
#include "lib/opcua/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

namespace opcua::crypto {
namespace {

// Opens the file in binary mode so DER and PEM bytes reach the parsers unchanged, then copies the
// whole stream into a string.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(GANTREL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads two hex digits per byte with stoi base 16; the i + 1 < size bound drops an odd trailing
// digit, so "a0b" gives the single byte 0xa0.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lowercase digits with no separators, unlike testing::toHex, so results compare directly with
// vectors written as continuous lowercase runs.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Private key fixture: takes the first PEM block and parses its DER as PKCS#8.
Key pemKey(const std::string& name) {
  auto block = decodeFirstPem(readFixture(name));
  EXPECT_TRUE(block.has_value()) << name;
  auto key = parsePkcs8PrivateKey(block->bytes);
  EXPECT_TRUE(key.has_value()) << name;
  return *key;
}

// Public key fixture: parses a DER certificate and returns the key it carries.
Key certKey(const std::string& name) {
  auto cert = parseCertificate(readFixture(name));
  EXPECT_TRUE(cert.has_value()) << name;
  return cert->publicKey;
}

// The TLS 1.2 PRF vector (secret, "test label" + seed) for P_SHA256; the P_SHA1 output of the
// same input was taken from OpenSSL's TLS1-PRF with digest SHA1 and Python's hmac module.
TEST(CryptoTest, PShaMatchesPublishedVectors) {
  // The label is prepended to the seed because pSha takes only a secret and a seed, so the label
  // must travel inside the seed bytes.
  const std::string secret = unhex("9b63232436de25e783fae7d5b7c17e88");
  const std::string seed = "test label" + unhex("a0ba9f936cda311827a6f796ffd5198c");
  struct Case {
    Hash hash;
    size_t length;
    std::string_view expected;
  } cases[] = {
      {Hash::Sha256, 100,
       "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
       "14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5"
       "a72e5a5110fff70187347b66"},
      {Hash::Sha1, 80,
       "811429c07ba1f6aee5059e6071ff3e69de62e7cd767fd55700042ec2fcd7db6ca3143cf3c78bb929c1ae51f5"
       "1cdd3804a3bd642e63c09267c3c97e0916509e0060553688f6ced4f09ce66ad0ead90e81"},
      // A length that ends inside a block is the prefix of the longer output.
      {Hash::Sha1, 7, "811429c07ba1f6"},
  };
  // pSha must produce exactly c.length bytes; the 7-byte case shows that a request ending inside a
  // hash block is cut from the same stream, not computed anew.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(pSha(c.hash, secret, seed, c.length)), c.expected);
  }
}

// RFC 2202 / RFC 4231 test case 2.
TEST(CryptoTest, HmacMatchesPublishedVectors) {
  // The same key and message under two hashes give outputs of different lengths: 20 bytes for
  // SHA-1 and 32 for SHA-256.
  EXPECT_EQ(hex(hmac(Hash::Sha1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmac(Hash::Sha256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// NIST SP 800-38A, F.2.1 and F.2.5 (first two blocks, so the chaining is exercised).
TEST(CryptoTest, AesCbcMatchesNistVectorsWithoutPadding) {
  // A single IV for both keys; the plaintext is two 16-byte blocks, so the second ciphertext block
  // depends on chaining from the first.
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  struct Case {
    std::string key;
    std::string_view cipher;
  } cases[] = {
      {unhex("2b7e151628aed2a6abf7158809cf4f3c"),
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  for (const Case& c : cases) {
    std::string data = plain;
    auto* p = reinterpret_cast<uint8_t*>(data.data());
    // aesCbc works in place on p: the first argument selects encryption, and data is overwritten
    // with the ciphertext.
    ASSERT_TRUE(aesCbc(true, c.key, iv, p, data.size()));
    EXPECT_EQ(hex(data), c.cipher);  // same length: no padding block added
    // Decrypting in place with the same key and IV must restore the exact plaintext.
    ASSERT_TRUE(aesCbc(false, c.key, iv, p, data.size()));
    EXPECT_EQ(data, plain);
  }
  // 20 bytes is not a multiple of the 16-byte block, and with no padding the call must refuse it
  // rather than pad.
  std::string odd(20, 'x');
  EXPECT_FALSE(aesCbc(true, cases[0].key, iv, reinterpret_cast<uint8_t*>(odd.data()), 20));
  // A 5-byte key is not a valid AES key length, so even a full 16-byte block is refused.
  EXPECT_FALSE(aesCbc(true, "short", iv, reinterpret_cast<uint8_t*>(odd.data()), 16));
}

TEST(CryptoTest, RsaEncryptionWorksByBlocksForEveryPadding) {
  struct Case {
    std::string cert, key;
  } keys[] = {{"client_cert.der", "client_key.pem"}, {"server_cert.der", "server_key.pem"}};
  for (const Case& k : keys) {
    Key pub = certKey(k.cert), priv = pemKey(k.key);
    for (RsaPadding p : {RsaPadding::Pkcs1, RsaPadding::OaepSha1, RsaPadding::OaepSha256}) {
      // Plaintext per RSA block is the modulus size minus the padding's overhead; the data is 2 *
      // plainBlock + 5 bytes, so it needs three RSA blocks. For a 256-byte key the ciphertext must
      // then be 3 * 256 = 768 bytes.
      size_t plainBlock = pub.sizeBytes() - rsaPaddingOverhead(p);
      // Two full blocks and a partial third.
      std::string data(2 * plainBlock + 5, '\0');
      // Filling with i * 7 gives varied bytes, so a dropped or reordered block cannot decrypt back
      // to the same data.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
      auto enc = rsaEncrypt(pub, p, data);
      ASSERT_TRUE(enc) << k.cert;
      EXPECT_EQ(enc->size(), 3 * pub.sizeBytes());
      auto dec = rsaDecrypt(priv, p, *enc);
      ASSERT_TRUE(dec);
      EXPECT_EQ(*dec, data);
      // Another key, or another padding, does not decrypt it. (Random bytes pass a PKCS#1 v1.5
      // padding check now and then, so the wrong-key case is left to OAEP.)
      if (p != RsaPadding::Pkcs1) {
        EXPECT_FALSE(rsaDecrypt(pemKey("other_key.pem"), p, enc->substr(0, 256)));
      }
      // Picks a padding different from p: OaepSha1 when p is OaepSha256, otherwise OaepSha256
      // (this also covers Pkcs1).
      RsaPadding other =
          p == RsaPadding::OaepSha256 ? RsaPadding::OaepSha1 : RsaPadding::OaepSha256;
      EXPECT_FALSE(rsaDecrypt(priv, other, *enc));
    }
  }
}

// Each scheme is checked four ways: the signature verifies, and it fails on one changed letter,
// under another certificate's key, and with one flipped bit.
TEST(CryptoTest, RsaSignaturesVerifyOnlyTheSignedData) {
  Key pub = certKey("server_cert.der"), priv = pemKey("server_key.pem");
  for (SignatureScheme s :
       {SignatureScheme::Pkcs1Sha1, SignatureScheme::Pkcs1Sha256, SignatureScheme::PssSha256}) {
    auto sig = rsaSign(priv, s, "signed data");
    ASSERT_TRUE(sig);
    // An RSA signature is as long as the modulus, so 512 bytes matches the server key's size.
    EXPECT_EQ(sig->size(), 512u);
    EXPECT_TRUE(rsaVerify(pub, s, "signed data", *sig));
    EXPECT_FALSE(rsaVerify(pub, s, "signed datA", *sig));
    EXPECT_FALSE(rsaVerify(certKey("other_cert.der"), s, "signed data", *sig));
    std::string bad = *sig;
    // Flips the lowest bit of byte 100, well inside the signature, so any bit change must fail
    // verification.
    bad[100] ^= 1;
    EXPECT_FALSE(rsaVerify(pub, s, "signed data", bad));
  }
  // A SHA-1 signature checked as SHA-256 must fail: the scheme is bound to the digest.
  auto sha1 = rsaSign(priv, SignatureScheme::Pkcs1Sha1, "x");
  EXPECT_FALSE(rsaVerify(pub, SignatureScheme::Pkcs1Sha256, "x", *sha1));
}

// The PSS salt is 32 bytes: a verifier that insists on another salt length refuses it.
TEST(CryptoTest, PssSignatureUsesA32ByteSalt) {
  Key pub = certKey("client_cert.der");
  auto sig = rsaSign(pemKey("client_key.pem"), SignatureScheme::PssSha256, "data");
  ASSERT_TRUE(sig);
  // Verifies through OpenSSL directly instead of rsaVerify, fixing the PSS salt length. Only the
  // exact salt length passes, so the result for 32 and for 20 shows which one rsaSign used.
  auto verifyWithSalt = [&](int salt) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, pub.get());
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
    int ok = EVP_DigestVerify(ctx, reinterpret_cast<const uint8_t*>(sig->data()), sig->size(),
                              reinterpret_cast<const uint8_t*>("data"), 4);
    EVP_MD_CTX_free(ctx);
    return ok == 1;
  };
  EXPECT_TRUE(verifyWithSalt(32));
  EXPECT_FALSE(verifyWithSalt(20));
}

TEST(CryptoTest, ParsesCertificates) {
  std::string der = readFixture("client_cert.der");
  // Trailing bytes after the certificate are accepted, and cert->der keeps only the certificate
  // itself.
  auto cert = parseCertificate(der + "trailing chain bytes");
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->der, der);
  EXPECT_EQ(cert->applicationUri, "urn:gantrel:test:client");  // after a DNS name
  // openssl x509 -fingerprint -sha1
  EXPECT_EQ(hex(cert->thumbprint), "724fa21bd94655b84e4c686833955cde74c87af0");
  // This fixture's key is 256 bytes, which is the size the RSA block arithmetic above depends on.
  EXPECT_TRUE(cert->publicKey.isRsa());
  EXPECT_EQ(cert->publicKey.sizeBytes(), 256u);

  auto noUri = parseCertificate(readFixture("other_cert.der"));
  ASSERT_TRUE(noUri);
  // A certificate with no application URI parses and reports an empty string, not an error.
  EXPECT_EQ(noUri->applicationUri, "");
  auto ec = parseCertificate(readFixture("ec_cert.der"));
  ASSERT_TRUE(ec);
  // An EC certificate still parses; isRsa tells its key apart.
  EXPECT_FALSE(ec->publicKey.isRsa());

  // Three inputs are refused: empty input, DER cut to 100 bytes, and PEM header text passed where
  // DER is expected. Each error starts with the shared prefix.
  for (std::string bad : {std::string(), der.substr(0, 100), std::string("-----BEGIN CERT")}) {
    auto r = parseCertificate(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), testing::StartsWith("malformed X.509 certificate: "));
  }
}

TEST(CryptoTest, DecodesTheFirstPemBlock) {
  std::string key = readFixture("client_key.pem");
  // Text before the first block is skipped, and only the first block is returned, so the EC key
  // that follows is ignored.
  auto block = decodeFirstPem("text before\n" + key + readFixture("ec_key.pem"));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->label, "PRIVATE KEY");
  EXPECT_TRUE(parsePkcs8PrivateKey(block->bytes));
  EXPECT_FALSE(decodeFirstPem("no block here"));
  EXPECT_FALSE(decodeFirstPem(readFixture("client_cert.der")));
  // A correctly framed block whose body is not valid base64 is refused.
  EXPECT_FALSE(decodeFirstPem("-----BEGIN X-----\n!!!!\n-----END X-----\n"));
}

TEST(CryptoTest, ParsesPkcs1AndPkcs8PrivateKeys) {
  auto pkcs1 = decodeFirstPem(readFixture("client_key_pkcs1.pem"));
  auto pkcs8 = decodeFirstPem(readFixture("client_key.pem"));
  auto ec = decodeFirstPem(readFixture("ec_key.pem"));
  ASSERT_TRUE(pkcs1 && pkcs8 && ec);
  EXPECT_EQ(pkcs1->label, "RSA PRIVATE KEY");

  auto k1 = parsePkcs1PrivateKey(pkcs1->bytes);
  ASSERT_TRUE(k1);
  EXPECT_TRUE(k1->isRsa());
  // Each parser refuses the other format; a single trailing byte after PKCS#1 DER is also refused.
  EXPECT_FALSE(parsePkcs1PrivateKey(pkcs8->bytes));  // PKCS#8 is not PKCS#1
  EXPECT_FALSE(parsePkcs1PrivateKey(pkcs1->bytes + "x"));
  auto k8 = parsePkcs8PrivateKey(pkcs8->bytes);
  ASSERT_TRUE(k8);
  EXPECT_FALSE(parsePkcs8PrivateKey(pkcs1->bytes));
  // PKCS#8 also carries non-RSA keys, so the EC key parses and isRsa is false.
  auto e8 = parsePkcs8PrivateKey(ec->bytes);
  ASSERT_TRUE(e8);
  EXPECT_FALSE(e8->isRsa());
  EXPECT_FALSE(parsePkcs8PrivateKey(readFixture("client_cert.der")));

  // Both forms hold the same key: what one signs, the certificate verifies.
  Key pub = certKey("client_cert.der");
  // Both parsed forms must sign data that the client certificate's public key verifies, which
  // shows they hold one key.
  for (const Key& k : {*k1, *k8}) {
    auto sig = rsaSign(k, SignatureScheme::Pkcs1Sha256, "same key");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(rsaVerify(pub, SignatureScheme::Pkcs1Sha256, "same key", *sig));
  }
}

TEST(CryptoTest, RandomBytesHaveTheRequestedLength) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two 32-byte draws are compared; equal values would point to a fixed or unseeded source.
  EXPECT_NE(*a, *b);
  // A zero-length request succeeds and yields an empty string.
  EXPECT_EQ(randomBytes(0)->size(), 0u);
}

}  // namespace
}  // namespace opcua::crypto
