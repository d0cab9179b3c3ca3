/*
 * Tests the command-line options. usageText must reproduce the exact help listing, and
 * parseCommandLine must store each -name=value into its own process-wide global. The second test
 * copies every global into a tuple before parsing and assigns them back through std::tie at the
 * end, so later tests in the binary see the defaults again.
 */
#include "src/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Options, UsageText) {
  // Options are listed alphabetically, each as "-name type" followed by an indented tab line with
  // its description. Booleans show no type. Defaults are shown only when they are not zero or
  // empty, so max-timeouts shows none. Durations print as 5s and 5m0s.
  EXPECT_EQ(gantrel::usageText("/usr/bin/gantrel"),
            "Usage of /usr/bin/gantrel:\n"
            "  -buffer-size int\n"
            "    \tMaximum number of messages in the receive buffer (default 64)\n"
            "  -cert string\n"
            "    \tPath to client certificate file (.der or .pem)\n"
            "  -config string\n"
            "    \tPath to a file from which to read the list of OPC UA nodes to monitor\n"
            "  -config-b64 string\n"
            "    \tBase64-encoded config JSON. Overrides -config\n"
            "  -debug\n"
            "    \tEnable debug logging\n"
            "  -endpoint string\n"
            "    \tOPC UA Endpoint to connect to. (default \"opc.tcp://localhost:4096\")\n"
            "  -key string\n"
            "    \tPath to client private key file (.pem)\n"
            "  -max-timeouts int\n"
            "    \tThe exporter will quit trying after this many read timeouts (0 to disable).\n"
            "  -password-file string\n"
            "    \tPath to a file whose first line is the password of -username\n"
            "  -port int\n"
            "    \tPort to publish metrics on. (default 9686)\n"
            "  -prom-prefix string\n"
            "    \tPrefix will be appended to emitted prometheus metrics\n"
            "  -read-timeout duration\n"
            "    \tTimeout when waiting for OPCUA subscription messages (default 5s)\n"
            "  -security-mode string\n"
            "    \tSecurity mode (None, Sign, SignAndEncrypt)\n"
            "  -security-policy string\n"
            "    \tSecurity policy (e.g., Aes128Sha256RsaOaep, Basic256Sha256, None)\n"
            "  -servcert string\n"
            "    \tPath to server certificate file\n"
            "  -summary-interval duration\n"
            "    \tHow frequently to print an event count summary (default 5m0s)\n"
            "  -username string\n"
            "    \tUser name to log in with (needs -password-file)\n"
            "  -version\n"
            "    \tPrint the version and exit\n");
}

// Every option name reaches its own global. The globals are process-wide, so they are put back
// afterwards for the other tests in this binary.
TEST(Options, EachOptionSetsItsGlobal) {
  using namespace gantrel;
  // std::tie builds a tuple of references, so assigning a tuple to all() writes every global at
  // once.
  auto all = [] {
    return std::tie(port, endpoint, promPrefix, nodeListFile, configB64, debug, readTimeout,
                    maxTimeouts, bufferSize, summaryInterval, securityPolicy, securityMode,
                    certFile, keyFile, serverCertFile, username, passwordFile);
  };
  // A tuple of values, copied before parsing, with the same members in the same order as all().
  auto saved = std::tuple(port, endpoint, promPrefix, nodeListFile, configB64, debug, readTimeout,
                          maxTimeouts, bufferSize, summaryInterval, securityPolicy, securityMode,
                          certFile, keyFile, serverCertFile, username, passwordFile);

  // Before parsing, each global holds its default.
  EXPECT_EQ(port, 9686);
  // These default checks assume no earlier test in the process left a global changed, which is why
  // this test restores them when it ends.
  EXPECT_EQ(endpoint, "opc.tcp://localhost:4096");
  EXPECT_EQ(readTimeout, seconds(5));
  EXPECT_EQ(maxTimeouts, 0);
  EXPECT_EQ(bufferSize, 64);
  EXPECT_EQ(summaryInterval, minutes(5));
  EXPECT_FALSE(debug);

  // args[0] stands for the program name. Every value uses the -name=value form, while -debug is
  // given bare. The durations 1500ms and 1m test unit suffixes.
  std::vector<std::string> args = {"gantrel",
                                   "-port=1",
                                   "-endpoint=opc.tcp://h:2",
                                   "-prom-prefix=p_",
                                   "-config=nodes.yaml",
                                   "-config-b64=e30=",
                                   "-debug",
                                   "-read-timeout=1500ms",
                                   "-max-timeouts=3",
                                   "-buffer-size=4",
                                   "-summary-interval=1m",
                                   "-security-policy=Basic256Sha256",
                                   "-security-mode=Sign",
                                   "-cert=c.pem",
                                   "-key=k.pem",
                                   "-servcert=s.der",
                                   "-username=plc",
                                   "-password-file=/run/credentials/pw"};
  std::vector<char*> argv;
  // data() yields a mutable char*, and these pointers stay valid only while args lives and is not
  // resized.
  for (auto& a : args) argv.push_back(a.data());
  parseCommandLine(static_cast<int>(argv.size()), argv.data());

  EXPECT_EQ(port, 1);
  EXPECT_EQ(endpoint, "opc.tcp://h:2");
  EXPECT_EQ(promPrefix, "p_");
  EXPECT_EQ(nodeListFile, "nodes.yaml");
  EXPECT_EQ(configB64, "e30=");
  EXPECT_TRUE(debug);
  EXPECT_EQ(readTimeout, milliseconds(1500));
  EXPECT_EQ(maxTimeouts, 3);
  EXPECT_EQ(bufferSize, 4);
  EXPECT_EQ(summaryInterval, minutes(1));
  EXPECT_EQ(securityPolicy, "Basic256Sha256");
  EXPECT_EQ(securityMode, "Sign");
  EXPECT_EQ(certFile, "c.pem");
  EXPECT_EQ(keyFile, "k.pem");
  EXPECT_EQ(serverCertFile, "s.der");
  EXPECT_EQ(username, "plc");
  EXPECT_EQ(passwordFile, "/run/credentials/pw");

  // Restores every global, including those the test did not inspect individually.
  all() = saved;
}

}  // namespace
