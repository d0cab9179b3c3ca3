#!/usr/bin/env node
// Checks the test peer from the outside with node-opcua's client: connects with the given
// security policy and mode as an anonymous user, reads the Value of each node and prints one
// JSON line {"policy", "mode", "values": [{"node", "type", "arrayType", "value", "status"}]}.
// With --monitor it subscribes to the nodes instead, prints {"monitoring": true} once the items
// exist, then one line {"node", "type", "arrayType", "value", "status"} per data change, and
// {"lost": true} when the connection breaks; it ends then, when its standard input closes, or
// after 30 s.
// With --endpoints (and no node) it prints the server's endpoint list instead:
// {"endpoints": [{"url", "policy", "mode", "anonymous": [policy ids]}]}.
// usage: node selftest.js ENDPOINT POLICY MODE PKI_DIR [--monitor] NODE...
//        node selftest.js ENDPOINT None None PKI_DIR --endpoints
"use strict";

const path = require("node:path");

const opcua = require("./node_opcua");

function describe(node, dv) {
  const v = dv.value;
  let value = v.value;
  if (value && typeof value === "object" && !Array.isArray(value) && value.length === undefined) {
    value = value.toString();
  } else if (value && value.length !== undefined && typeof value !== "string") {
    value = Array.from(value);
  }
  return { node, type: opcua.DataType[v.dataType], arrayType: opcua.VariantArrayType[v.arrayType],
    value, dimensions: v.dimensions || null, status: dv.statusCode.name };
}

async function watch(client, session, nodes) {
  const print = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
  const sub = await session.createSubscription2({ requestedPublishingInterval: 100,
    requestedMaxKeepAliveCount: 10, requestedLifetimeCount: 100, publishingEnabled: true });
  const group = await sub.monitorItems(
    nodes.map((n) => ({ nodeId: n, attributeId: opcua.AttributeIds.Value })),
    { samplingInterval: 0, queueSize: 10, discardOldest: true },
    opcua.TimestampsToReturn.Both);
  group.on("changed", (item, dv) => print(describe(item.itemToMonitor.nodeId.toString(), dv)));
  print({ monitoring: true });
  await new Promise((resolve) => {
    client.on("connection_lost", () => {
      print({ lost: true });
      resolve();
    });
    process.stdin.on("end", resolve);
    process.stdin.resume();
  });
}

async function main() {
  const [endpoint, policy, mode, pki, ...rest] = process.argv.slice(2);
  const monitor = rest[0] === "--monitor";
  const endpoints = rest[0] === "--endpoints";
  const nodes = monitor || endpoints ? rest.slice(1) : rest;
  if (!pki || (nodes.length === 0 && !endpoints)) {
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
  if (endpoints) {
    const list = await client.getEndpoints();
    await client.disconnect();
    process.stdout.write(JSON.stringify({ endpoints: list.map((e) => ({
      url: e.endpointUrl, policy: e.securityPolicyUri.split("#")[1],
      mode: opcua.MessageSecurityMode[e.securityMode],
      anonymous: (e.userIdentityTokens || []).filter(
        (t) => t.tokenType === opcua.UserTokenType.Anonymous).map((t) => t.policyId),
    })) }) + "\n");
    return;
  }
  const session = await client.createSession();
  if (monitor) {
    await watch(client, session, nodes);
    return;
  }
  const values = [];
  for (const node of nodes) {
    const dv = await session.read({ nodeId: node, attributeId: opcua.AttributeIds.Value });
    values.push(describe(node, dv));
  }
  await session.close();
  await client.disconnect();
  process.stdout.write(JSON.stringify({ policy, mode, values }) + "\n");
}

const guard = setTimeout(() => {
  process.stderr.write("selftest.js: timed out\n");
  process.exit(1);
}, 30000);
main().then(() => {
  clearTimeout(guard);
  process.exit(0);
}, (e) => {
  process.stderr.write(`selftest.js: ${e.message}\n`);
  process.exit(1);
});
