// node-opcua without its check at load: it generates a 4096-bit RSA key only to print a warning
// about PKCS#1 v1.5 support, which costs seconds per start. The check is replaced with a no-op
// before the library is loaded. Require this file instead of "node-opcua".
"use strict";

const fs = require("node:fs");
const Module = require("node:module");
const path = require("node:path");

const check = path.join(__dirname, "node_modules", "node-opcua-secure-channel", "dist", "source",
  "verify_pcks1.js");
if (fs.existsSync(check)) {
  const m = new Module(check, module);
  m.filename = check;
  m.loaded = true;
  m.exports = { testRSAPKCS1V15_EncryptDecrypt: async () => {} };
  require.cache[check] = m;
}

module.exports = require("node-opcua");
