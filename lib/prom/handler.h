// The metrics endpoint's handler, free of any HTTP transport: it takes the request's Accept and
// Accept-Encoding header values and returns the whole response.
//
// Wiring it to an HTTP server:
//
//   auto handler = prom::MetricsHandler::create(prom::defaultRegistry());
//   if (!handler) ... // the handler's own metric names are taken
//   server.route("/metrics", [&h = **handler](const Request& req) {
//     prom::Response r = h.serve(req.header("Accept"), req.header("Accept-Encoding"));
//     // status, Content-Type, Content-Encoding (when not empty), the body;
//     // X-Content-Type-Options: nosniff when r.noSniff.
//   });
//
// An absent header is passed as an empty string. serve() may be called from many threads at
// once; there is no limit on concurrent scrapes.
//
// The handler registers two families of its own in the registry it serves:
// promhttp_metric_handler_requests_total{code="200"|"500"|"503"} (scrapes by HTTP status code,
// all three at 0 from the start) and promhttp_metric_handler_requests_in_flight (scrapes being
// served; a scrape sees itself in it, but not in the counter, which is raised after the response
// is made).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"

namespace prom {

struct Response {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "gzip" or empty
  bool noSniff = false;         // a plain-text error: send X-Content-Type-Options: nosniff
  std::string body;
};

class MetricsHandler {
 public:
  // Registers the handler's own families in registry, which must outlive the handler. Fails when
  // their names are already taken.
  static base::Result<std::unique_ptr<MetricsHandler>> create(Registry& registry);

  // Gathers the registry and encodes it in the format the Accept header asks for, gzipped when
  // Accept-Encoding asks for gzip. A gathering or encoding error gives status 500 with a plain-text
  // body "An error has occurred while serving metrics:\n\n<error>\n". The body is written in
  // `storage` (its content dropped, its capacity used): a caller that passes the body of an
  // earlier answer back does not allocate a big body for each scrape.
  Response serve(std::string_view accept, std::string_view acceptEncoding,
                 std::string storage = {});

  // Turns a scrape away without gathering, for a server that cannot take another answer now:
  // status 503 with the plain-text body `text` and a line feed, counted under "503".
  Response refuse(std::string_view text);

 private:
  struct Key {};  // only create() constructs a handler

 public:
  MetricsHandler(Key, Registry& registry, CounterVec& requests, Gauge& inFlight)
      : registry_(registry), requests_(requests), inFlight_(inFlight) {}

 private:
  Response respond(std::string_view accept, std::string_view acceptEncoding, std::string storage);

  static constexpr size_t kFormats = 4;  // the values of Format

  Registry& registry_;
  CounterVec& requests_;
  Gauge& inFlight_;
  // The size of the latest body of each format, to size the next one at once.
  std::array<std::atomic<size_t>, kFormats> bodySizes_{};
};

}  // namespace prom
