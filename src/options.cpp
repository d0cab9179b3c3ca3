/*
 * Defines one global per command-line option, a table that binds each to its flag name, default
 * and help text, and the parsing that fills them. The table is built during static initialisation,
 * so every global holds its default before main runs. parseCommandLine then parses the arguments
 * and checks that -username and -password-file come together. It either returns or ends the
 * process for -version, help or an error.
 */
#include "src/options.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/base/log.h"
#include "lib/cli/flag_set.h"

namespace gantrel {

int64_t port;
std::string endpoint;
std::string promPrefix;
std::string nodeListFile;
std::string configB64;
bool debug;
base::Duration readTimeout;
int64_t maxTimeouts;
int64_t bufferSize;
base::Duration summaryInterval;
std::string securityPolicy;
std::string securityMode;
std::string certFile;
std::string keyFile;
std::string serverCertFile;
std::string username;
std::string passwordFile;
bool printVersion;
const std::string_view version = GANTREL_VERSION;

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The option table: names, defaults and help texts. Defining an option stores its default in
// its global; this runs during static initialisation, after the globals above are constructed
// (same translation unit, so in order).
cli::FlagSet defineOptions() {
  cli::FlagSet o;
  o.intFlag(&port, "port", 9686, "Port to publish metrics on.");
  o.textFlag(&endpoint, "endpoint", "opc.tcp://localhost:4096", "OPC UA Endpoint to connect to.");
  o.textFlag(&promPrefix, "prom-prefix", "",
             "Prefix will be appended to emitted prometheus metrics");
  o.textFlag(&nodeListFile, "config", "",
             "Path to a file from which to read the list of OPC UA nodes to monitor");
  o.textFlag(&configB64, "config-b64", "", "Base64-encoded config JSON. Overrides -config");
  o.boolFlag(&debug, "debug", false, "Enable debug logging");
  o.durationFlag(&readTimeout, "read-timeout", seconds(5),
                 "Timeout when waiting for OPCUA subscription messages");
  o.intFlag(&maxTimeouts, "max-timeouts", 0,
            "The exporter will quit trying after this many read timeouts (0 to disable).");
  o.intFlag(&bufferSize, "buffer-size", 64, "Maximum number of messages in the receive buffer");
  o.durationFlag(&summaryInterval, "summary-interval", minutes(5),
                 "How frequently to print an event count summary");
  o.textFlag(&securityPolicy, "security-policy", "",
             "Security policy (e.g., Aes128Sha256RsaOaep, Basic256Sha256, None)");
  o.textFlag(&securityMode, "security-mode", "", "Security mode (None, Sign, SignAndEncrypt)");
  o.textFlag(&certFile, "cert", "", "Path to client certificate file (.der or .pem)");
  o.textFlag(&keyFile, "key", "", "Path to client private key file (.pem)");
  o.textFlag(&serverCertFile, "servcert", "", "Path to server certificate file");
  o.textFlag(&username, "username", "", "User name to log in with (needs -password-file)");
  o.textFlag(&passwordFile, "password-file", "",
             "Path to a file whose first line is the password of -username");
  o.boolFlag(&printVersion, "version", false, "Print the version and exit");
  return o;
}

// Built once at namespace scope, so usageText and parseCommandLine share the same table.
cli::FlagSet options = defineOptions();

}  // namespace

std::string usageText(std::string_view program) { return options.usage(program); }

void parseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // argv[0] is the program name, not an option, so parsing starts at index 1.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // With no arguments or a null argv[0], the usage line names an empty program.
  std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  cli::ParseResult r = options.parse(args);
  // A user name and its password come together.
  if (r.status == cli::ParseResult::Status::kOk && username.empty() != passwordFile.empty()) {
    // Checked only after a successful parse, so help and parse errors take precedence. For
    // example, -username alone turns an otherwise good parse into an error that ends the process
    // with status 2.
    r.status = cli::ParseResult::Status::kError;
    r.error =
        username.empty() ? "-password-file needs -username" : "-username needs -password-file";
  }
  switch (r.status) {
    case cli::ParseResult::Status::kOk:
      // -version is honoured only when the whole command line parsed, so a bad flag next to it
      // still reports the error.
      if (printVersion) {
        std::string line = "gantrel version " + std::string(version) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // std::_Exit skips atexit handlers and static destructors and need not flush stdio, so
        // standard output is flushed by hand first.
        std::fflush(stdout);
        std::_Exit(0);
      }
      return;
    case cli::ParseResult::Status::kHelp:
      // Help is not an error: the usage text goes to standard error and the status is 0.
      base::writeStderr(usageText(program));
      std::_Exit(0);
    case cli::ParseResult::Status::kError:
      base::writeStderr(r.error + "\n" + usageText(program));
      std::_Exit(2);
  }
}

}  // namespace gantrel
