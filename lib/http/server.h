// The HTTP/1.x server: plain HTTP/1.0 and HTTP/1.1 over TCP on Boost.Beast and Asio, answering
// every request through a Router (lib/http/router.h).
//
// What it does on the wire:
//   - Persistent connections by each version's rules (1.1 keeps the connection unless
//     "Connection: close"; 1.0 closes unless "Connection: keep-alive"); one request at a time per
//     connection: a pipelined request is read once the answer before it is written. Responses
//     carry the request's version and a Date header.
//   - The request line and headers may take up to kHeaderLimit bytes; more is answered with 431
//     and the connection closed. A request body may take up to kBodyLimit bytes; more gets 413
//     and a close. "Expect: 100-continue" gets its interim response before the body is read.
//     Bytes that are not HTTP/1.x get 400 (505 for a well-formed other version) and a close.
//   - A request (head and body) must arrive whole within ServerOptions::requestTimeout from its
//     first byte, or, on a kept-alive connection, from the end of the previous response;
//     otherwise the connection is closed without an answer. A connection that has sent nothing
//     yet has no time-out, and handling a request has none either.
//   - Writing an answer must make progress: a connection whose answer has not moved for
//     ServerOptions::writeTimeout is closed.
//   - Unfinished requests of all connections together may hold ServerOptions::unfinishedBudget
//     bytes of memory (read buffers and what was parsed). Past it, the connections with the
//     oldest unfinished requests are closed until the rest fit. A whole request that waits for
//     room for its answer still counts as unfinished until it is handed to its handler.
//   - Answers being written, of all connections together, may hold ServerOptions::unsentBudget
//     bytes, or two of the largest answer with status 200 so far where that is more
//     (lib/http/answer_list.h). A whole request is handed to its handler once its answer,
//     expected as big as that largest answer, fits beside them, or when no other answer is being
//     written or made. To make room, the connections whose answers have not
//     moved for longest, each for kStallTime at least, are closed. Requests wait for room in the
//     order they came, as long as an answer in the way may still turn out stalled (one being
//     made, or one that has not moved since its first kStallTime); when every answer in the way
//     has moved since then and within kStallTime, the waiting requests are handed to their
//     handlers marked Request::busy, so that the handler answers 503 at once instead of making a
//     big answer.
//   - The body of a written answer is kept, emptied, for a later answer (one body, the largest
//     of at most 32 MiB) and handed to a handler as Request::spareBody, so that a big answer is
//     not allocated anew.
//   - An idle connection costs one socket and about 2 KB, no thread. When the server closes a
//     connection after an answer it shuts down its sending side and discards what the peer
//     still sends for at most kLingerTime, so the peer reads the last answer instead of a reset.
//   - A temporary accept failure (out of descriptors or memory, an aborted connection, ...) is
//     logged as "http: Accept error: <error>; retrying in <delay>" and accepting resumes after
//     5ms, doubled at each further failure up to 1s, back to 5ms after a success. Out of
//     descriptors, it first closes up to 16 of the connections waiting for a request, the
//     longest idle first, then those with the oldest unfinished requests. Any other accept
//     failure ends serving with that error.
//
// Threads: serve() runs the event loop on the calling thread and on threads-1 helper threads,
// so handlers run concurrently (up to `threads` at a time). Each connection is handled on its
// own strand. The default of four serves a target scraped by one or two Prometheus servers
// with room to spare, whatever the machine's core count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/http/router.h"

namespace http {

inline constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
inline constexpr uint64_t kBodyLimit = 1u << 20;
inline constexpr base::Duration kLingerTime = std::chrono::milliseconds(500);
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr size_t kUnfinishedBudget = size_t{64} << 20;
inline constexpr base::Duration kWriteTimeout = std::chrono::seconds(30);
// An answer that has not moved for this long may be dropped to make room for another.
inline constexpr base::Duration kStallTime = std::chrono::seconds(1);
// Room for a few scrapes of 100 000 gauges at once (some 7 MB each as text or protobuf); above
// some 200 000 gauges the room for two answers decides.
inline constexpr size_t kUnsentBudget = size_t{32} << 20;

struct ServerOptions {
  int threads = 4;  // event-loop threads, the caller's included; at least 1
  base::Duration requestTimeout = kRequestTimeout;
  base::Duration writeTimeout = kWriteTimeout;
  size_t unfinishedBudget = kUnfinishedBudget;
  size_t unsentBudget = kUnsentBudget;
};

class Server {
 public:
  // Opens the listening socket. `address` is "host:port" with the port in decimal (0 picks a
  // free one). An empty host means every local interface, IPv4 and IPv6 (one dual-stack socket,
  // or IPv4 alone where the system has no IPv6); otherwise the host is an IPv4 literal or a
  // bracketed IPv6 literal ("127.0.0.1:0", "[::1]:9686"); no names are resolved. Errors read
  // "listen tcp <address>: bind: Address already in use", "listen tcp :70000: invalid port".
  // The Router must outlive the Server and must not change while it serves.
  static base::Result<std::unique_ptr<Server>> listen(std::string_view address,
                                                      const Router& router,
                                                      ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listening socket is bound to (the chosen one after port 0).
  uint16_t port() const;

  // Accepts and serves connections until stop() or an accept failure that is not temporary.
  // Returns that failure ("accept tcp [::]:9686: <error>"), or success after stop(). Call once.
  base::Result<void> serve();

  // Ends serve() from any thread: it stops accepting, drops every connection and returns.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Raises the process's soft limit on open files to its hard limit, so that the server can hold as
// many connections as the system allows the process (systemd's default soft limit is 1024).
// Returns the soft limit in force afterwards; it stays as it was if it cannot be raised.
uint64_t raiseOpenFileLimit();

}  // namespace http
