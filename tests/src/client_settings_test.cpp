/*
 * Tests the client settings that turn command-line options into an OPC UA client: policy and mode
 * names, key and certificate loading, password files, and getClient, which joins them. The options
 * are process-wide variables from src/options.h. Each test sets them through SecurityOptions or
 * User, whose destructors put the old values back for later tests. Fixtures come from the data
 * folder below, and files a test writes itself go into a TempDir that is deleted when the test
 * ends.
 */
#include "src/client_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/options.h"

namespace gantrel {
namespace {

using testing::HasSubstr;

// Folder of the key and certificate fixtures, under the source tree named by the
// GANTREL_SOURCE_DIR macro. Paths are built by appending a file name.
const std::string kData = std::string(GANTREL_SOURCE_DIR) + "/tests/lib/opcua/data/";

// Reads the whole file in binary, so that DER and PEM bytes compare unchanged against what the
// code under test returns.
std::string readFixture(const std::string& name) {
  std::ifstream in(kData + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder for files made from the fixtures, removed at the end of the test.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the folder, so separate
  // runs do not share files.
  TempDir() {
    char tmpl[] = "/tmp/gantrel-settings-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Writes content under name inside the folder, truncating any earlier file of that name, and
  // returns the full path to hand to the code under test.
  std::string write(const std::string& name, const std::string& content) {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Sets the five certificate options for one test and restores them afterwards.
class SecurityOptions {
 public:
  // The member initialiser copies the five current values before the body overwrites them. The
  // order of saved_ must match the restore order in the destructor.
  SecurityOptions(std::string policy, std::string mode, std::string cert, std::string key,
                  std::string servcert)
      : saved_{securityPolicy, securityMode, certFile, keyFile, serverCertFile} {
    securityPolicy = policy;
    securityMode = mode;
    certFile = cert;
    keyFile = key;
    serverCertFile = servcert;
  }
  ~SecurityOptions() {
    securityPolicy = saved_[0];
    securityMode = saved_[1];
    certFile = saved_[2];
    keyFile = saved_[3];
    serverCertFile = saved_[4];
  }

 private:
  std::string saved_[5];
};

// securityPolicyURI matches the six short names case-sensitively and adds the policy namespace,
// inserting underscores for the two Aes names. Any other text comes back unchanged: a lower-case
// name, an underscored fragment, a full URI, or the empty string.
TEST(ClientSettingsTest, SecurityPolicyURIMapsExactShortNames) {
  const std::string prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"None", prefix + "None"},
      {"Basic128Rsa15", prefix + "Basic128Rsa15"},
      {"Basic256", prefix + "Basic256"},
      {"Basic256Sha256", prefix + "Basic256Sha256"},
      {"Aes128Sha256RsaOaep", prefix + "Aes128_Sha256_RsaOaep"},
      {"Aes256Sha256RsaPss", prefix + "Aes256_Sha256_RsaPss"},
      {"basic256sha256", "basic256sha256"},
      {"Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep"},
      {prefix + "Basic256", prefix + "Basic256"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(securityPolicyURI(c.in), c.out) << c.in;
}

// Only the three exact spellings map to a mode. Case differences, a trailing blank, empty and
// unknown text all give None rather than an error.
TEST(ClientSettingsTest, SecurityModeFromStringDefaultsToNone) {
  using M = opcua::MessageSecurityMode;
  struct Case {
    std::string in;
    M out;
  } cases[] = {{"None", M::None},   {"Sign", M::Sign}, {"SignAndEncrypt", M::SignAndEncrypt},
               {"sign", M::None},   {"", M::None},     {"SignAndEncrypt ", M::None},
               {"Invalid", M::None}};
  for (const Case& c : cases) EXPECT_EQ(securityModeFromString(c.in), c.out) << c.in;
}

// Replaces every occurrence of from, used here to change a PEM block's label while keeping its
// body.
std::string relabel(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
  return pem;
}

// parsePrivateKeyPEM decodes only the first PEM block and ignores both its label and whatever
// follows it. It accepts PKCS#8 and PKCS#1 RSA keys. Failures differ by stage: no block at all, a
// first block that is a certificate, and a key that parses but is not RSA.
TEST(ClientSettingsTest, ParsePrivateKeyPEM) {
  std::string pkcs8 = readFixture("client_key.pem");
  std::string pkcs1 = readFixture("client_key_pkcs1.pem");
  std::string certPem = readFixture("client_cert.pem");
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: an RSA key
  } cases[] = {
      {"PKCS#8 RSA", pkcs8, ""},
      {"PKCS#1 RSA", pkcs1, ""},
      {"label not examined", relabel(pkcs1, "RSA PRIVATE KEY", "WHATEVER"), ""},
      {"later blocks ignored", pkcs1 + "garbage", ""},
      {"no PEM block", "just text\n", "failed to decode PEM block"},
      {"DER bytes", readFixture("client_cert.der"), "failed to decode PEM block"},
      {"certificate block first", certPem + pkcs8, "failed to parse private key"},
      {"EC key", readFixture("ec_key.pem"), "key is not RSA private key"},
  };
  for (const Case& c : cases) {
    auto key = parsePrivateKeyPEM(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.name << ": " << key.error().text();
      EXPECT_TRUE(key->isRsa()) << c.name;
    } else {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().text(), c.error) << c.name;
    }
  }
}

// A name ending in lower-case .pem is decoded to DER bytes. Any other name, including .PEM, is
// returned byte for byte. A .pem file that starts with a key block, or that holds DER bytes, fails
// with the same message.
TEST(ClientSettingsTest, LoadCertificateByFileName) {
  TempDir dir;
  std::string der = readFixture("client_cert.der");
  std::string pem = readFixture("client_cert.pem");
  struct Case {
    std::string name, content;
    std::string bytes;  // expected result
    std::string error;
  } cases[] = {
      {"cert.pem", pem, der, ""},
      {"cert.der", der, der, ""},
      {"cert.PEM", pem, pem, ""},  // not ".pem": taken whole, unexamined
      {"key-first.pem", readFixture("client_key.pem") + pem, "",
       "Failed to decode PEM block with certificate"},
      {"der.pem", der, "", "Failed to decode PEM block with certificate"},
  };
  for (const Case& c : cases) {
    auto r = loadCertificate(dir.write(c.name, c.content));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // An empty path fails at open, and the message shows the empty name between open and the colon.
  auto missing = loadCertificate("");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to load certificate: open : No such file or directory");
}

// With policy, mode, certificate and key all empty, the client keeps the defaults: the None policy
// URI, None mode, no certificates or key, and a fresh ClientConfig's application URI.
TEST(ClientSettingsTest, GetClientWithoutSecurityKeepsTheDefaults) {
  // -servcert alone takes no part, and is not read.
  SecurityOptions opts("", "", "", "", "/nonexistent/server.der");
  auto client = getClient("opc.tcp://localhost:4840");
  ASSERT_TRUE(client) << client.error().text();
  const opcua::ClientConfig& c = (*client)->config();
  EXPECT_EQ(c.SecurityPolicyUri, "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(c.Mode, opcua::MessageSecurityMode::None);
  EXPECT_TRUE(c.Certificate.empty());
  EXPECT_TRUE(c.ServerCertificate.empty());
  EXPECT_TRUE(c.PrivateKey.empty());
  EXPECT_EQ(c.Description.ApplicationUri, opcua::ClientConfig().Description.ApplicationUri);
  EXPECT_EQ((*client)->endpoint(), "opc.tcp://localhost:4840");
}

// With all five options set, the client certificate goes from PEM to DER, the server certificate
// is read as DER, and the RSA key is parsed. The application URI is taken from the client
// certificate.
TEST(ClientSettingsTest, GetClientWithSecurityAppliesEverySetting) {
  struct Case {
    std::string policy, mode;
    std::string uri;
    opcua::MessageSecurityMode expectedMode;
  } cases[] = {
      {"Basic256Sha256", "SignAndEncrypt",
       "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
       opcua::MessageSecurityMode::SignAndEncrypt},
      // A bare fragment and a wrong-case name both get the prefix; a wrong-case mode is None.
      {"Aes128_Sha256_RsaOaep", "Sign",
       "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
       opcua::MessageSecurityMode::Sign},
      {"basic256sha256", "sign", "http://opcfoundation.org/UA/SecurityPolicy#basic256sha256",
       opcua::MessageSecurityMode::None},
  };
  for (const Case& k : cases) {
    // Created inside the loop, so each case's options are restored before the next case sets its
    // own.
    SecurityOptions opts(k.policy, k.mode, kData + "client_cert.pem", kData + "client_key.pem",
                         kData + "server_cert.der");
    auto client = getClient("opc.tcp://localhost:4840");
    ASSERT_TRUE(client) << client.error().text();
    const opcua::ClientConfig& c = (*client)->config();
    EXPECT_EQ(c.SecurityPolicyUri, k.uri);
    EXPECT_EQ(c.Mode, k.expectedMode);
    EXPECT_EQ(c.Certificate, readFixture("client_cert.der"));
    EXPECT_EQ(c.ServerCertificate, readFixture("server_cert.der"));
    EXPECT_TRUE(c.PrivateKey.isRsa());
    EXPECT_EQ(c.Description.ApplicationUri, "urn:gantrel:test:client");
  }
  // A certificate without a URI keeps the default application URI.
  SecurityOptions opts("Basic256", "Sign", kData + "other_cert.der", kData + "other_key.pem",
                       kData + "server_cert.der");
  // other_cert.der is not .pem, so it is used as DER directly; the client is still built, and its
  // application URI stays the default.
  auto client = getClient("opc.tcp://localhost:4840");
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->config().Description.ApplicationUri,
            opcua::ClientConfig().Description.ApplicationUri);
}

// Leaving out any one of the five options, while others are set, gives the single allOf message.
// Key problems come back wrapped as failed to read or failed to parse private key around the
// underlying text. A DER certificate passed as the key has no PEM block.
TEST(ClientSettingsTest, GetClientErrors) {
  const std::string cert = kData + "client_cert.der", key = kData + "client_key.pem",
                    server = kData + "server_cert.der";
  const std::string allOf =
      "if using security, all of -security-policy, -security-mode, -cert, -key, and -servcert "
      "must be specified";
  struct Case {
    std::string policy, mode, cert, key, servcert;
    std::string error;
  } cases[] = {
      {"Basic256", "Sign", cert, "", server, allOf},
      {"", "Sign", cert, key, server, allOf},
      // The server certificate is required with the other four.
      {"Basic256", "Sign", cert, key, "", allOf},
      {"Basic256", "Sign", cert, kData + "missing.pem", server,
       "failed to read private key: open " + kData + "missing.pem: No such file or directory"},
      {"Basic256", "Sign", cert, cert, server,
       "failed to parse private key: failed to decode PEM block"},
      {"Basic256", "Sign", cert, kData + "ec_key.pem", server,
       "failed to parse private key: key is not RSA private key"},
  };
  for (const Case& c : cases) {
    SecurityOptions opts(c.policy, c.mode, c.cert, c.key, c.servcert);
    auto client = getClient("opc.tcp://localhost:4840");
    ASSERT_FALSE(client) << c.error;
    EXPECT_EQ(client.error().text(), c.error);
  }
}

// The password is the file's first line without its line end; a file that holds none is an
// error, before anything connects.
TEST(ClientSettingsTest, ReadPasswordFileTakesTheFirstLine) {
  TempDir dir;
  // The length cases pin the limit at 4096 bytes before the line end: 4096 passes and 4097 fails.
  // Only a line feed or a CR LF pair ends the line. A lone CR stays in the password, and leading
  // and trailing blanks are kept.
  struct Case {
    const char* name;
    std::string content;
    std::string password;  // empty: the error below
    // Defaults to empty, so the passing cases can leave it out of their designated initialisers.
    std::string error = "";
  } cases[] = {
      {.name = "line feed", .content = "s3cret\nsecond line\n", .password = "s3cret"},
      {.name = "CR LF", .content = "s3cret\r\n", .password = "s3cret"},
      {.name = "no line end", .content = "s3cret", .password = "s3cret"},
      {.name = "blanks are part of it", .content = " pass word \n", .password = " pass word "},
      {.name = "a lone CR inside stays", .content = "a\rb\n", .password = "a\rb"},
      {.name = "longest", .content = std::string(4096, 'x'), .password = std::string(4096, 'x')},
      {.name = "empty",
       .content = "",
       .password = "",
       .error = "has no password on its first line"},
      {.name = "empty first line",
       .content = "\ns3cret\n",
       .password = "",
       .error = "has no password on its first line"},
      {.name = "only CR LF",
       .content = "\r\n",
       .password = "",
       .error = "has no password on its first line"},
      {.name = "too long",
       .content = std::string(4097, 'x') + "\n",
       .password = "",
       .error = ": the first line is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("password", c.content);
    auto r = readPasswordFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->view(), c.password) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The expected text joins path and error with a blank, except when the error begins with a
      // colon, as the too-long message does.
      EXPECT_EQ(r.error().text(),
                "password file " + path + (c.error[0] == ':' ? "" : " ") + c.error)
          << c.name;
    }
  }
  // A missing file fails at open. A folder opens but fails at read. Each message names the failing
  // call and the system's error text.
  auto missing = readPasswordFile(kData + "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "failed to read password file: open " + kData + "missing: No such file or directory");
  auto folder = readPasswordFile(kData);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(),
            "failed to read password file: read " + kData + ": Is a directory");
}

// -username with -password-file: the client logs in as that user, with or without message
// security; a password file that holds no password fails the build, before connecting.
TEST(ClientSettingsTest, GetClientWithAUserReadsItsPassword) {
  TempDir dir;
  std::string password = dir.write("password", "s3cret\n");
  std::string empty = dir.write("empty", "");
  // Saves and restores the username and passwordFile options the same way SecurityOptions does.
  struct User {
    User(std::string name, std::string file) : saved_{username, passwordFile} {
      username = std::move(name);
      passwordFile = std::move(file);
    }
    ~User() {
      username = saved_[0];
      passwordFile = saved_[1];
    }
    std::string saved_[2];
  };
  // The same user and password must come through whether message security is off or on. The mode
  // check shows that security was applied alongside the login.
  for (bool secured : {false, true}) {
    SecurityOptions opts(secured ? "Basic256Sha256" : "", secured ? "SignAndEncrypt" : "",
                         secured ? kData + "client_cert.pem" : "",
                         secured ? kData + "client_key.pem" : "",
                         secured ? kData + "server_cert.der" : "");
    User user("plc", password);
    auto client = getClient("opc.tcp://localhost:4840");
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ((*client)->config().UserName, "plc");
    EXPECT_EQ((*client)->config().Password.view(), "s3cret");
    EXPECT_EQ((*client)->config().Mode, secured ? opcua::MessageSecurityMode::SignAndEncrypt
                                                : opcua::MessageSecurityMode::None);
  }
  // Security stays off from here, so the only fault left in the next block is the empty password
  // file.
  SecurityOptions none("", "", "", "", "");
  {
    User user("plc", empty);
    auto client = getClient("opc.tcp://localhost:4840");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().text(),
              "password file " + empty + " has no password on its first line");
  }
  // User's scope has closed, so both options are back to their saved values; the test expects
  // those to be empty, giving an anonymous client.
  auto anonymous = getClient("opc.tcp://localhost:4840");
  ASSERT_TRUE(anonymous);
  EXPECT_TRUE((*anonymous)->config().UserName.empty());
  EXPECT_TRUE((*anonymous)->config().Password.empty());
}

}  // namespace
}  // namespace gantrel
