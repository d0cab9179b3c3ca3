#!/usr/bin/env node
// A plain node-opcua client (from the test peer's node_modules) that subscribes to N nodes with
// gantrel's parameters (publishing interval 1 s, sampling interval 0, queue size 10, discard
// oldest, timestamps Both) and counts every data change it is handed. bench/ceiling.py runs it
// against the firehose next to gantrel.
// usage: node bench/firehose_client.js ENDPOINT N PKI_DIR
// PKI_DIR (created) holds the client's certificate. Prints "monitoring" once the items exist
// (node-opcua may print lines of its own before); then each line "count" on standard input is answered
// with "count C" (data changes so far). End of input ends it.
"use strict";

const path = require("node:path");
const readline = require("node:readline");

const opcua = require(path.join(__dirname, "..", "tests", "peer", "node_opcua.js"));

async function main() {
  const [endpoint, n, pki] = process.argv.slice(2);
  const client = opcua.OPCUAClient.create({
    clientCertificateManager: new opcua.OPCUACertificateManager({
      rootFolder: path.resolve(pki), automaticallyAcceptUnknownCertificate: true }),
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
    requestedSessionTimeout: 3600000,  // longer than keep-alive count times interval
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  const sub = await session.createSubscription2({ requestedPublishingInterval: 1000,
    requestedLifetimeCount: 10000, requestedMaxKeepAliveCount: 3000,
    maxNotificationsPerPublish: 10000, publishingEnabled: true, priority: 0 });
  const nodes = [];
  for (let i = 0; i < Number(n); i++) {
    nodes.push({ nodeId: `ns=1;s=F.${i}`, attributeId: opcua.AttributeIds.Value });
  }
  let count = 0;
  const group = await sub.monitorItems(nodes,
    { samplingInterval: 0, queueSize: 10, discardOldest: true }, opcua.TimestampsToReturn.Both);
  group.on("changed", () => { count++; });
  process.stdout.write("monitoring\n");
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", () => process.stdout.write(`count ${count}\n`));
  rl.on("close", () => process.exit(0));
}

main().catch((e) => {
  process.stderr.write(`firehose_client.js: ${e.stack || e}\n`);
  process.exit(1);
});
