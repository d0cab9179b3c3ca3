// gantrel: serves the values of OPC UA nodes as Prometheus gauges.
#include "lib/base/log.h"
#include "src/node_list.h"
#include "src/options.h"

// Process initialisation: the options and their defaults are defined by src/options.cpp.

// The start-up sequence.
int main(int argc, char** argv) {
  // 1.
  base::log("Starting up.");

  // 2. Parse the command line; -h/-help ends the process with status 0, an error with status 2.
  gantrel::parseCommandLine(argc, argv);

  // 3. to 5.: the client's diagnostic switch, the run context, the event summary task.

  // 6. Read the node list.
  gantrel::NodeListResult nodeList;
  if (!gantrel::configB64.empty()) {
    base::log("Using base64-encoded config");
    nodeList = gantrel::readConfigBase64(gantrel::configB64);
  } else if (!gantrel::nodeListFile.empty()) {
    base::logf("Reading config from %s", gantrel::nodeListFile.c_str());
    nodeList = gantrel::readConfigFile(gantrel::nodeListFile);
  } else {
    base::fatal("Requires -config or -config-b64");
  }
  if (nodeList.error) base::fatalf("Error reading config JSON: %s", nodeList.error->text().c_str());
  // nodeList.nodes feeds createMetrics (step 11).

  // 7. onwards: build and connect the client, build the metrics, subscribe, serve.

  return 0;
}
