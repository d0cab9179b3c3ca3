// HTTP/1.x on the wire, without a socket: a request parser that fills an http::Request, and the
// text of a response head. The server (lib/http/server.cpp) feeds the parser from a connection;
// tests and fuzzers feed it from memory.
//
// The parser is Beast's HTTP/1.x parser with our own storage: header fields go straight into
// Request::headers, so a single field may be as long as the whole header limit (Beast's own
// field container caps each field at 64 KiB). Limits are the caller's: header_limit() and
// body_limit() on the parser, before the first byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/beast.h"
#include "lib/http/router.h"

namespace http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // The request read so far: complete once is_done().
  Request& request() { return request_; }
  const Request& request() const { return request_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1; valid once is_header_done().
  unsigned version() const { return version_; }
  // Bytes the request read so far keeps: method, target, header fields, the body's storage.
  size_t storedBytes() const { return stored_ + request_.body.capacity(); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request request_;
  unsigned version_ = 11;
  size_t stored_ = 0;
};

// One request read as its bytes arrive, in pieces of any size: the parser with the caller's
// limits, the size of the head (request line included) and the checks of a whole head.
class RequestReader {
 public:
  RequestReader(size_t headLimit, uint64_t bodyLimit);

  struct Step {
    size_t used = 0;             // bytes of the input taken; the rest must be offered again
    int status = 0;              // not 0: the request is refused with this status and text
    std::string_view text;       //   (and the connection is to be closed)
    bool wantsContinue = false;  // the head is whole and asks for "100 Continue" first
  };

  // Feeds `input`: what is buffered, beginning with what earlier steps did not take. Returns
  // when it needs more, when the request is done or refused, or after a head that asks for
  // "100 Continue".
  Step feed(std::string_view input);

  bool done() const { return parser_.is_done(); }
  // Whether any of a request has been read.
  bool started() const { return parser_.got_some(); }
  // Bytes the request keeps so far (see RequestParser::storedBytes).
  size_t storedBytes() const { return parser_.storedBytes(); }

  // Once done(): the request, its version (10 or 11), and whether the connection stays open
  // after the answer by the version's rules.
  Request& request() { return parser_.request(); }
  const Request& request() const { return parser_.request(); }
  unsigned version() const { return parser_.version(); }
  bool keepAlive() const { return parser_.keep_alive(); }

 private:
  Step refuse(Step step, const boost::beast::error_code& ec, std::string_view input);
  bool bareLineFeed(std::string_view head);

  RequestParser parser_;
  size_t headLimit_;
  size_t headBytes_ = 0;  // of the head, taken so far
  size_t lfChecked_ = 0;  // of the head, looked at for bare line feeds
};

// The status line and headers of a response, ending in the blank line: the response's headers in
// order (a header whose name or value holds CR, LF or NUL is left out), then Connection as the
// version needs it ("close" for HTTP/1.1 when not keepAlive, "keep-alive" for HTTP/1.0 when
// keepAlive) and Date when `date` is not empty. A status outside 100..999 is sent as 500.
std::string responseHead(const Response& response, unsigned version, bool keepAlive,
                         std::string_view date);

// The current time as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string httpDate();

}  // namespace http
