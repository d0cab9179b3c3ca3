#!/usr/bin/env node
// Checks the test peer from the outside with node-opcua's client: connects with the given
// security policy and mode as an anonymous user, reads the Value of each node and prints one
// JSON line {"policy", "mode", "values": [{"node", "type", "arrayType", "value", "status"}]}.
// usage: node selftest.js ENDPOINT POLICY MODE PKI_DIR NODE...
"use strict";

const fs = require("node:fs");
const path = require("node:path");

// Same start-up shortcut as server.js: skip node-opcua's 4096-bit key check at load.
{
  const check = path.join(__dirname, "node_modules", "node-opcua-secure-channel", "dist", "source",
    "verify_pcks1.js");
  if (fs.existsSync(check)) {
    const Module = require("node:module");
    const m = new Module(check, module);
    m.filename = check;
    m.loaded = true;
    m.exports = { testRSAPKCS1V15_EncryptDecrypt: async () => {} };
    require.cache[check] = m;
  }
}

const opcua = require("node-opcua");

async function main() {
  const [endpoint, policy, mode, pki, ...nodes] = process.argv.slice(2);
  if (!pki || nodes.length === 0) {
    process.stderr.write("usage: node selftest.js ENDPOINT POLICY MODE PKI_DIR NODE...\n");
    process.exit(2);
  }
  const client = opcua.OPCUAClient.create({
    endpointMustExist: true,
    securityPolicy: opcua.SecurityPolicy[policy],
    securityMode: opcua.MessageSecurityMode[mode],
    clientCertificateManager: new opcua.OPCUACertificateManager({
      rootFolder: path.resolve(pki), automaticallyAcceptUnknownCertificate: true }),
    connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    requestedSessionTimeout: 10000,
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  const values = [];
  for (const node of nodes) {
    const dv = await session.read({ nodeId: node, attributeId: opcua.AttributeIds.Value });
    const v = dv.value;
    let value = v.value;
    if (value && typeof value === "object" && !Array.isArray(value) && value.length === undefined) {
      value = value.toString();
    } else if (value && value.length !== undefined && typeof value !== "string") {
      value = Array.from(value);
    }
    values.push({ node, type: opcua.DataType[v.dataType],
      arrayType: opcua.VariantArrayType[v.arrayType], value, dimensions: v.dimensions || null,
      status: dv.statusCode.name });
  }
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify({ policy, mode, values }) + "\n");
}

const guard = setTimeout(() => {
  process.stderr.write("selftest.js: timed out\n");
  process.exit(1);
}, 20000);
main().then(() => {
  clearTimeout(guard);
  process.exit(0);
}, (e) => {
  process.stderr.write(`selftest.js: ${e.message}\n`);
  process.exit(1);
});
