// gantrel: serves the values of OPC UA nodes as Prometheus gauges.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/heap.h"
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

// Serves the metrics handler's answer over HTTP, its body in the storage the server keeps for
// answers; 503 while the server has no room for another answer.
http::Response metricsResponse(prom::MetricsHandler& handler, const http::Request& request) {
  prom::Response r = request.busy
                         ? handler.refuse("Too many answers waiting to be sent, try again later.")
                         : handler.serve(request.header("Accept").value_or(""),
                                         request.header("Accept-Encoding").value_or(""),
                                         std::move(request.spareBody));
  http::Response out;
  out.status = r.status;
  out.setHeader("Content-Type", r.contentType);
  if (!r.contentEncoding.empty()) out.setHeader("Content-Encoding", r.contentEncoding);
  if (r.noSniff) out.setHeader("X-Content-Type-Options", "nosniff");
  out.body = std::move(r.body);
  return out;
}

// Leaving with a session open. Once the session exists, every fatal exit (right after its line)
// and SIGTERM or SIGINT close it before the process ends (CloseSession deleting its
// subscriptions, then CloseSecureChannel): a restart loop that leaves them behind soon fills the
// few sessions a PLC allows. The closing is bounded, so a server that does not answer cannot hold
// the exit up.
constexpr auto kCloseBound = std::chrono::seconds(2);
// Of that, what closing the session keeps when the subscription task is slow to finish.
constexpr auto kCloseShare = std::chrono::milliseconds(500);

struct ExitState {
  std::mutex mutex;
  std::stop_source* runContext = nullptr;
  opcua::Client* client = nullptr;               // once the session exists
  std::shared_future<void> subscriptionStopped;  // once the subscription task runs
};

ExitState& exitState() {
  static ExitState state;
  return state;
}

void closeClient(opcua::Client& client, std::chrono::steady_clock::time_point deadline) {
  auto left = std::max<base::Duration>(deadline - std::chrono::steady_clock::now(), {});
  (void)client.close(left);
}

// The fatal hook: after the fatal line, close; then status 1 as always.
void closeAfterFatal() {
  auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  opcua::Client* client;
  {
    std::lock_guard lock(exitState().mutex);
    client = exitState().client;
  }
  if (client) closeClient(*client, deadline);
}

// Ends the process by the signal's default action, so that its status stays that of the signal.
[[noreturn]] void reraise(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Reached only as process 1 (in a container), whose default actions the kernel ignores: the
  // status a shell would report for the signal.
  _exit(128 + sig);
}

void onSignal(int sig) {
  base::claimExit();
  auto deadline = std::chrono::steady_clock::now() + kCloseBound;
  ExitState& state = exitState();
  std::unique_lock lock(state.mutex);
  if (state.client) {
    // Cancelling the run context ends the receive loop through its cleanup (the "stats:" line,
    // DeleteSubscriptions) and the summary task.
    state.runContext->request_stop();
    if (state.subscriptionStopped.valid()) {
      state.subscriptionStopped.wait_until(deadline - kCloseShare);
    }
    closeClient(*state.client, deadline);
  }
  reraise(sig);
}

// SIGINT and SIGTERM are taken by one thread of their own (blocked in every other thread, so
// this runs before any thread starts). A signal that was ignored when gantrel started, as a
// shell does for background jobs, stays ignored.
void watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  if (sigisemptyset(&set)) return;
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onSignal(sig);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace gantrel;

  // Process initialisation: the options hold their defaults (src/options.cpp); then the heap's
  // setting, the start time and the built-in metrics.
  base::mapLargeBlocksAlone();
  startTime = std::chrono::steady_clock::now();
  watchSignals();
  http::raiseOpenFileLimit();  // room for many scrapers and idle connections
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
  {
    std::lock_guard lock(exitState().mutex);
    exitState().runContext = &runContext;
  }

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

  // 7. The metrics handler at "/metrics". Its own metrics are registered before the node gauges,
  // so that an entry that takes one of their names is refused with the entry named.
  auto metricsHandler = prom::MetricsHandler::create(prom::defaultRegistry());
  if (!metricsHandler) base::fatal(metricsHandler.error().text());
  http::Router router;
  router.handle("/metrics", [&h = **metricsHandler](const http::Request& request) {
    return metricsResponse(h, request);
  });

  // The whole configuration is checked before the server is contacted (steps 8 to 10): a server
  // has few sessions, and a restart loop on a bad configuration must not spend them.

  // 8. The gauges, their handlers and the map from node to handlers, once the whole node list
  // has been checked.
  HandlerMap handlerMap = createMetrics(std::move(nodeList.nodes));

  // 9. Build the OPC UA client: the certificate and key files are read and parsed, and the
  // channel settings checked as the secure channel will check them.
  auto client = getClient(endpoint);
  if (!client) base::fatalf("Error creating OPC UA client: %s", client.error().text().c_str());
  if (auto checked = (*client)->checkSecurity(); !checked) {
    base::fatalf("Error connecting to OPC UA client: %s", checked.error().text().c_str());
  }

  // 10. Bind the listening port and serve from now on, on a task of its own; each node gauge
  // shows no sample until its node's first value.
  std::string address = ":" + std::to_string(port);
  base::logf("Serving metrics on %s", address.c_str());
  auto server = http::Server::listen(address, router);
  if (!server) base::fatal(server.error().text());
  auto served = std::async(std::launch::async, [&s = **server] { return s.serve(); });

  // 11. and 12. Connect the client.
  base::logf("Connecting to OPCUA server at %s", endpoint.c_str());
  if (auto connected = (*client)->connect(runContext.get_token()); !connected) {
    base::fatalf("Error connecting to OPC UA client: %s", connected.error().text().c_str());
  }
  base::log("Connected successfully");

  // 13. From here on, a fatal log (once its line is written) or a signal closes the client. (The
  // sequence itself never returns: serving ends only in a fatal log, step 15.)
  {
    std::lock_guard lock(exitState().mutex);
    exitState().client = client->get();
  }
  base::setFatalHook(closeAfterFatal);

  // 14. The subscription task.
  std::promise<void> subscriptionStopped;
  {
    std::lock_guard lock(exitState().mutex);
    exitState().subscriptionStopped = subscriptionStopped.get_future().share();
  }
  std::jthread subscriptionTask([&, size = bufferSize] {
    setupMonitor(runContext.get_token(), **client, handlerMap, size);
    subscriptionStopped.set_value();
  });

  // 15. Serving ends only when it fails.
  auto result = served.get();
  base::fatal(result ? "http: server closed" : result.error().text());
}
