// gantrel: serves the values of OPC UA nodes as Prometheus gauges.
#include <chrono>
#include <stop_token>
#include <thread>

#include "lib/base/log.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/opcua/debug.h"
#include "lib/prom/handler.h"
#include "lib/prom/registry.h"
#include "src/client_settings.h"
#include "src/metrics.h"
#include "src/node_list.h"
#include "src/options.h"
#include "src/subscription.h"
#include "src/summary.h"

namespace {

// Serves the metrics handler's answer over HTTP.
http::Response metricsResponse(prom::MetricsHandler& handler, const http::Request& request) {
  prom::Response r = handler.serve(request.header("Accept").value_or(""),
                                   request.header("Accept-Encoding").value_or(""));
  http::Response out;
  out.status = r.status;
  out.setHeader("Content-Type", r.contentType);
  if (!r.contentEncoding.empty()) out.setHeader("Content-Encoding", r.contentEncoding);
  if (r.noSniff) out.setHeader("X-Content-Type-Options", "nosniff");
  out.body = std::move(r.body);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gantrel;

  // Process initialisation: the options hold their defaults (src/options.cpp); then the start
  // time and the built-in metrics.
  startTime = std::chrono::steady_clock::now();
  createBuiltinMetrics();

  // The start-up sequence.
  // 1.
  base::log("Starting up.");

  // 2. Parse the command line; -h/-help ends the process with status 0, an error with status 2.
  parseCommandLine(argc, argv);

  // 3. The OPC UA client's diagnostic switch.
  opcua::setDebug(debug);

  // 4. The run context.
  std::stop_source runContext;

  // 5. The event summary task.
  eventSummaryCounter = NewEventSummaryCounter(summaryInterval);
  eventSummaryCounter->Start(runContext.get_token());

  // 6. Read the node list.
  NodeListResult nodeList;
  if (!configB64.empty()) {
    base::log("Using base64-encoded config");
    nodeList = readConfigBase64(configB64);
  } else if (!nodeListFile.empty()) {
    base::logf("Reading config from %s", nodeListFile.c_str());
    nodeList = readConfigFile(nodeListFile);
  } else {
    base::fatal("Requires -config or -config-b64");
  }
  if (nodeList.error) base::fatalf("Error reading config JSON: %s", nodeList.error->text().c_str());

  // 7. Build the OPC UA client.
  auto client = getClient(endpoint);
  if (!client) base::fatalf("Error creating OPC UA client: %s", client.error().text().c_str());

  // 8. and 9. Connect the client.
  base::logf("Connecting to OPCUA server at %s", endpoint.c_str());
  if (auto connected = (*client)->connect(runContext.get_token()); !connected) {
    base::fatalf("Error connecting to OPC UA client: %s", connected.error().text().c_str());
  }
  base::log("Connected successfully");

  // 10. The client would be closed when the sequence returns, then the run context cancelled;
  // but the sequence ends only in a fatal log (step 15), which runs nothing after it.

  // 11. The gauges, their handlers and the map from node to handlers.
  HandlerMap handlerMap = createMetrics(std::move(nodeList.nodes));

  // 12. The subscription task.
  std::jthread subscriptionTask(
      [&, size = bufferSize] { setupMonitor(runContext.get_token(), **client, handlerMap, size); });

  // 13. The metrics handler at "/metrics".
  auto metricsHandler = prom::MetricsHandler::create(prom::defaultRegistry());
  if (!metricsHandler) base::fatal(metricsHandler.error().text());
  http::Router router;
  router.handle("/metrics", [&h = **metricsHandler](const http::Request& request) {
    return metricsResponse(h, request);
  });

  // 14. and 15. Serve until serving fails.
  std::string address = ":" + std::to_string(port);
  base::logf("Serving metrics on %s", address.c_str());
  auto served = http::listenAndServe(address, router);
  base::fatal(served ? "http: server closed" : served.error().text());
}
