/*
 * Builds the OPC UA client as a list of configuration steps, applied in order to default settings.
 * getClient reads the password and private key at once and returns their errors. The certificate
 * files are read only when buildClient runs the steps, and a bad one ends the process. The login
 * step comes last in both the plain and the secured list.
 */
#include "src/client_settings.h"

#include <memory>

#include "lib/base/log.h"
#include "lib/opcua/security_files.h"
#include "lib/opcua/security_policy.h"
#include "src/options.h"

namespace gantrel {
namespace {

// The fatal form of a certificate step's failure.
[[noreturn]] void fatalError(const base::Error& e) { base::fatal(e.text()); }

// The step of the user login: the user of -username with the password of -password-file, read
// now, before connecting. Without -username the session stays anonymous.
base::Result<ConfigStep> userLogin() {
  if (username.empty()) return ConfigStep([](opcua::ClientConfig&) {});
  auto password = readPasswordFile(passwordFile);
  if (!password) return base::fail(password.error());
  // Copies of the step share one Secret through this pointer, and each run of the step copies it
  // into the settings.
  auto secret = std::make_shared<const base::Secret>(std::move(*password));
  return ConfigStep([user = username, secret](opcua::ClientConfig& c) {
    c.UserName = user;
    c.Password = *secret;
  });
}

}  // namespace

std::unique_ptr<opcua::Client> buildClient(const std::string& endpoint,
                                           const std::vector<ConfigStep>& steps) {
  opcua::ClientConfig config;
  // Steps run in vector order on one config, so a later step overrides what an earlier one set.
  for (const ConfigStep& step : steps) step(config);
  return std::make_unique<opcua::Client>(endpoint, std::move(config));
}

base::Result<std::unique_ptr<opcua::Client>> getClient(const std::string& endpoint) {
  auto secured =
      opcua::securityOptionsGiven(securityPolicy, securityMode, certFile, keyFile, serverCertFile);
  if (!secured) return base::fail(secured.error());
  auto login = userLogin();
  if (!login) return base::fail(login.error());
  // A partial mix of options was already refused, so false here means no security options and only
  // the login step applies.
  if (!*secured) return buildClient(endpoint, {*login});

  base::logf("Configuring security: Policy=%s, Mode=%s", securityPolicy.c_str(),
             securityMode.c_str());
  auto key = opcua::loadPrivateKey(keyFile);
  if (!key) return base::fail(key.error());
  std::string policyUri = securityPolicyURI(securityPolicy);
  opcua::MessageSecurityMode mode = securityModeFromString(securityMode);
  // Lambdas can capture only locals, so the steps hold these copies rather than the options
  // themselves.
  std::string clientCertFile = certFile, serverFile = serverCertFile;
  opcua::crypto::Key privateKey = *key;

  std::vector<ConfigStep> steps = {
      [policyUri](opcua::ClientConfig& c) {
        c.SecurityPolicyUri = opcua::formatSecurityPolicyUri(policyUri);
      },
      [mode](opcua::ClientConfig& c) { c.Mode = mode; },
      [clientCertFile](opcua::ClientConfig& c) {
        auto cert = opcua::loadClientCertificate(clientCertFile);
        if (!cert) fatalError(cert.error());
        c.Certificate = std::move(cert->der);
        // An empty URI in the certificate leaves the default application URI in place.
        if (!cert->applicationUri.empty()) c.Description.ApplicationUri = cert->applicationUri;
      },
      [serverFile](opcua::ClientConfig& c) {
        auto der = loadCertificate(serverFile);
        if (!der) fatalError(der.error());
        c.ServerCertificate = *der;
      },
      [privateKey](opcua::ClientConfig& c) { c.PrivateKey = privateKey; },
      *login,
  };
  base::log("Security configured successfully");
  return buildClient(endpoint, steps);
}

}  // namespace gantrel
