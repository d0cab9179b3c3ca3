// Fuzzes path cleaning, routing and request parsing with invariants, not mere survival:
//   - a clean path is rooted, has no empty, "." or ".." elements, keeps the trailing slash and
//     cleans to itself;
//   - the router answers only 200, 301, 400 or 404 with fixed bodies and a true Content-Length,
//     and a 301's Location is header-safe and routes without a further redirect;
//   - a request parsed from raw bytes gets a response head with no line breaks but its own;
//   - a request read as the server reads it, in pieces as they arrive (sized by the first input
//     byte), comes out as when read at once: the same request, or unfinished both ways, or
//     refused (400, 413, 431 or 505 with its text, 431 only once the head limit is reached) at once
//     and refused or unfinished in pieces.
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

constexpr size_t kHeadLimit = 8192;

enum class Outcome { unfinished, refused, done };

// Feeds `input` to the reader in pieces of `piece` bytes, keeping what a step did not take in
// front of the next piece, as the server's read buffer does.
Outcome readInPieces(http::RequestReader& reader, std::string_view input, size_t piece) {
  std::string buffer;
  for (size_t at = 0; at < input.size(); at += piece) {
    buffer.append(input.substr(at, piece));
    for (;;) {
      auto step = reader.feed(buffer);
      check(step.used <= buffer.size());
      buffer.erase(0, step.used);
      if (step.status != 0) {
        check(step.status == 400 || step.status == 413 || step.status == 431 || step.status == 505);
        check(step.text.starts_with(std::to_string(step.status) + " "));
        check(step.status != 431 || at + piece >= kHeadLimit);
        return Outcome::refused;
      }
      if (reader.done()) return Outcome::done;
      if (!step.wantsContinue) break;  // needs more
    }
  }
  return Outcome::unfinished;
}

void checkReader(std::string_view bytes) {
  if (bytes.empty()) return;
  size_t piece = 1 + static_cast<unsigned char>(bytes[0]) % 64;
  bytes.remove_prefix(1);
  http::RequestReader whole(kHeadLimit, 65536), pieces(kHeadLimit, 65536);
  Outcome a = readInPieces(whole, bytes, bytes.size() + 1);
  Outcome b = readInPieces(pieces, bytes, piece);
  // Once a head is unfinished after a piece, the parser looks at it again only when its end has
  // arrived; so a malformed head read in pieces may wait for more (for the time-out) instead.
  check(a == b || (a == Outcome::refused && b == Outcome::unfinished));
  if (a != Outcome::done) return;
  const http::Request& x = whole.request();
  const http::Request& y = pieces.request();
  check(x.method == y.method && x.target == y.target && x.body == y.body);
  check(x.headers.size() == y.headers.size());
  for (size_t i = 0; i < x.headers.size(); ++i) {
    check(x.headers[i].name == y.headers[i].name && x.headers[i].value == y.headers[i].value);
  }
  check(whole.version() == pieces.version());
  check(whole.keepAlive() == pieces.keepAlive());
  check(whole.storedBytes() >= x.method.size() + x.target.size() + x.body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  checkCleanPath(input);
  checkRoute("GET", input);
  checkRoute("HEAD", input);
  checkParse(input);
  checkReader(input);
  return 0;
}
