// The transport-free half of the HTTP server: a request and response model and the Router that
// turns one into the other. Nothing here touches a socket, so routing is a pure function that
// tests and fuzzers call directly; lib/http/server.h puts it on the network.
//
// Routing, for each request:
//   1. The path of the request target is percent-decoded and cleaned lexically (cleanPath). If
//      the clean path differs, the answer is 301 with Location set to the clean path and the
//      request's query, and an empty body.
//   2. A path registered with Router::handle exactly (no prefix match, the query ignored) goes to
//      its handler, whatever the method.
//   3. Any other path gets 404 with the body "404 page not found\n" as plain text.
// Plain-text answers carry Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff". No answer body ever contains request data.
//
// Adapting a handler (for example the metrics handler) takes a lambda:
//
//   http::Router router;
//   router.handle("/metrics", [&](const http::Request& req) {
//     http::Response res;
//     res.status = 200;
//     res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
//     if (auto accept = req.header("Accept")) { ... }
//     res.body = ...;
//     return res;
//   });
//
// Thread safety: register every route before serving; afterwards the Router is only read, and
// serve() may run on many threads at once. Handlers therefore run concurrently and must be
// thread-safe themselves.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// One parsed request, as the transport received it.
struct Request {
  std::string method;           // as sent, e.g. "GET"
  std::string target;           // the request target as sent, e.g. "/metrics?x=1"
  std::vector<Header> headers;  // in the order received; names as sent
  std::string body;             // bounded by the transport
  // Set by the server when the answers it is writing leave no room for another and all of them
  // make progress: a handler that makes big answers should answer 503 at once instead.
  bool busy = false;
  // Storage for the answer's body, left empty with its capacity by an earlier answer: a handler
  // that makes a big body may build it here and move it into Response::body, so that the
  // memory is not taken anew for each answer.
  mutable std::string spareBody{};

  // The value of the first header with this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// One response. The Router fills in Content-Length (the body's size) itself and strips the body
// of a HEAD answer; handlers set neither Content-Length, Transfer-Encoding nor Connection (the
// Router and the transport own those and drop a handler's). Header values must not contain CR or
// LF.
struct Response {
  int status = 200;
  std::vector<Header> headers;  // written in this order
  std::string body;

  // The value of the first header with this name (ASCII case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // Replaces every header with this name by one with the given value (appended at the end).
  void setHeader(std::string_view name, std::string_view value);
  // Removes every header with this name.
  void removeHeader(std::string_view name);
};

// A plain-text answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff" and the body.
Response plainText(int status, std::string body);

// Cleans a URL path lexically: "." and ".." elements resolved (".." at the root stays at the
// root), repeated "/" merged, a leading "/" added when missing, a trailing "/" kept. The empty
// path becomes "/". Examples: "//metrics" -> "/metrics", "/a/../metrics/" -> "/metrics/".
std::string cleanPath(std::string_view path);

using Handler = std::function<Response(const Request&)>;

class Router {
 public:
  // Routes requests whose path is exactly `path` (e.g. "/metrics") to the handler. A second
  // registration of the same path replaces the first.
  void handle(std::string path, Handler handler);

  // Answers one request as described at the top of this file. The result is complete: status,
  // headers with Content-Length, and the body (empty for HEAD). A target the router cannot read
  // (neither "/path", "scheme://authority/path" nor "*", or a bad percent escape) gets 400.
  Response serve(const Request& request) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace http
