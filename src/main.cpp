// gantrel: serves the values of OPC UA nodes as Prometheus gauges.
#include "lib/base/log.h"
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
  if (gantrel::configB64.empty() && gantrel::nodeListFile.empty()) {
    base::fatal("Requires -config or -config-b64");
  }

  // 7. onwards: build and connect the client, build the metrics, subscribe, serve.

  return 0;
}
