// opc.tcp endpoints and the TCP connection under the UA TCP transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace opcua {

// "opc.tcp://host:port/path" -> "host:port"; a host without ":" gets port 4840. Fails with
// "opcua: invalid endpoint <text>".
base::Result<std::string> endpointAddress(std::string_view endpoint);

// Something the chunk reader can read whole byte runs from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills all of `out` or fails (end of stream is an error with text "EOF").
  virtual base::Result<void> readFull(std::span<uint8_t> out) = 0;
};

// A connected TCP socket. Reads and writes may run on different threads; shutdown() may be
// called from any thread and makes a blocked read or write return.
class TcpConn : public ByteSource {
 public:
  // Resolves "host:port" (fails with "opcua: could not resolve address <address>") and
  // connects within `timeout`.
  static base::Result<std::unique_ptr<TcpConn>> dial(const std::string& address,
                                                     base::Duration timeout);
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<void> readFull(std::span<uint8_t> out) override;
  base::Result<void> writeAll(std::string_view data);
  // Bounds each later read; zero removes the bound.
  void setReadTimeout(base::Duration timeout);
  // Ends reading (a blocked read returns); writing still works.
  void shutdownRead();
  void shutdown();

 private:
  int fd_;
};

}  // namespace opcua
