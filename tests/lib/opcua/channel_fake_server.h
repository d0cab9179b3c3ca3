// A tiny scripted UA TCP server for the connection tests: listens on a free loopback port,
// accepts one connection on its own thread and runs the test's script on it. Every read and
// the accept give up after a few seconds, so a test that goes wrong fails instead of hanging.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace opcua::testing {

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline uint32_t readLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
inline std::string uaString(const std::string& s) { return le32(uint32_t(s.size())) + s; }

// A frame: type, chunk type, size (or the given size when not 0) and body.
inline std::string frame(const std::string& type, char chunkType, const std::string& body,
                         uint32_t size = 0) {
  return type + chunkType + le32(size ? size : uint32_t(8 + body.size())) + body;
}

inline std::string ack(uint32_t version, uint32_t recv, uint32_t send, uint32_t maxMsg,
                       uint32_t maxChunks) {
  return frame("ACK", 'F',
               le32(version) + le32(recv) + le32(send) + le32(maxMsg) + le32(maxChunks));
}

class FakeConn {
 public:
  explicit FakeConn(int fd) : fd_(fd) {}
  // One whole chunk (header and body), or "" when the peer closed or nothing came in time.
  std::string readChunk() {
    std::string header = readN(8);
    if (header.size() < 8) return "";
    uint32_t size = readLe32(header, 4);
    if (size < 8 || size > (1u << 24)) return "";
    return header + readN(size - 8);
  }
  void write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }
  // Whether the client has sent something (or closed) within timeoutMs.
  bool readable(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) != 0;
  }
  // Ends what the server sends; the client reads end of stream after it.
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }
  // True when the client closed its side within the time-out.
  bool waitClosed() {
    char c;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  std::string readN(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      ssize_t r = ::recv(fd_, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += size_t(r);
    }
    out.resize(done);
    return out;
  }
  int fd_;
};

class FakeServer {
 public:
  using Script = std::function<void(FakeConn&)>;

  explicit FakeServer(Script script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) return;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      FakeConn conn(fd);
      script(conn);
      ::close(fd);
    });
  }
  ~FakeServer() {
    join();
    ::close(listenFd_);
  }
  // Waits for the script to finish; what it recorded may be read afterwards.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "opc.tcp://" + address(); }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace opcua::testing
