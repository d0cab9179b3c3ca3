// gantrel-browse: writes a node list for gantrel from the OPC UA server's own address space.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browse/node_list.h"
#include "browse/walk.h"
#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/cli/flag_set.h"
#include "lib/opcua/browse.h"
#include "lib/opcua/client.h"
#include "lib/opcua/node_id.h"
#include "lib/opcua/security_files.h"
#include "lib/opcua/security_policy.h"

namespace {

// The most variables -max-nodes may ask for; the walk keeps ten times as many nodes at most.
constexpr int64_t kMaxVariables = 10000000;

// Filled in by the flags defineOptions binds; parseOptions checks depth, maxNodes and the security
// flags before main uses them.
struct Options {
  std::string endpoint;
  std::string root;
  int64_t depth = 0;
  int64_t maxNodes = 0;
  bool labels = false;
  std::string securityPolicy, securityMode, certFile, keyFile, serverCertFile;
  std::string username, passwordFile;
};

// Binds each flag to a field of o by pointer and sets its default, so o must outlive the returned
// FlagSet's parse.
cli::FlagSet defineOptions(Options& o) {
  cli::FlagSet f;
  f.textFlag(&o.endpoint, "endpoint", "opc.tcp://localhost:4096", "OPC UA Endpoint to connect to.");
  f.textFlag(&o.root, "root", "i=85", "Node id of the node to list the nodes below");
  f.intFlag(&o.depth, "depth", 10, "How many levels of references to follow below the root");
  f.intFlag(&o.maxNodes, "max-nodes", 100000, "Stop after this many variables");
  f.boolFlag(&o.labels, "labels", false,
             "Make variables of the same name under sibling objects one metric with labels");
  f.textFlag(&o.securityPolicy, "security-policy", "",
             "Security policy (e.g., Aes128Sha256RsaOaep, Basic256Sha256, None)");
  f.textFlag(&o.securityMode, "security-mode", "", "Security mode (None, Sign, SignAndEncrypt)");
  f.textFlag(&o.certFile, "cert", "", "Path to client certificate file (.der or .pem)");
  f.textFlag(&o.keyFile, "key", "", "Path to client private key file (.pem)");
  f.textFlag(&o.serverCertFile, "servcert", "", "Path to server certificate file");
  f.textFlag(&o.username, "username", "", "User name to log in with (needs -password-file)");
  f.textFlag(&o.passwordFile, "password-file", "",
             "Path to a file whose first line is the password of -username");
  return f;
}

// Prints the message, then the usage text; _Exit ends the process with status 2 without running
// destructors or atexit handlers.
[[noreturn]] void usageError(const cli::FlagSet& flags, std::string_view program,
                             const std::string& line) {
  base::writeStderr(line + "\n" + flags.usage(program));
  std::_Exit(2);
}

// Parses the command line; ends the process with status 0 after -h and 2 on a usage error.
Options parseOptions(int argc, char** argv, opcua::NodeId& root) {
  Options o;
  cli::FlagSet flags = defineOptions(o);
  // argv[0] is the program name and is skipped only when present, since argc may be 0.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  cli::ParseResult r = flags.parse(args);
  if (r.status == cli::ParseResult::Status::kHelp) {
    base::writeStderr(flags.usage(program));
    std::_Exit(0);
  }
  if (r.status == cli::ParseResult::Status::kError) usageError(flags, program, r.error);
  // The tool takes no positional arguments.
  if (!r.rest.empty()) usageError(flags, program, "unexpected argument: " + r.rest.front());
  // A user name and its password come together.
  if (o.username.empty() != o.passwordFile.empty()) {
    usageError(
        flags, program,
        o.username.empty() ? "-password-file needs -username" : "-username needs -password-file");
  }
  // The root is parsed here, so a bad node id is a usage error before any connection is made.
  auto parsed = opcua::parseNodeId(o.root);
  if (!parsed) {
    usageError(
        flags, program,
        "invalid value " + base::quote(o.root) + " for flag -root: " + parsed.error().text());
  }
  root = *parsed;
  if (o.depth < 1) usageError(flags, program, "-depth must be at least 1");
  if (o.maxNodes < 1 || o.maxNodes > kMaxVariables) {
    usageError(
        flags, program,
        base::format("-max-nodes must be from 1 to %lld", static_cast<long long>(kMaxVariables)));
  }
  // The security flags are checked together; an inconsistent set is a usage error.
  auto secured = opcua::securityOptionsGiven(o.securityPolicy, o.securityMode, o.certFile,
                                             o.keyFile, o.serverCertFile);
  if (!secured) usageError(flags, program, secured.error().text());
  return o;
}

// The client's settings: gantrel-browse's own names, and the user login, message security,
// client certificate and key of the options, read as gantrel reads them.
base::Result<opcua::ClientConfig> clientConfig(const Options& o) {
  // Only the user login and the security settings are filled in; every other setting keeps the
  // ClientConfig default.
  opcua::ClientConfig c;
  c.Description.ApplicationName = "gantrel-browse";
  c.SessionName = "gantrel-browse";
  if (!o.username.empty()) {
    auto password = opcua::readPasswordFile(o.passwordFile);
    if (!password) return base::fail(password.error());
    c.UserName = o.username;
    c.Password = std::move(*password);
  }
  // With no -security-policy, the certificate, key and mode flags are not read here.
  if (o.securityPolicy.empty()) return c;
  base::logf("Configuring security: Policy=%s, Mode=%s", o.securityPolicy.c_str(),
             o.securityMode.c_str());
  auto key = opcua::loadPrivateKey(o.keyFile);
  if (!key) return base::fail(key.error());
  c.PrivateKey = *key;
  // The policy name given on the command line becomes the URI the client sends.
  c.SecurityPolicyUri = opcua::formatSecurityPolicyUri(opcua::securityPolicyURI(o.securityPolicy));
  c.Mode = opcua::securityModeFromString(o.securityMode);
  auto cert = opcua::loadClientCertificate(o.certFile);
  if (!cert) return base::fail(cert.error());
  c.Certificate = std::move(cert->der);
  // The certificate's application URI, when it has one, replaces the default in the client
  // description.
  if (!cert->applicationUri.empty()) c.Description.ApplicationUri = cert->applicationUri;
  auto server = opcua::loadCertificate(o.serverCertFile);
  if (!server) return base::fail(server.error());
  c.ServerCertificate = *server;
  return c;
}

// Writes until all of text is out, retrying a write interrupted by a signal; returns false on an
// error or a zero-length write, and the caller reports errno.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes the client's connection first when one is passed, logs the line, and exits with status 1.
[[noreturn]] void fail(opcua::Client* client, const std::string& line) {
  if (client) (void)client->close();
  base::log(line);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  browse::WalkOptions walkOptions;
  // The parsed root goes straight into walkOptions.
  Options o = parseOptions(argc, argv, walkOptions.root);
  walkOptions.depth = o.depth;
  walkOptions.maxVariables = static_cast<size_t>(o.maxNodes);
  walkOptions.typeDefinitionNames = o.labels;

  auto config = clientConfig(o);
  // Nothing is connected yet, so there is no client to close.
  if (!config) fail(nullptr, "Error creating OPC UA client: " + config.error().text());
  opcua::Client client(o.endpoint, std::move(*config));
  base::logf("Connecting to OPCUA server at %s", o.endpoint.c_str());
  if (auto r = client.connect(); !r) {
    fail(nullptr, "Error connecting to OPC UA client: " + r.error().text());
  }
  base::log("Connected successfully");

  // The limits are asked for once and handed to the Browser, which keeps each request within them.
  opcua::OperationLimits limits = opcua::operationLimits(client);
  base::logf("The server takes %u nodes per Browse and %u per Read (0: no limit stated)",
             limits.maxNodesPerBrowse, limits.maxNodesPerRead);
  opcua::Browser browser(client, limits);
  auto walked = browse::walk(browser, walkOptions, [](std::string_view line) { base::log(line); });
  // After a failed walk the connection is still open, so fail closes it.
  if (!walked) fail(&client, "Error browsing " + o.endpoint + ": " + walked.error().text());
  (void)client.close();

  // The root text is made again from the parsed NodeId, so the list names the root in its
  // canonical form rather than as typed.
  browse::ListOptions listOptions{o.endpoint, opcua::nodeIdText(walkOptions.root), o.depth,
                                  o.labels};
  browse::NodeList list = browse::nodeList(*walked, listOptions);
  // Only the node list goes to standard output.
  if (!writeAll(STDOUT_FILENO, list.text)) {
    fail(nullptr, std::string("Error writing the node list: ") + std::strerror(errno));
  }
  base::logf(
      "Listed %zu of %zu variables below %s (%zu nodes) in %llu Browse, BrowseNext and Read "
      "requests",
      list.listed, walked->variables, listOptions.root.c_str(), walked->nodes.size(),
      static_cast<unsigned long long>(walked->requests));
  // A walk that stopped early still writes its partial list, and the process exits 0.
  if (!walked->stopped.empty()) {
    base::logf("The list is incomplete: the walk %s", walked->stopped.c_str());
  }
  return 0;
}
