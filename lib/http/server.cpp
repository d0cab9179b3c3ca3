#include "lib/http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/log.h"
#include "lib/http/answer_list.h"
#include "lib/http/beast.h"
#include "lib/http/wait_list.h"
#include "lib/http/wire.h"

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A connection whose read buffer grew past this gives the memory back once its request is whole.
constexpr size_t kIdleBufferCapacity = 16 * 1024;
// At most this much is read at a time, so that what follows a whole request in the buffer (the
// start of a pipelined one) stays small while the answer is written.
constexpr size_t kReadSize = 16 * 1024;
// The read buffer holds at most a full header plus one read's worth, so the parser reports
// the header limit before the buffer runs out of room.
constexpr size_t kReadBufferLimit = kHeaderLimit + kReadSize;
constexpr size_t kSmallBuffer = 64 * 1024;

constexpr base::Duration kFirstAcceptDelay = std::chrono::milliseconds(5);
constexpr base::Duration kMaxAcceptDelay = std::chrono::seconds(1);
// Waiting connections closed at each accept failure for lack of descriptors.
constexpr size_t kShedOnDescriptorShortage = 16;

// Probes that find peers which vanished without a FIN, so dead idle connections do not pile up
// on a server without idle time-outs.
constexpr int kKeepAliveSeconds = 15;

// Failures of accept that concern one connection or a passing shortage, not the listener.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

using Clock = std::chrono::steady_clock;

// The body of an answer written, kept empty with its capacity for the next answer, so that a big
// answer does not take its memory anew each time. One is kept: scrapes seldom overlap, and each
// kept body stays resident while the server is idle. A body above kMaxSpare is not kept, so that
// what an idle server holds stays bounded (a text scrape of a million gauges is some 80 MB; its
// body is mapped on its own and given back when freed).
class Spare {
 public:
  static constexpr size_t kMaxSpare = size_t{32} << 20;

  // An empty string, with the capacity of an earlier body when one is kept.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, {});
  }

  void give(std::string s) {
    if (s.capacity() > kMaxSpare) return;
    s.clear();
    std::lock_guard lock(mutex_);
    if (s.capacity() > kept_.capacity()) kept_ = std::move(s);
  }

 private:
  std::mutex mutex_;
  std::string kept_;  // guarded by mutex_
};

// What every connection of a server shares.
struct Shared {
  Shared(const Router& r, const ServerOptions& o)
      : router(r), options(o), waiting(o.unfinishedBudget), answers(o.unsentBudget, kStallTime) {}

  const Router& router;
  const ServerOptions options;
  WaitList waiting;
  AnswerList answers;
  Spare spare;
};

// One answer being written: its head and body, whose bytes hold room in the server's answer list
// until the write has ended or the connection is gone. The body is then kept for a later answer
// (its spare capacity, kept either way, holds no room).
class Answer {
 public:
  // A whole answer (status 200) tells the list how big answers are.
  Answer(Shared& shared, Sender& sender, std::string head, std::string body, bool whole)
      : shared_(shared), sender_(sender), head_(std::move(head)), body_(std::move(body)) {
    shared_.answers.start(sender_, bytes(), whole, Clock::now());
  }
  ~Answer() {
    shared_.answers.leave(sender_, Clock::now());
    shared_.spare.give(std::move(body_));
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  size_t bytes() const { return head_.size() + body_.size(); }

  // What is left to write.
  std::array<net::const_buffer, 2> rest() const {
    if (written_ < head_.size()) return {net::buffer(head_) + written_, net::buffer(body_)};
    return {net::buffer(body_) + (written_ - head_.size()), net::const_buffer()};
  }
  // Records n more bytes written; true when all is.
  bool advance(size_t n) {
    written_ += n;
    return written_ == head_.size() + body_.size();
  }

 private:
  Shared& shared_;
  Sender& sender_;
  const std::string head_;
  std::string body_;
  size_t written_ = 0;
};

// One connection. It lives exactly as long as one of its operations is pending: every
// completion handler holds a shared pointer to it. All of them run on the socket's strand.
//
// While it waits for a request, and while a whole request waits for room for its answer, it is
// in the server's WaitList, which may drop it. From asking for room until its answer is written
// it is in the server's AnswerList, which may drop it to make room for another answer. Dropped,
// its socket is closed on its strand, which ends whatever read or write is pending.
class Session final : public Waiter, public Sender, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared)
      : socket_(std::move(socket)),
        shared_(shared),
        waiting_(shared.waiting),
        buffer_(kReadBufferLimit),
        timer_(socket_.get_executor()) {}
  ~Session() {
    waiting_.leave(*this);
    shared_.answers.leave(*this, Clock::now());
  }

  void run() {
    waiting_.enter(*this, 0);
    net::dispatch(socket_.get_executor(),
                  [self = shared_from_this()] { self->startRequest(/*keptAlive=*/false); });
  }

  // Closes the connection from any thread, on its strand.
  static void dropWaiter(Waiter& w) { static_cast<Session&>(w).drop(); }
  void drop() override { onStrand(&Session::abort); }

  // The answer list has decided about this connection's request, or it is to poll at a new time.
  void wake() override { onStrand(&Session::onWake); }

 private:
  void onStrand(void (Session::*f)()) {
    if (auto self = weak_from_this().lock()) {
      net::post(self->socket_.get_executor(), [self, f] { (self.get()->*f)(); });
    }
  }

  // A request must arrive whole within the request time-out from its first byte, or, on a
  // kept-alive connection, from the end of the previous response.
  void startRequest(bool keptAlive) {
    reader_.emplace(kHeaderLimit, kBodyLimit);
    if (keptAlive) armDeadline(shared_.options.requestTimeout);
    parse();  // a pipelined request may be buffered already
  }

  // Feeds the reader what is buffered; reads more while the request is unfinished.
  void parse() {
    auto step = reader_->feed(
        std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
    buffer_.consume(step.used);
    if (step.status != 0) return sendError(step.status, std::string(step.text));
    if (step.wantsContinue) return sendContinue();
    if (reader_->done()) return onRequest();
    read();
  }

  void read() {
    size_t room = beast::read_size(buffer_, kReadSize);
    if (room == 0) return sendError(431, "431 Request Header Fields Too Large");
    // A request that outgrows a small buffer gets one of the largest size at once: no copying
    // through the sizes in between, and what it holds against the budget is known.
    if (buffer_.size() + room > kSmallBuffer && buffer_.capacity() < kReadBufferLimit) {
      buffer_.reserve(kReadBufferLimit);
    }
    auto space = buffer_.prepare(room);
    if (!waiting_.hold(*this, heldBytes(), &Session::dropWaiter)) return abort();
    socket_.async_read_some(space, [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->abort();
      self->buffer_.commit(n);
      if (!self->deadlineArmed_) self->armDeadline(self->shared_.options.requestTimeout);
      self->parse();
    });
  }

  // What this connection holds of an unfinished request; 0 before its first byte.
  size_t heldBytes() const {
    if (buffer_.size() == 0 && !reader_->started()) return 0;
    return buffer_.capacity() + reader_->storedBytes();
  }

  // Closes the connection once `timeout` has passed, unless cancelled or armed again before.
  void armDeadline(base::Duration timeout) {
    deadlineArmed_ = true;
    timer_.expires_after(timeout);
    timer_.async_wait(
        [self = shared_from_this(), generation = ++deadlineGeneration_](error_code ec) {
          if (!ec && generation == self->deadlineGeneration_) self->abort();
        });
  }

  void cancelDeadline() {
    deadlineArmed_ = false;
    ++deadlineGeneration_;
    timer_.cancel();
  }

  // The client waits for a go-ahead before it sends the body.
  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (!ec) self->parse();
                     });
  }

  // The request is whole. It asks for room for its answer and is answered once it has room or
  // is turned away, without a time-out. Meanwhile it still counts as unfinished, so that waiting
  // requests cannot pile up memory.
  void onRequest() {
    cancelDeadline();
    // Keep no more than what may follow the request.
    if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    if (!waiting_.hold(*this, heldBytes(), &Session::dropWaiter)) return abort();
    pollAt(Clock::time_point::max());  // a pending wait keeps the connection while it waits
    shared_.answers.ask(*this, Clock::now());
  }

  void onWake() {
    auto look = shared_.answers.look(*this);
    switch (look.state) {
      case State::Waiting:
        return pollAt(look.pollAt);
      case State::Admitted:
        return answer(/*busy=*/false);
      case State::Busy:
        return answer(/*busy=*/true);
      case State::Idle:
      case State::Writing:
        return;  // an earlier wake has been acted on
    }
  }

  // Waiting for room: the answer list is to look again at `at` (max(): never; it wakes this).
  void pollAt(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait(
        [self = shared_from_this(), generation = ++deadlineGeneration_](error_code ec) {
          if (!ec && generation == self->deadlineGeneration_) {
            self->shared_.answers.poll(Clock::now());
          }
        });
  }

  void answer(bool busy) {
    cancelDeadline();  // a pending poll
    if (!waiting_.leave(*this)) return abort();
    Request& request = reader_->request();
    request.busy = busy;
    request.spareBody = shared_.spare.take();
    Response response;
    try {
      response = shared_.router.serve(request);
    } catch (const std::exception& e) {
      // A handler must not throw; if one does, this connection ends and the server goes on.
      base::logf("http: handler failed: %s", e.what());
      return closeNow();
    }
    shared_.spare.give(std::move(request.spareBody));  // when the handler did not take it
    unsigned version = reader_->version();
    bool keepAlive = reader_->keepAlive();
    reader_.reset();  // the request is not needed while the answer is written
    send(std::move(response), version, keepAlive);
  }

  void sendError(int status, std::string text) {
    cancelDeadline();
    waiting_.leave(*this);
    Response res = plainText(status, std::move(text));
    res.setHeader("Content-Length", std::to_string(res.body.size()));
    send(std::move(res), 11, false);
  }

  void send(Response response, unsigned version, bool keepAlive) {
    answer_.emplace(shared_, *this, responseHead(response, version, keepAlive, httpDate()),
                    std::move(response.body), response.status == 200);
    write(keepAlive);
  }

  // Writes the rest of the answer. A write that makes no progress for the write time-out closes
  // the connection: a peer that does not read would hold the answer for good.
  void write(bool keepAlive) {
    armDeadline(shared_.options.writeTimeout);
    socket_.async_write_some(
        answer_->rest(), [self = shared_from_this(), keepAlive](error_code ec, size_t n) {
          if (ec || !self->shared_.answers.moved(*self, Clock::now())) return self->abort();
          if (!self->answer_->advance(n)) return self->write(keepAlive);
          self->cancelDeadline();
          self->answer_.reset();  // its room is given back before the next request is handled
          if (!keepAlive) return self->lingeringClose();
          self->nextRequest();
        });
  }

  void nextRequest() {
    waiting_.enter(*this, buffer_.size() == 0 ? 0 : buffer_.capacity());
    startRequest(/*keptAlive=*/true);
  }

  void closeNow() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Ends the connection at once: a pending read, write or wait ends with operation_aborted.
  void abort() {
    waiting_.leave(*this);
    shared_.answers.leave(*this, Clock::now());
    cancelDeadline();
    error_code ignored;
    socket_.close(ignored);
  }

  // Ends the connection without losing the last answer: closing a socket with unread input
  // makes the kernel send a reset, which can overtake the answer. So stop sending, read and
  // discard until the peer closes too, for at most kLingerTime.
  void lingeringClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    reader_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;
      error_code ignored;
      self->socket_.close(ignored);  // ends the pending read as well
    });
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) {
                                self->timer_.cancel();
                                return;
                              }
                              self->drain();
                            });
  }

  tcp::socket socket_;
  Shared& shared_;
  WaitList& waiting_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  std::optional<Answer> answer_;  // being written
  net::steady_timer timer_;  // the request's or the write's deadline, polls, the lingering close
  bool deadlineArmed_ = false;
  unsigned deadlineGeneration_ = 0;
  std::array<char, 512> scratch_;
};

}  // namespace

// Accepts connections and starts a Session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using Fail = std::function<void(base::Error)>;

  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, Shared& shared, std::string name,
           Fail fail)
      : ioc_(ioc),
        acceptor_(std::move(acceptor)),
        shared_(shared),
        timer_(acceptor_.get_executor()),
        name_(std::move(name)),
        fail_(std::move(fail)) {}

  void start() {
    net::dispatch(acceptor_.get_executor(),
                  beast::bind_front_handler(&Listener::accept, shared_from_this()));
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!temporaryAcceptError(ec)) {
        fail_(base::Error(base::format("accept tcp %s: %s", name_.c_str(), ec.message().c_str())));
        return;
      }
      // Out of descriptors: the connections waiting longest make room, so that a scraper gets
      // through however many connections sit idle.
      if (ec.value() == EMFILE || ec.value() == ENFILE) {
        shared_.waiting.shed(kShedOnDescriptorShortage, &Session::dropWaiter);
      }
      delay_ = delay_ == base::Duration::zero() ? kFirstAcceptDelay
                                                : std::min(delay_ * 2, kMaxAcceptDelay);
      base::logf("http: Accept error: %s; retrying in %s", ec.message().c_str(),
                 base::formatDuration(delay_).c_str());
      timer_.expires_after(delay_);
      timer_.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->accept();
      });
      return;
    }
    delay_ = base::Duration::zero();
    configure(socket);
    std::make_shared<Session>(std::move(socket), shared_)->run();
    accept();
  }

  static void configure(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Shared& shared_;
  net::steady_timer timer_;
  base::Duration delay_{0};
  std::string name_;
  Fail fail_;
};

struct Server::Impl {
  Impl(const ServerOptions& options, const Router& r)
      : shared(r, options), ioc(std::max(options.threads, 1)) {}

  Shared shared;  // outlives the sessions, which the io_context holds
  net::io_context ioc;
  uint16_t port = 0;
  std::shared_ptr<Listener> listener;
  std::mutex mutex;
  std::optional<base::Error> failure;  // guarded by mutex
};

namespace {

struct ParsedAddress {
  std::optional<net::ip::address> host;  // none: every interface
  uint16_t port = 0;
};

base::Result<ParsedAddress> parseAddress(std::string_view address) {
  auto bad = [&](const char* what) {
    return base::fail(base::format("listen tcp %.*s: %s", static_cast<int>(address.size()),
                                   address.data(), what));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);

  ParsedAddress out;
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("invalid port");
  }
  unsigned long port = std::stoul(std::string(portText));
  if (port > 65535) return bad("invalid port");
  out.port = static_cast<uint16_t>(port);

  if (!host.empty()) {
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    error_code ec;
    auto ip = net::ip::make_address(std::string(host), ec);
    if (ec || ip.is_v6() != bracketed) return bad("invalid IP address");
    out.host = ip;
  }
  return out;
}

bool ipv6Unavailable(const error_code& ec) {
  return ec == net::error::address_family_not_supported || ec == net::error::no_protocol_option ||
         (ec.category() == boost::system::system_category() &&
          (ec.value() == EPROTONOSUPPORT || ec.value() == EADDRNOTAVAIL));
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, const Router& router,
                                                     ServerOptions options) {
  auto parsed = parseAddress(address);
  if (!parsed) return base::fail(parsed.error());
  auto impl = std::make_unique<Impl>(options, router);
  std::string name(address);
  auto failure = [&](const char* op, const error_code& ec) {
    return base::fail(
        base::format("listen tcp %s: %s: %s", name.c_str(), op, ec.message().c_str()));
  };

  // Opens, configures and binds one socket; reports which step failed.
  tcp::acceptor acceptor(net::make_strand(impl->ioc));
  auto bindTo = [&](const tcp::endpoint& endpoint,
                    bool dualStack) -> std::pair<const char*, error_code> {
    error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return {"socket", ec};
    if (dualStack) {
      acceptor.set_option(net::ip::v6_only(false), ec);
      if (ec) return {"setsockopt", ec};
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return {"setsockopt", ec};
    acceptor.bind(endpoint, ec);
    if (ec) return {"bind", ec};
    return {nullptr, ec};
  };

  std::pair<const char*, error_code> result;
  if (parsed->host) {
    result = bindTo(tcp::endpoint(*parsed->host, parsed->port), false);
  } else {
    result = bindTo(tcp::endpoint(tcp::v6(), parsed->port), true);
    if (result.first && ipv6Unavailable(result.second)) {
      result = bindTo(tcp::endpoint(tcp::v4(), parsed->port), false);
    }
  }
  if (result.first) return failure(result.first, result.second);

  error_code ec;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen", ec);
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return failure("getsockname", ec);

  Impl* raw = impl.get();
  impl->listener = std::make_shared<Listener>(impl->ioc, std::move(acceptor), impl->shared,
                                              std::move(name), [raw](base::Error e) {
                                                {
                                                  std::lock_guard lock(raw->mutex);
                                                  if (!raw->failure) raw->failure = std::move(e);
                                                }
                                                raw->ioc.stop();
                                              });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // Pending handlers hold the listener and the sessions; destroying the io_context destroys
  // them, which closes every socket.
  impl_->listener.reset();
}

uint16_t Server::port() const { return impl_->port; }

void Server::stop() { impl_->ioc.stop(); }

base::Result<void> Server::serve() {
  impl_->listener->start();
  auto runLoop = [this] {
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        // Out of memory in a handler, say: that connection is lost, serving goes on.
        base::logf("http: %s", e.what());
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < impl_->shared.options.threads; ++i) helpers.emplace_back(runLoop);
  runLoop();
  for (auto& t : helpers) t.join();
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return base::fail(*impl_->failure);
  return {};
}

uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace http
