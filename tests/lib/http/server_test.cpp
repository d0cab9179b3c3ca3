// The server on real loopback sockets: connection handling, limits, errors and accepting.
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace http {
namespace {

// A blocking loopback client; every read and write gives up after a few seconds.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (port != 0) connectTo(port);
  }
  ~Client() { ::close(fd_); }

  void connectTo(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // Reads one response; nullopt when the connection ends or stalls first. A response to HEAD
  // has no body whatever its Content-Length says.
  std::optional<Answer> read(bool head = false) {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a;
    std::string header = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    if (header.compare(0, 9, "HTTP/1.1 ") != 0 && header.compare(0, 9, "HTTP/1.0 ") != 0) {
      return std::nullopt;
    }
    a.status = std::atoi(header.c_str() + 9);
    for (size_t pos = header.find("\r\n") + 2; pos < header.size();) {
      size_t eol = header.find("\r\n", pos);
      std::string line = header.substr(pos, eol - pos);
      pos = eol + 2;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    size_t length = head || a.status == 100 ? 0 : std::stoul(a.headers["content-length"]);
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return a;
  }

  // True when the server closes the connection (with nothing more to read) in time.
  bool closedByPeer() {
    while (fill()) {
    }
    return eof_ && pending_.empty();
  }

  // Whether the server has closed the connection, without waiting: a connection the server has
  // not accepted yet counts as open.
  bool closedByServerNow() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_state != TCP_ESTABLISHED;
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset closes too: the server closed with input of ours still unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

const char* kGet = "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.handle("/metrics", [](const Request& req) {
      Response res;
      res.setHeader("Content-Type", "text/plain");
      res.body = "served " + req.method + " with " + std::to_string(req.body.size()) + " bytes\n";
      return res;
    });
    auto server = Server::listen("127.0.0.1:0", router_, options_);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    server_ = std::move(*server);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    serving_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(serving_.get().has_value());
  }

  // A fresh connection still gets a normal answer.
  void expectStillServing() {
    Client c(port_);
    ASSERT_TRUE(c.send(kGet));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }

  ServerOptions options_;
  Router router_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<base::Result<void>> serving_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Client c(port_);
  ASSERT_TRUE(c.send(kGet));
  auto first = c.read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "served GET with 0 bytes\n");
  EXPECT_FALSE(first->headers["date"].empty());

  // A HEAD answer must carry no body, or the next answer would be read out of it.
  ASSERT_TRUE(c.send("HEAD /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], "25");

  // Pipelined: two requests in one write, two answers in order.
  ASSERT_TRUE(
      c.send("POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
             "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto post = c.read();
  auto missing = c.read();
  ASSERT_TRUE(post.has_value());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(post->body, "served POST with 3 bytes\n");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  EXPECT_EQ(missing->headers["x-content-type-options"], "nosniff");
}

TEST_F(ServerTest, FollowsEachVersionsPersistenceRule) {
  struct Case {
    const char* request;
    bool closes;
    const char* connection;  // the answer's Connection header, "" when absent
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.0\r\n\r\n", true, ""},
      {"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", false, ""},
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    ASSERT_TRUE(client.send(c.request));
    auto a = client.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers["connection"], c.connection);
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      ASSERT_TRUE(client.send(c.request));
      auto again = client.read();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST_F(ServerTest, HeaderLimitIsOneMebibytePlusFourKibibytes) {
  struct Case {
    size_t headerBytes;
    int status;
  };
  // One field takes nearly all of it: no per-field cap below the header limit.
  const Case cases[] = {{kHeaderLimit, 200}, {kHeaderLimit + 1, 431}, {3 << 20, 431}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerBytes);
    std::string request = "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: ";
    request.append(c.headerBytes - request.size() - 4, 'a');
    request += "\r\n\r\n";
    ASSERT_EQ(request.size(), c.headerBytes);
    Client client(port_);
    // A refused request may stop being read before it is all sent; the answer still arrives.
    client.send(request);
    auto a = client.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(a->body, "431 Request Header Fields Too Large");
      EXPECT_EQ(a->headers["connection"], "close");
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  expectStillServing();
}

TEST_F(ServerTest, RejectsMalformedRequestsAndGoesOn) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400},  // a TLS hello
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /metrics HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"GET /metrics HTTP/1.1\nHost: t\n\n", 400},  // a bare LF is no line end
      {"GET /metrics HTTP/2.0\nHost: t\n\n", 400},
      {"GET /metrics FTP/1.1\r\nHost: t\r\n\r\n", 400},
      // A folded field longer than the parser joins, well within the head limit.
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n b\r\n\r\n",
       400},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Client client(port_);
    client.send(c.request);
    auto a = client.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(client.closedByPeer());
  }
  expectStillServing();
}

TEST_F(ServerTest, PeerClosingMidRequestIsANormalClose) {
  {
    Client client(port_);
    ASSERT_TRUE(client.send("GET /metr"));
  }
  {
    Client client(port_);  // connects and leaves without a byte
  }
  expectStillServing();
}

TEST_F(ServerTest, AnswersExpectContinueBeforeReadingTheBody) {
  Client c(port_);
  ASSERT_TRUE(c.send(
      "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto a = c.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "served POST with 5 bytes\n");
}

TEST_F(ServerTest, SecondListenOnTheSamePortFails) {
  std::string address = "127.0.0.1:" + std::to_string(port_);
  auto again = Server::listen(address, router_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "listen tcp " + address + ": bind: Address already in use");

  // Every interface, IPv4 and IPv6, includes the port already taken on the loopback.
  std::string everywhere = ":" + std::to_string(port_);
  auto wide = Server::listen(everywhere, router_);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().text(), "listen tcp " + everywhere + ": bind: Address already in use");
}

// Finds the listening socket on the port among this process's descriptors.
int listeningSocket(uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int accepting = 0;
    socklen_t optlen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) != 0 || !accepting) {
      continue;
    }
    if (ss.ss_family == AF_INET && ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(ServerFailureTest, AcceptFailureThatIsNotTemporaryEndsServing) {
  Router router;
  auto server = Server::listen("127.0.0.1:0", router);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  auto serving = std::async(std::launch::async, [&] { return (*server)->serve(); });
  int fd = listeningSocket((*server)->port());
  ASSERT_GE(fd, 0);
  // A listening socket shut down under the acceptor fails every further accept.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = serving.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "accept tcp 127.0.0.1:0: Invalid argument");
}

TEST(ServerAddressTest, RefusesAddressesItCannotUse) {
  struct Case {
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {":70000", "listen tcp :70000: invalid port"},
      {":-1", "listen tcp :-1: invalid port"},
      {":", "listen tcp :: invalid port"},
      {":9x", "listen tcp :9x: invalid port"},
      {"9686", "listen tcp 9686: missing port in address"},
      {"localhost:0", "listen tcp localhost:0: invalid IP address"},
      {"::1:0", "listen tcp ::1:0: invalid IP address"},
      {"[127.0.0.1]:0", "listen tcp [127.0.0.1]:0: invalid IP address"},
  };
  Router router;
  for (const auto& c : cases) {
    auto server = Server::listen(c.address, router);
    ASSERT_FALSE(server.has_value()) << c.address;
    EXPECT_EQ(server.error().text(), c.error);
  }
}

TEST(ServerAddressTest, ListensOnIpv6Loopback) {
  Router router;
  auto server = Server::listen("[::1]:0", router);
  if (!server) GTEST_SKIP() << "no IPv6 loopback here: " << server.error().text();
  auto serving = std::async(std::launch::async, [&] { return (*server)->serve(); });
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons((*server)->port());
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char buf[64] = {};
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.0 404");
  ::close(fd);
  (*server)->stop();
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The server's side of a client's connection in this process: how many bytes the server has not
// read yet, or -1 once it has closed the connection.
int unreadByServer(const Client& client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd == client.fd() || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        peer.sin_family != AF_INET || peer.sin_port != mine.sin_port) {
      continue;
    }
    int unread = 0;
    ::ioctl(fd, FIONREAD, &unread);
    return unread;
  }
  return -1;
}

// Waits until the server has read everything the client sent, or closed the connection.
void waitUntilRead(const Client& client) {
  for (int i = 0; i < 500; ++i) {
    int unsent = 0;
    ::ioctl(client.fd(), SIOCOUTQ, &unsent);
    if (unreadByServer(client) <= 0 && unsent == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class RequestTimeoutTest : public ServerTest {
 protected:
  static constexpr auto kTimeout = std::chrono::milliseconds(300);
  RequestTimeoutTest() { options_.requestTimeout = kTimeout; }
};

TEST_F(RequestTimeoutTest, ClosesConnectionsWhoseRequestDoesNotArriveWholeInTime) {
  struct Case {
    const char* name;
    std::string first;  // sent at once
    bool answered;      // the first bytes make a whole request, answered before the wait
  };
  const Case cases[] = {
      {"a head dribbled byte by byte", "GET /metrics HTTP/1.1\r\nHost: t\r\n", false},
      {"a body that stops short",
       "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nab", false},
      {"a kept-alive connection silent after an answer", kGet, true},
      {"a next request begun after an answer", std::string(kGet) + "GET /met", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    // The deadline starts later: at the first byte the server reads, or after its answer.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(c.first));
    if (c.answered) {
      auto a = client.read();
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->status, 200);
    }
    // Keep sending a byte now and then: activity does not extend the deadline, so the server
    // closes the connection while bytes still arrive. The bound only keeps a server that never
    // closes from holding the test up.
    auto giveUp = start + std::chrono::seconds(30);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < giveUp) {
      client.send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      closed = client.closedByServerNow();
    }
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
  }
  expectStillServing();
}

TEST_F(RequestTimeoutTest, SilentNewConnectionsHandlingAndWritingHaveNoRequestTimeout) {
  const std::string big(8 << 20, 'b');  // more than the socket buffers take
  router_.handle("/slow", [&big](const Request&) {
    std::this_thread::sleep_for(2 * kTimeout);
    Response res;
    res.body = big;
    return res;
  });
  Client client(port_);
  std::this_thread::sleep_for(2 * kTimeout);  // connected, nothing sent yet
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(4 * kTimeout);  // the answer waits to be read
  auto a = client.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body.size(), big.size());
}

// Answers that nobody reads. Their connections get a small receive buffer, so that an answer of
// kBig bytes stays in the server however much the kernel buffers on its side.
class UnsentAnswersTest : public ServerTest {
 protected:
  static constexpr size_t kBig = 16 << 20;

  void SetUp() override {
    router_.handle("/big", [this](const Request& req) {
      ++made_;
      Response res;
      if (req.busy) {
        res.status = 503;
      } else {
        res.body.assign(kBig, 'b');
      }
      return res;
    });
    ServerTest::SetUp();
  }

  // A connection that sends `requests` requests for a big answer at once and reads nothing yet.
  std::unique_ptr<Client> stalled(int requests = 1) {
    auto c = std::make_unique<Client>(0);
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->connectTo(port_);
    std::string request;
    for (int i = 0; i < requests; ++i) request += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_TRUE(c->send(request));
    // Accepted and read: the answer is made next.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (unreadByServer(*c) != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return c;
  }

  // The status of a big answer on a fresh connection, read whole; 0 when none came.
  int probe() {
    Client c(port_);
    if (!c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n")) return 0;
    auto a = c.read();
    return a ? a->status : 0;
  }

  // Probes until the status is `want`, for up to 30 s.
  bool probeUntil(int want) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (probe() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits up to 30 s for the server to close the client's connection.
  static bool closedByServer(const Client& c) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (unreadByServer(c) >= 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return unreadByServer(c) < 0;
  }

  std::atomic<int> made_{0};  // answers the handler made
};

TEST_F(UnsentAnswersTest, APipelinedRequestIsReadOnceTheAnswerBeforeIsWritten) {
  auto c = stalled(3);
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (made_ == 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(made_, 1);  // not three big answers at once for one connection
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto a = c->read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body.size(), kBig);
  }
  EXPECT_EQ(made_, 3);
}

class UnsentBudgetTest : public UnsentAnswersTest {
 protected:
  UnsentBudgetTest() { options_.unsentBudget = 2 * kBig + 4096; }  // room for two big answers
};

TEST_F(UnsentBudgetTest, AReadingClientIsServedBesideClientsThatNeverRead) {
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(stalled());
  // Each answer read takes the room of the answers that have been still longest, once they have
  // been still for a second; the reading client waits for that, it is not turned away.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(probe(), 200);
  }
  // The oldest went first; the newest, whose room was not needed, is still there.
  EXPECT_TRUE(closedByServer(*silent.front()));
  EXPECT_FALSE(silent.back()->closedByServerNow());
}

class WriteTimeoutTest : public UnsentAnswersTest {
 protected:
  static constexpr auto kTimeout = std::chrono::milliseconds(1000);
  WriteTimeoutTest() {
    options_.writeTimeout = kTimeout;
    options_.unsentBudget = kBig;
  }

  // Reads a big answer with a pause after each MiB, for longer than the write time-out in all;
  // calls early(), if given, once 4 MiB are in.
  void readSlowly(Client& c, std::chrono::milliseconds pause,
                  const std::function<void()>& early = nullptr) {
    std::string got;
    size_t whole = std::string::npos;  // known once the head is in
    auto start = std::chrono::steady_clock::now();
    char buf[1 << 16];
    while (got.size() < whole) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "closed after " << got.size() << " bytes";
      got.append(buf, static_cast<size_t>(n));
      if (size_t end = got.find("\r\n\r\n"); whole == std::string::npos && end != whole) {
        whole = end + 4 + kBig;
      }
      if (got.size() % (1 << 20) < static_cast<size_t>(n)) {
        std::this_thread::sleep_for(pause);
        if (early && got.size() >> 20 == 4) early();
      }
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, kTimeout);
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(got.size(), whole);
  }
};

TEST_F(WriteTimeoutTest, ClosesAConnectionWhoseAnswerDoesNotMove) {
  auto start = std::chrono::steady_clock::now();
  auto c = stalled();
  EXPECT_TRUE(closedByServer(*c));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
  // Its answer no longer holds the budget.
  EXPECT_TRUE(probeUntil(200));
}

TEST_F(WriteTimeoutTest, AnAnswerReadSlowlyButSteadilyIsWrittenWhole) {
  Client c(port_);
  ASSERT_TRUE(c.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  readSlowly(c, kTimeout / 10);
}

TEST_F(WriteTimeoutTest, ARequestIsBusyWhileEveryAnswerInTheWayMakesProgress) {
  // Small receive buffers and long pauses keep two answers in the server for seconds: the room
  // for two of the largest answer, more than the budget.
  Client first(0), second(0);
  for (Client* c : {&first, &second}) {
    int small = 65536;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->connectTo(port_);
    ASSERT_TRUE(c->send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  // Read steadily, the answers leave no room and are never dropped for another.
  auto reading = std::async(std::launch::async, [&] { readSlowly(second, kTimeout / 5); });
  std::future<int> meanwhile;
  readSlowly(first, kTimeout / 5,
             [&] { meanwhile = std::async(std::launch::async, [this] { return probe(); }); });
  reading.get();
  ASSERT_TRUE(meanwhile.valid());
  EXPECT_EQ(meanwhile.get(), 503);
  // Handlers that ignore the mark are still called.
  expectStillServing();
}

// The body of a written answer is kept for the next one, unless it is larger than 32 MiB.
class SpareBodyTest : public ServerTest {
 protected:
  void SetUp() override {
    // "/body?N": an answer of N bytes, made in the spare body.
    router_.handle("/body", [this](const Request& req) {
      spares_.push_back(req.spareBody.capacity());
      Response res;
      res.body = std::move(req.spareBody);
      res.body.assign(std::stoul(req.target.substr(req.target.find('?') + 1)), 'x');
      return res;
    });
    ServerTest::SetUp();
  }
  std::vector<size_t> spares_;  // the capacity of the spare body each answer was made in
};

TEST_F(SpareBodyTest, KeepsTheBodyOfTheLastAnswerUpTo32MiB) {
  Client c(port_);
  const size_t sizes[] = {1 << 20, 40 << 20, 2 << 20, 100};
  for (size_t n : sizes) {
    ASSERT_TRUE(c.send("GET /body?" + std::to_string(n) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto a = c.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->body.size(), n);
  }
  ASSERT_EQ(spares_.size(), 4u);
  EXPECT_LT(spares_[0], 1000u);     // none yet
  EXPECT_GE(spares_[1], 1u << 20);  // the first answer's
  EXPECT_LT(spares_[2], 1000u);     // 40 MiB are not kept
  EXPECT_GE(spares_[3], 2u << 20);  // the third answer's
  EXPECT_LT(spares_[3], 32u << 20);
}

class UnfinishedBudgetTest : public ServerTest {
 protected:
  // A request head past 64 KiB takes a read buffer of about 1 MiB; three of them fit.
  UnfinishedBudgetTest() { options_.unfinishedBudget = 4 << 20; }
};

TEST_F(UnfinishedBudgetTest, ClosesTheOldestUnfinishedRequestsWhileWholeOnesAreServed) {
  const std::string partial =
      "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100000, 'a');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->send(partial));
    waitUntilRead(*clients.back());
  }
  // The two oldest were closed without an answer.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(clients[i]->closedByPeer());
  }
  // A whole request is answered however big; while it arrives it counts as well, and the oldest
  // unfinished one makes room for it.
  {
    Client whole(port_);
    ASSERT_TRUE(whole.send(partial + "\r\n\r\n"));
    auto a = whole.read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
  EXPECT_TRUE(clients[2]->closedByPeer());
  // The newest finish their requests.
  for (int i = 3; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->send("\r\n\r\n"));
    auto a = clients[i]->read();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 200);
  }
}

TEST(OpenFileLimitTest, RaisesTheSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raiseOpenFileLimit(), saved.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Runs in a child process: lowers the descriptor limit so that accepting fails, then lifts it.
// Exits 0 when the connection waiting meanwhile is served in the end, twice over.
[[noreturn]] void acceptThroughDescriptorShortage() {
  Router router;
  auto server = Server::listen("127.0.0.1:0", router, {.threads = 1});
  if (!server) std::_Exit(2);
  auto serving = std::async(std::launch::async, [&] { return (*server)->serve(); });
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  for (int round = 0; round < 2; ++round) {
    Client client(0);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &low);
    client.connectTo((*server)->port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (!client.connected() || !client.send(kGet)) std::_Exit(3);
    auto a = client.read();
    if (!a || a->status != 404) std::_Exit(4);
    // The server must have closed this connection before the next round: an idle connection
    // would be closed to make room, and accepting would fail fewer times.
    ::shutdown(client.fd(), SHUT_WR);
    if (!client.closedByPeer()) std::_Exit(6);
    for (int i = 0; i < 500 && unreadByServer(client) >= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  (*server)->stop();
  if (serving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(5);
  std::_Exit(0);
}

TEST(ServerDeathTest, RetriesAcceptWithGrowingPauseResetAfterSuccess) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe, which the descriptor shortage denies,
  // and then reports a false type error in the server thread.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptThroughDescriptorShortage(), ::testing::ExitedWithCode(0),
              "http: Accept error: Too many open files; retrying in 5ms\n"
              ".*http: Accept error: Too many open files; retrying in 10ms\n"
              ".*retrying in 20ms\n"
              ".*retrying in 5ms\n"
              ".*retrying in 10ms\n");
}

// Runs in a child process: holds idle connections, lowers the descriptor limit so that accepting
// fails, and connects once more. Exits 0 when that connection is served and some of the idle ones
// were closed to make room.
[[noreturn]] void acceptByClosingIdleConnections() {
  Router router;
  auto server = Server::listen("127.0.0.1:0", router, {.threads = 1});
  if (!server) std::_Exit(2);
  auto serving = std::async(std::launch::async, [&] { return (*server)->serve(); });
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>((*server)->port()));
  for (auto& c : idle) {
    for (int i = 0; i < 500 && unreadByServer(*c) < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not accepted yet
    }
  }
  Client scraper(0);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &low);
  scraper.connectTo((*server)->port());
  if (!scraper.connected() || !scraper.send(kGet)) std::_Exit(3);
  auto a = scraper.read();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (!a || a->status != 404) std::_Exit(4);
  int closed = 0;
  for (auto& c : idle) closed += unreadByServer(*c) < 0;
  if (closed == 0 || closed == 40) std::_Exit(5);
  (*server)->stop();
  if (serving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(6);
  std::_Exit(0);
}

TEST(ServerDeathTest, OutOfDescriptorsClosesIdleConnectionsToAccept) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(acceptByClosingIdleConnections(), ::testing::ExitedWithCode(0),
              "http: Accept error: Too many open files; retrying in 5ms\n");
}

}  // namespace
}  // namespace http
