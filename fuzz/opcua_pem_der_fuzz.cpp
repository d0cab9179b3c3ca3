// Feeds arbitrary bytes to the key and certificate readers: the first PEM block, the DER
// parsers of PKCS#1 and PKCS#8 private keys and X.509 certificates (on the bytes themselves and
// on the block's), the private key reading of the security options, certificate loading from a
// file named .pem and .der, and the certificate checks of the channel security. Errors are
// values; what parses must parse the same way again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/data/keys.h"
#include "lib/base/base64.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/crypto.h"
#include "src/client_settings.h"

namespace {

namespace crypto = opcua::crypto;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// A PEM block as a writer would put it: 64 base64 characters a line.
std::string toPem(const crypto::PemBlock& b) {
  std::string encoded = base::encodeBase64(b.bytes);
  std::string out = "-----BEGIN " + b.label + "-----\n";
  for (size_t at = 0; at < encoded.size(); at += 64) out += encoded.substr(at, 64) + "\n";
  return out + "-----END " + b.label + "-----\n";
}

void checkPem(const crypto::PemBlock& block) {
  if (block.bytes.empty()) return;
  auto again = crypto::decodeFirstPem(toPem(block));
  if (!again || again->label != block.label || again->bytes != block.bytes) {
    broken("a PEM block does not read back as written");
  }
}

void checkDer(std::string_view der) {
  if (auto key = crypto::parsePkcs1PrivateKey(der); key && (!key->isRsa() || !key->sizeBytes())) {
    broken("a PKCS#1 key that is not a usable RSA key");
  }
  if (auto key = crypto::parsePkcs8PrivateKey(der); key && key->empty()) {
    broken("an empty PKCS#8 key");
  }
  auto cert = crypto::parseCertificate(der);
  if (!cert) return;
  if (!der.starts_with(cert->der) ||
      cert->thumbprint != crypto::digest(crypto::Hash::Sha1, cert->der)) {
    broken("certificate DER or thumbprint is not that of the input");
  }
  auto again = crypto::parseCertificate(cert->der);
  if (!again || again->der != cert->der || again->applicationUri != cert->applicationUri) {
    broken("a certificate does not parse the same way twice");
  }
}

// The channel security of a secured client whose server certificate file held `server`.
base::Result<std::unique_ptr<opcua::ChannelSecurity>> secureChannel(std::string server,
                                                                    crypto::Key key) {
  static const std::string clientCert = crypto::decodeFirstPem(fuzzdata::kClientCert)->bytes;
  opcua::SecurityConfig c;
  c.policyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  c.mode = opcua::MessageSecurityMode::SignAndEncrypt;
  c.clientCertificate = clientCert;
  c.privateKey = std::move(key);
  c.serverCertificate = std::move(server);
  return opcua::ChannelSecurity::create(c);
}

// Where the input is written for certificate loading; removed at exit.
struct ScratchDir {
  std::filesystem::path dir;
  ScratchDir() {
    char name[] = "/tmp/gantrel-pem-fuzz-XXXXXX";
    if (!::mkdtemp(name)) broken("no scratch directory");
    dir = name;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string write(const char* name, std::string_view bytes) const {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchDir scratch;
  static const crypto::Key clientKey =
      *crypto::parsePkcs8PrivateKey(crypto::decodeFirstPem(fuzzdata::kClientKey)->bytes);
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::optional<crypto::PemBlock> block = crypto::decodeFirstPem(in);
  if (block) checkPem(*block);
  checkDer(in);
  if (block) checkDer(block->bytes);

  if (auto key = gantrel::parsePrivateKeyPEM(in)) {
    if (!block || !key->isRsa()) broken("a private key from no PEM block, or not RSA");
    (void)secureChannel(crypto::decodeFirstPem(fuzzdata::kServerCert)->bytes, *key);
  }

  auto der = gantrel::loadCertificate(scratch.write("cert.der", in));
  if (!der || *der != in) broken("a certificate file does not load as it was written");
  auto pem = gantrel::loadCertificate(scratch.write("cert.pem", in));
  bool isCert = block && block->label == "CERTIFICATE";
  if (bool(pem) != isCert || (pem && *pem != block->bytes)) {
    broken("a .pem certificate file does not load as its first block");
  }
  for (const std::string& server : {std::string(in), pem ? *pem : std::string()}) {
    if (secureChannel(server, clientKey) && !crypto::parseCertificate(server)) {
      broken("a channel took a server certificate that does not parse");
    }
  }
  return 0;
}
