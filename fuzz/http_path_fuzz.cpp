// Fuzzes path cleaning, routing and request parsing with invariants, not mere survival:
//   - a clean path is rooted, has no empty, "." or ".." elements, keeps the trailing slash and
//     cleans to itself;
//   - the router answers only 200, 301, 400 or 404 with fixed bodies and a true Content-Length,
//     and a 301's Location is header-safe and routes without a further redirect;
//   - a request parsed from raw bytes gets a response head with no line breaks but its own.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/router.h"
#include "lib/http/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkCleanPath(std::string_view in) {
  std::string out = http::cleanPath(in);
  check(!out.empty() && out[0] == '/');
  check(out.find("//") == std::string::npos);
  std::string padded = out + "/";
  check(padded.find("/./") == std::string::npos && padded.find("/../") == std::string::npos);
  if (out != "/") check((out.back() == '/') == (!in.empty() && in.back() == '/'));
  check(http::cleanPath(out) == out);
}

const http::Router& router() {
  static const http::Router* r = [] {
    auto* router = new http::Router;
    router->handle("/metrics", [](const http::Request&) {
      http::Response res;
      res.body = "metrics\n";
      return res;
    });
    return router;
  }();
  return *r;
}

void checkRoute(const std::string& method, const std::string& target) {
  http::Response res = router().serve(http::Request{method, target, {}, ""});
  std::string_view expected;
  switch (res.status) {
    case 200:
      expected = "metrics\n";
      break;
    case 301:
      expected = "";
      break;
    case 400:
      expected = "400 Bad Request";
      break;
    case 404:
      expected = "404 page not found\n";
      break;
    default:
      check(false);
  }
  check(res.header("Content-Length") == std::to_string(expected.size()));
  check(res.body == (method == "HEAD" ? "" : expected));
  if (res.status == 301) {
    auto location = res.header("Location");
    check(location && !location->empty() && (*location)[0] == '/');
    for (unsigned char c : *location) check(c > 0x20 && c < 0x7f);
    http::Response again = router().serve(http::Request{"GET", std::string(*location), {}, ""});
    check(again.status == 200 || again.status == 404);
  }
}

void checkParse(std::string_view bytes) {
  http::RequestParser parser;
  parser.header_limit(8192);
  parser.body_limit(65536);
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_done()) return;
  http::Response res = router().serve(parser.request());
  std::string head = http::responseHead(res, parser.version(), parser.keep_alive(), "");
  size_t end = head.find("\r\n\r\n");
  check(end != std::string::npos && end + 4 == head.size());
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r');
    if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  checkCleanPath(input);
  checkRoute("GET", input);
  checkRoute("HEAD", input);
  checkParse(input);
  return 0;
}
