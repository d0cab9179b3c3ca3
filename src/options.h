// The command-line options: one process-wide global per option, holding its default from process
// initialisation on and its parsed value once the command line has been read. Written only by
// parseCommandLine, before any other task starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/duration.h"

namespace gantrel {

extern int64_t port;                    // -port
extern std::string endpoint;            // -endpoint
extern std::string promPrefix;          // -prom-prefix
extern std::string nodeListFile;        // -config
extern std::string configB64;           // -config-b64
extern bool debug;                      // -debug
extern base::Duration readTimeout;      // -read-timeout
extern int64_t maxTimeouts;             // -max-timeouts
extern int64_t bufferSize;              // -buffer-size
extern base::Duration summaryInterval;  // -summary-interval
extern std::string securityPolicy;      // -security-policy
extern std::string securityMode;        // -security-mode
extern std::string certFile;            // -cert
extern std::string keyFile;             // -key
extern std::string serverCertFile;      // -servcert
extern std::string username;            // -username
extern std::string passwordFile;        // -password-file
extern bool printVersion;               // -version

// The project's version, as -version prints it and gantrel_build_info carries it.
extern const std::string_view version;

// Parses the arguments after the program name into the option globals. -h or -help prints the
// usage text to standard error and ends the process with status 0; an error prints its line and
// the usage text to standard error and ends the process with status 2; else -version prints
// "gantrel version <version>" to standard output and ends the process with status 0.
void parseCommandLine(int argc, char** argv);

// The usage text of the option table, headed by "Usage of <program>:".
std::string usageText(std::string_view program);

}  // namespace gantrel
