#!/usr/bin/env node
// node-opcua's address-space crawler (node-opcua-client-crawler) walking a server below one node,
// for bench/browse.py to compare gantrel-browse with. It connects without security, crawls every
// node it can reach from ROOT over forward hierarchical references, and prints one line of
// JSON: the nodes and variables it saw, the seconds the crawl took (connecting left out) and its
// own request counters.
// usage: node bench/crawler/crawl.js ENDPOINT ROOT PKI_DIR   (PKI_DIR, created, holds the client's
// certificate)
"use strict";

const path = require("node:path");

require("../../tests/peer/skip_key_check")(path.join(__dirname, "node_modules"));

const opcua = require("node-opcua-client");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const { NodeCrawler } = require("node-opcua-client-crawler");

async function main() {
  const [endpoint, root, pki] = process.argv.slice(2);
  const client = opcua.OPCUAClient.create({
    clientCertificateManager: new OPCUACertificateManager({
      rootFolder: path.resolve(pki), automaticallyAcceptUnknownCertificate: true }),
    endpointMustExist: false,
    securityMode: opcua.MessageSecurityMode.None,
    securityPolicy: opcua.SecurityPolicy.None,
    connectionStrategy: { maxRetry: 0 },
  });
  await client.connect(endpoint);
  const session = await client.createSession();
  const crawler = new NodeCrawler(session);
  let nodes = 0;
  let variables = 0;
  crawler.on("browsed", (node) => {
    nodes++;
    if (node.nodeClass === opcua.NodeClass.Variable) variables++;
  });
  const start = process.hrtime.bigint();
  // Forward hierarchical references only, as gantrel-browse follows (the crawler's own follow()
  // takes every reference, type definitions included, or one reference type without subtypes).
  const hierarchical = new Set([35, 47, 46, 49, 48, 36]);  // Organizes, HasComponent,
  // HasProperty, HasOrderedComponent, HasNotifier, HasEventSource
  const onBrowse = (c, cacheNode, userData) => {
    for (const reference of cacheNode.references) {
      const type = reference.referenceTypeId;
      if (reference.isForward && type.namespace === 0 && hierarchical.has(type.value)) {
        c.followReference(cacheNode, reference, userData);
      }
    }
  };
  await crawler.crawl(root, { onBrowse });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  process.stdout.write(JSON.stringify({ nodes, variables, seconds,
    reads: crawler.readCounter, browses: crawler.browseCounter,
    browseNexts: crawler.browseNextCounter, transactions: crawler.transactionCounter }) + "\n");
  crawler.dispose();
  await session.close();
  await client.disconnect();
}

main().catch((e) => {
  process.stderr.write(`crawl.js: ${e.stack || e}\n`);
  process.exit(1);
});
