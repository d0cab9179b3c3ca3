// Building the OPC UA client from the security options: getClient. Everything
// here runs on the main thread during start-up. The certificate steps end the process with a
// fatal log on a bad file; the rest returns errors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/opcua/client.h"
#include "lib/opcua/security_files.h"

namespace gantrel {

// One configuration step: changes the channel settings and session settings of a client being
// built.
using ConfigStep = std::function<void(opcua::ClientConfig&)>;

// Builds an unconnected client: default settings, then each step in order.
std::unique_ptr<opcua::Client> buildClient(const std::string& endpoint,
                                           const std::vector<ConfigStep>& steps);

// Builds the client for the endpoint from the options securityPolicy, securityMode, certFile,
// keyFile and serverCertFile. All four security options empty: default settings (serverCertFile
// ignored); all four and serverCertFile given: message security, client certificate and private
// key; any other mix is an error. With username (and passwordFile, which parseCommandLine demands
// with it) the session logs in as that user with the password read here, else as the anonymous
// user; connect picks the token policy of the endpoint in use. Ends the process on a bad
// certificate file.
base::Result<std::unique_ptr<opcua::Client>> getClient(const std::string& endpoint);

// Reading the security material (lib/opcua/security_files.h).
using opcua::loadCertificate;
using opcua::parsePrivateKeyPEM;
using opcua::readPasswordFile;
using opcua::securityModeFromString;
using opcua::securityPolicyURI;

}  // namespace gantrel
