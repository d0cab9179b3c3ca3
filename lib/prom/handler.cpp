/*
 * Serves one metrics scrape from start to end. create() registers the handler's own counter and
 * gauge and builds the handler. serve() wraps respond() between in-flight gauge updates and counts
 * the resulting status. respond() gathers the registry, picks a format and encoding from the
 * headers, encodes, and gzips when asked. bodySizes_ is shared by concurrent scrapes and keeps the
 * latest body size per format, so the next body of that format can reserve its room at once.
 */
#include "lib/prom/handler.h"

#include "lib/prom/exposition.h"

namespace prom {

namespace {

// Used when gathering or gzip fails. The error text goes into a plain-text 500 body, and noSniff
// is set.
Response errorResponse(const base::Error& e) {
  Response r;
  r.status = 500;
  r.contentType = "text/plain; charset=utf-8";
  r.noSniff = true;
  r.body = "An error has occurred while serving metrics:\n\n" + e.text() + "\n";
  return r;
}

}  // namespace

base::Result<std::unique_ptr<MetricsHandler>> MetricsHandler::create(Registry& registry) {
  auto requests = registry.addCounterVec("promhttp_metric_handler_requests_total",
                                         "Total number of scrapes by HTTP status code.", "code");
  if (!requests) return base::fail(requests.error());
  // Creating each code's series here makes all three appear at 0 before any scrape has been
  // counted.
  for (const char* code : {"200", "500", "503"}) (*requests)->with(code);
  auto inFlight = registry.addGauge("promhttp_metric_handler_requests_in_flight",
                                    "Current number of scrapes being served.");
  if (!inFlight) return base::fail(inFlight.error());
  // Key{} is private, so this is the only place a handler can be built.
  return std::make_unique<MetricsHandler>(Key{}, registry, **requests, **inFlight);
}

Response MetricsHandler::refuse(std::string_view text) {
  Response r;
  r.status = 503;
  r.contentType = "text/plain; charset=utf-8";
  r.noSniff = true;
  r.body = std::string(text) + "\n";
  // A refused scrape never touches the in-flight gauge; it only counts under "503".
  requests_.with("503").inc();
  return r;
}

Response MetricsHandler::serve(std::string_view accept, std::string_view acceptEncoding,
                               std::string storage) {
  // The gauge is raised before gathering, so this scrape sees itself in it. The counter is raised
  // after, with the status actually returned, for example "500" when gathering fails.
  inFlight_.add(1);
  Response r = respond(accept, acceptEncoding, std::move(storage));
  inFlight_.add(-1);
  requests_.with(std::to_string(r.status)).inc();
  return r;
}

Response MetricsHandler::respond(std::string_view accept, std::string_view acceptEncoding,
                                 std::string storage) {
  Gathered gathered;
  if (auto ok = registry_.gather(gathered); !ok) return errorResponse(ok.error());
  Response r;
  // The caller's storage keeps its capacity but loses its old content before encoding appends to
  // it.
  r.body = std::move(storage);
  r.body.clear();
  Format format = negotiateFormat(accept);
  // This keeps bodySizes_ at one slot per Format value, so the index f stays in range.
  static_assert(static_cast<size_t>(Format::ProtoCompact) + 1 == kFormats);
  auto f = static_cast<size_t>(format);
  r.contentType = contentType(format);
  bool zip = acceptsGzip(acceptEncoding);
  std::string plain;
  // With gzip, encoding goes into a separate plain string and the compressed bytes go into r.body,
  // which holds the reused capacity.
  std::string& body = zip ? plain : r.body;
  // The text and delimited encoders size their output themselves; the protobuf text ones
  // append, which would grow a big body by doubling again and again. Room for values whose text
  // grows.
  if (format == Format::ProtoText || format == Format::ProtoCompact) {
    // Relaxed order is enough because the value is only a sizing hint; a race between scrapes only
    // changes the hint. For example, last = 64000 reserves 68000.
    size_t last = bodySizes_[f].load(std::memory_order_relaxed);
    body.reserve(last + last / 16);
  }
  encode(gathered, format, body);
  // Records the uncompressed size, the one the next reserve is for.
  bodySizes_[f].store(body.size(), std::memory_order_relaxed);
  if (!zip) return r;
  // If compression fails, the encoded body is dropped and a 500 response is sent instead.
  if (auto ok = gzip(plain, r.body); !ok) {
    return errorResponse(ok.error());
  }
  r.contentEncoding = "gzip";
  return r;
}

}  // namespace prom
