/*
 * Provides the cryptographic primitives of OPC UA security on top of OpenSSL: digests, HMAC, P_SHA
 * key derivation, unpadded AES-CBC, block-wise RSA encryption and signatures, and parsing of
 * certificates, PEM and private keys. Owned OpenSSL objects sit in unique_ptr aliases with
 * matching free functions, and keys are held in shared_ptr through ownKey. Digest and cipher
 * algorithms are fetched once into function-local statics. Failures become base::Result errors,
 * and the error paths clear OpenSSL's error queue so a later call does not report a stale reason.
 */
#include "lib/opcua/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

namespace opcua::crypto {
namespace {

// Turns an OpenSSL free function into a stateless deleter type for unique_ptr.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using DecoderCtx =
    std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using P8Info =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Takes over exactly one reference. That is why parseCertificate adds one before calling it.
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) {
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The algorithms are fetched once; fetched objects are immutable and shared across threads.
const EVP_MD* md(Hash h) {
  // Function-local statics are initialised once even with concurrent callers. Any hash other than
  // Sha1 maps to SHA-256.
  static EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return h == Hash::Sha1 ? sha1 : sha256;
}

const EVP_CIPHER* aesCipher(size_t keyLength) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  // Only 16- and 32-byte keys have a cipher, and the null returned otherwise makes aesCbc reject
  // the key.
  if (keyLength == 16) return aes128;
  if (keyLength == 32) return aes256;
  return nullptr;
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The reason of the most recent OpenSSL error, and an empty error queue afterwards.
std::string opensslReason(const char* fallback) {
  // Only the last error's reason is kept, and the whole queue is then cleared.
  unsigned long e = ERR_peek_last_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason ? reason : fallback;
}

// OpenSSL's own reason is discarded, and the queue is cleared so it cannot leak into later calls.
base::unexpected<base::Error> cryptoFail(const char* what) {
  ERR_clear_error();
  return base::fail(what);
}

// Sets up an RSA encryption or decryption context with the padding's parameters.
bool setRsaPadding(EVP_PKEY_CTX* ctx, RsaPadding p) {
  switch (p) {
    case RsaPadding::Pkcs1:
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    case RsaPadding::OaepSha1:
    case RsaPadding::OaepSha256: {
      const EVP_MD* h = md(p == RsaPadding::OaepSha1 ? Hash::Sha1 : Hash::Sha256);
      // OAEP uses the same hash for the label digest and for MGF1.
      return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, h) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, h) > 0;
    }
  }
  return false;
}

// Starts a sign or verify operation with the scheme's digest and padding.
bool initSignature(EVP_MD_CTX* mctx, bool sign, const Key& key, SignatureScheme s) {
  // Only Pkcs1Sha1 uses SHA-1, and every other scheme uses SHA-256. pctx belongs to mctx and is
  // not freed here.
  const EVP_MD* h = md(s == SignatureScheme::Pkcs1Sha1 ? Hash::Sha1 : Hash::Sha256);
  EVP_PKEY_CTX* pctx = nullptr;
  int ok = sign ? EVP_DigestSignInit(mctx, &pctx, h, nullptr, key.get())
                : EVP_DigestVerifyInit(mctx, &pctx, h, nullptr, key.get());
  if (ok <= 0) return false;
  if (s == SignatureScheme::PssSha256) {
    // The salt is 32 bytes, the same as the SHA-256 output length.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, h) > 0;
  }
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0;
}

// Reads one DER tag and length at p, leaving p at the contents; false if malformed or past end.
bool derHeader(const uint8_t*& p, const uint8_t* end, uint8_t& tag, size_t& len) {
  // The length uses the short form below 0x80, or otherwise 1 to 4 following bytes. For example,
  // 0x82 0x01 0x00 means 256. The final check requires the contents to fit before end.
  if (end - p < 2) return false;
  tag = *p++;
  size_t first = *p++;
  if (first < 0x80) {
    len = first;
  } else {
    size_t n = first & 0x7F;
    if (n == 0 || n > 4 || static_cast<size_t>(end - p) < n) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | *p++;
  }
  return len <= static_cast<size_t>(end - p);
}

// A PKCS#1 RSAPrivateKey is a SEQUENCE that starts with two INTEGERs (version, modulus); a
// PKCS#8 PrivateKeyInfo has an AlgorithmIdentifier SEQUENCE second. OpenSSL's decoders unwrap
// PKCS#8 on their own, so the form is told apart here.
bool looksLikePkcs1(std::string_view der) {
  const uint8_t* p = bytes(der);
  const uint8_t* end = p + der.size();
  uint8_t tag;
  size_t len;
  if (!derHeader(p, end, tag, len) || tag != 0x30) return false;
  // The following checks stay inside the outer SEQUENCE.
  end = p + len;
  if (!derHeader(p, end, tag, len) || tag != 0x02) return false;
  // Skips the version INTEGER's contents. In PKCS#8 the next element is a SEQUENCE (0x30), so the
  // check below fails for it.
  p += len;
  return derHeader(p, end, tag, len) && tag == 0x02;
}

}  // namespace

size_t hashLength(Hash h) { return h == Hash::Sha1 ? 20 : 32; }

// PKCS#1 v1.5 needs 11 bytes, and OAEP needs 2*hLen+2, which is 42 for SHA-1 and 66 for SHA-256.
size_t rsaPaddingOverhead(RsaPadding p) {
  switch (p) {
    case RsaPadding::Pkcs1:
      return 11;
    case RsaPadding::OaepSha1:
      return 42;
    case RsaPadding::OaepSha256:
      return 66;
  }
  return 0;
}

bool Key::isRsa() const { return key_ && EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

bool Key::samePublicKey(const Key& other) const {
  return key_ && other.key_ && EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

size_t Key::sizeBytes() const {
  if (!key_) return 0;
  // For an RSA key this is the modulus size, for example 256 for a 2048-bit key. A non-positive
  // result becomes 0.
  int n = EVP_PKEY_get_size(key_.get());
  return n > 0 ? static_cast<size_t>(n) : 0;
}

base::Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int length. n=0 skips the call and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(n)) != 1) {
    return cryptoFail("random source failed");
  }
  return out;
}

std::string digest(Hash h, std::string_view data) {
  std::string out(hashLength(h), '\0');
  unsigned int len = 0;
  // out already has the hash's length, so len is not used.
  EVP_Digest(data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()), &len, md(h),
             nullptr);
  return out;
}

void hmac(Hash h, std::string_view key, std::string_view data, uint8_t* out) {
  unsigned int len = 0;
  // out must have room for hashLength(h) bytes.
  HMAC(md(h), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out, &len);
}

std::string hmac(Hash h, std::string_view key, std::string_view data) {
  std::string out(hashLength(h), '\0');
  hmac(h, key, data, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string pSha(Hash h, std::string_view secret, std::string_view seed, size_t length) {
  // A(0) = seed, A(i) = HMAC(secret, A(i-1)); output HMAC(secret, A(i) + seed) for i = 1, 2, ...
  std::string out;
  out.reserve(length + hashLength(h));
  std::string a = hmac(h, secret, seed);
  std::string input;
  // For example, 48 bytes with SHA-256 take two rounds, giving 64 bytes that are trimmed to 48.
  while (out.size() < length) {
    input.assign(a);
    input.append(seed);
    out += hmac(h, secret, input);
    a = hmac(h, secret, a);
  }
  out.resize(length);
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(input.data(), input.size());
  return out;
}

base::Result<void> aesCbc(bool encrypt, std::string_view key, std::string_view iv, uint8_t* data,
                          size_t len) {
  const EVP_CIPHER* cipher = aesCipher(key.size());
  if (!cipher || iv.size() != 16) return base::fail("invalid AES key or IV length");
  // Padding is turned off, so input must be whole 16-byte blocks. The INT_MAX bound exists because
  // the EVP calls take an int length.
  if (len % 16 != 0 || len > INT_MAX) return base::fail("AES-CBC data is not whole blocks");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outl = 0;
  // Works in place. With padding off, Update must output all len bytes and Final adds nothing.
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, bytes(key), bytes(iv), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), data, &outl, data, static_cast<int>(len)) != 1 ||
      static_cast<size_t>(outl) != len || EVP_CipherFinal_ex(ctx.get(), data + outl, &outl) != 1) {
    return cryptoFail("AES-CBC failed");
  }
  return {};
}

base::Result<std::string> rsaEncrypt(const Key& publicKey, RsaPadding p, std::string_view data) {
  if (!publicKey.isRsa()) return base::fail("RSA encryption needs an RSA key");
  size_t cipherBlock = publicKey.sizeBytes();
  if (cipherBlock <= rsaPaddingOverhead(p)) return base::fail("RSA key too small for padding");
  // For example, a 2048-bit key with OaepSha1 takes 256-42=214 plaintext bytes per block, so 500
  // bytes become three blocks and 768 output bytes.
  size_t plainBlock = cipherBlock - rsaPaddingOverhead(p);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setRsaPadding(ctx.get(), p)) {
    return cryptoFail("RSA encryption set-up failed");
  }
  std::string out;
  // Rounds up to whole blocks.
  out.reserve((data.size() + plainBlock - 1) / plainBlock * cipherBlock);
  for (size_t off = 0; off < data.size(); off += plainBlock) {
    size_t n = std::min(plainBlock, data.size() - off);
    size_t at = out.size();
    out.resize(at + cipherBlock);
    size_t outLen = cipherBlock;
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<uint8_t*>(out.data() + at), &outLen,
                         bytes(data) + off, n) <= 0 ||
        outLen != cipherBlock) {
      return cryptoFail("RSA encryption failed");
    }
  }
  return out;
}

base::Result<std::string> rsaDecrypt(const Key& privateKey, RsaPadding p, std::string_view data) {
  if (!privateKey.isRsa()) return base::fail("RSA decryption needs an RSA key");
  size_t cipherBlock = privateKey.sizeBytes();
  // Each block decrypts to a variable number of bytes, so out is shrunk to outLen after every
  // block.
  if (cipherBlock == 0 || data.size() % cipherBlock != 0) {
    return base::fail("RSA ciphertext is not whole blocks");
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setRsaPadding(ctx.get(), p)) {
    return cryptoFail("RSA decryption set-up failed");
  }
  std::string out;
  out.reserve(data.size());
  for (size_t off = 0; off < data.size(); off += cipherBlock) {
    size_t at = out.size();
    out.resize(at + cipherBlock);
    size_t outLen = cipherBlock;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<uint8_t*>(out.data() + at), &outLen,
                         bytes(data) + off, cipherBlock) <= 0) {
      // Partial plaintext is wiped before the error is returned.
      OPENSSL_cleanse(out.data(), out.size());
      return cryptoFail("RSA decryption failed");
    }
    out.resize(at + outLen);
  }
  return out;
}

base::Result<std::string> rsaSign(const Key& privateKey, SignatureScheme s, std::string_view data) {
  if (!privateKey.isRsa()) return base::fail("RSA signature needs an RSA key");
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // The first call passes a null buffer to learn the maximum signature size. The second call
  // signs, and sig is then cut to the real length.
  if (!ctx || !initSignature(ctx.get(), true, privateKey, s) ||
      EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) != 1) {
    return cryptoFail("RSA signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &len, bytes(data),
                     data.size()) != 1) {
    return cryptoFail("RSA signing failed");
  }
  sig.resize(len);
  return sig;
}

base::Result<void> rsaVerify(const Key& publicKey, SignatureScheme s, std::string_view data,
                             std::string_view signature) {
  if (!publicKey.isRsa()) return base::fail("RSA verification needs an RSA key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || !initSignature(ctx.get(), false, publicKey, s)) {
    return cryptoFail("RSA verification set-up failed");
  }
  // Any result other than 1, including a plain mismatch, counts as failure.
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) !=
      1) {
    return cryptoFail("signature does not verify");
  }
  return {};
}

base::Result<Certificate> parseCertificate(std::string_view der) {
  // The length must fit in the long that d2i_X509 takes.
  if (der.size() > LONG_MAX) return base::fail("certificate too large");
  const uint8_t* p = bytes(der);
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::fail("malformed X.509 certificate: " + opensslReason("parse error"));
  Certificate c;
  // d2i_X509 moves p past the certificate, so der keeps only the certificate's own bytes and drops
  // anything after them.
  c.der.assign(der.data(), static_cast<size_t>(p - bytes(der)));
  if (EVP_PKEY* k = X509_get0_pubkey(x.get())) {
    // get0 only borrows the key, so a reference is added for the Key to own.
    EVP_PKEY_up_ref(k);
    c.publicKey = Key(ownKey(k));
  }
  GeneralNames names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    // The first URI subject alternative name becomes applicationUri, and any later ones are
    // ignored.
    if (n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
      c.applicationUri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s)));
      break;
    }
  }
  c.thumbprint = digest(Hash::Sha1, c.der);
  // Clears errors left behind by the optional extension lookup.
  ERR_clear_error();
  return c;
}

std::optional<PemBlock> decodeFirstPem(std::string_view text) {
  if (text.size() > INT_MAX) return std::nullopt;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  uint8_t* data = nullptr;
  long len = 0;
  // PEM_read_bio allocates name, header and data, and all three are freed once copied. data is
  // cleared as well because it may hold key material.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

base::Result<Key> parsePkcs1PrivateKey(std::string_view der) {
  // This pre-check keeps PKCS#8 input out, since the decoder would unwrap it.
  if (!looksLikePkcs1(der)) return base::fail("not a PKCS#1 RSA private key");
  EVP_PKEY* pkey = nullptr;
  DecoderCtx ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                               EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const uint8_t* p = bytes(der);
  size_t left = der.size();
  // The decoder advances p and lowers left, so a non-zero left below means trailing bytes.
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || !pkey) {
    EVP_PKEY_free(pkey);
    return cryptoFail("not a PKCS#1 RSA private key");
  }
  Key key(ownKey(pkey));
  BIGNUM* d = nullptr;
  // Requires the private exponent, so a public-only RSA key is rejected.
  bool hasPrivate = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d;
  BN_clear_free(d);
  // key already owns pkey, so these returns free it.
  if (left != 0 || !key.isRsa() || !hasPrivate) return cryptoFail("not a PKCS#1 RSA private key");
  return key;
}

base::Result<Key> parsePkcs8PrivateKey(std::string_view der) {
  if (der.size() > LONG_MAX) return base::fail("not a PKCS#8 private key");
  const uint8_t* p = bytes(der);
  P8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return cryptoFail("not a PKCS#8 private key");
  EVP_PKEY* pkey = EVP_PKCS82PKEY(info.get());
  if (!pkey) return cryptoFail("not a PKCS#8 private key");
  return Key(ownKey(pkey));
}

}  // namespace opcua::crypto
