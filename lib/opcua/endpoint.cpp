/*
 * Parses opc.tcp endpoint URLs into host:port addresses and wraps a TCP socket as the transport's
 * byte stream. dial tries each resolved address with a non-blocking connect, all of them bounded
 * by one shared deadline, then makes the socket blocking again, so later reads are bounded only by
 * setReadTimeout. readFull and writeAll loop over partial transfers and retry interrupted calls.
 */
#include "lib/opcua/endpoint.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/base/log.h"

namespace opcua {

base::Result<std::string> endpointAddress(std::string_view endpoint) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = endpoint.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(endpoint.substr(start));
      break;
    }
    pieces.push_back(endpoint.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() < 3 || pieces[0] != "opc.tcp:") {
    return base::fail(
        base::format("opcua: invalid endpoint %.*s", int(endpoint.size()), endpoint.data()));
  }
  std::string address(pieces[2]);
  if (address.find(':') == std::string::npos) address += ":4840";
  return address;
}

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Splits "host:port" at the last ':' and removes brackets around an IPv6 host.
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last ':' separates the port, so "[::1]:4840" gives host "[::1]" before the brackets come
  // off; an empty host is passed to getaddrinfo as null.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // a bare IPv6 address needs brackets
  }
  return !port.empty();
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

base::Result<std::unique_ptr<TcpConn>> TcpConn::dial(const std::string& address,
                                                     base::Duration timeout) {
  std::string host, port;
  addrinfo* list = nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (!splitHostPort(address, host, port) ||
      getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list) != 0) {
    return base::fail("opcua: could not resolve address " + address);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; writability then signals completion,
    // and SO_ERROR gives its outcome, which is copied into errno so both failure paths report
    // through errno.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, remainingMs(deadline));
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        errno = soErr;
        rc = soErr == 0 ? 0 : -1;
      }
    }
    if (rc == 0) {
      freeaddrinfo(list);
      // Clearing O_NONBLOCK makes later recv and send block, so the SO_RCVTIMEO set by
      // setReadTimeout is what bounds reads; TCP_NODELAY sends small chunks without Nagle delay.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpConn>(fd);
    }
    lastErr = errno;
    ::close(fd);
  }
  freeaddrinfo(list);
  return base::fail("opcua: dial tcp " + address + ": " + errnoText(lastErr));
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> TcpConn::readFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      // A peer close before out is full is reported as "EOF", the text ByteSource promises its
      // callers.
      return base::fail("EOF");
    } else if (errno != EINTR) {
      // With SO_RCVTIMEO set, an expired receive timeout surfaces as EAGAIN or EWOULDBLOCK on this
      // blocking socket.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::fail("opcua: read timed out");
      return base::fail("opcua: read: " + errnoText(errno));
    }
  }
  return {};
}

base::Result<void> TcpConn::writeAll(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return base::fail("opcua: write: " + errnoText(errno));
    }
  }
  return {};
}

void TcpConn::setReadTimeout(base::Duration timeout) {
  // For example 2.5 s becomes 2500000 us, split into 2 seconds and 500000 microseconds; a zero
  // duration clears the bound.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TcpConn::shutdownRead() { ::shutdown(fd_, SHUT_RD); }

void TcpConn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace opcua
