// node-opcua without its check at load: it generates a 4096-bit RSA key only to print a warning
// about PKCS#1 v1.5 support, which costs seconds per start. skipKeyCheck(nodeModules) replaces
// the check of the node-opcua installed in that folder with a no-op; call it before the library
// is loaded.
"use strict";

const fs = require("node:fs");
const Module = require("node:module");
const path = require("node:path");

module.exports = function skipKeyCheck(nodeModules) {
  const check = path.join(nodeModules, "node-opcua-secure-channel", "dist", "source",
    "verify_pcks1.js");
  if (!fs.existsSync(check)) return;
  const m = new Module(check, module);
  m.filename = check;
  m.loaded = true;
  m.exports = { testRSAPKCS1V15_EncryptDecrypt: async () => {} };
  require.cache[check] = m;
};
