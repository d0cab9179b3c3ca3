// The secure channel over one UA TCP connection: splits each outgoing message into chunks
// within the negotiated limits and secures every chunk through ChannelSecurity, reads every
// incoming chunk on a reader thread, opens it, reassembles the chunks of each response and hands
// the response to the request that waits for it, matched by request id: to call(), which waits
// for it, or to the Replies of post(), which take the responses of several requests in the order
// they arrive.
//
// Thread safety: call(), post() and send() may be used from any thread; numbering, securing and
// writing one message is a single step under the send lock. Once the response stream ends (end of
// stream, transport error, a chunk that breaks the limits or does not verify), every waiting
// and every later request fails with the error that ended it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/crypto.h"
#include "lib/opcua/endpoint.h"
#include "lib/opcua/uacp.h"

namespace opcua {

// The client's session signature: algorithm URI and signature bytes.
struct SessionSignature {
  std::string algorithm;
  std::string signature;
};

// One received message: the body after the sequence header, and what it arrived as.
struct Response {
  std::string type;  // "OPN", "MSG" or "CLO"
  uint32_t requestId = 0;
  std::string body;
};

// Where the responses of requests go, in the order the channel reads them: one request's for
// call(), those of several outstanding ones for a caller of post(). Thread-safe.
class Replies {
 public:
  struct Reply {
    uint32_t requestId = 0;
    base::Result<Response> result;  // a failure when the response could not be read or never came
  };

  void put(Reply reply);
  // The oldest reply; nothing once `deadline` has passed or `stop` is requested first.
  std::optional<Reply> next(std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<Reply> replies_;
};

class SecureChannel {
 public:
  // Checks the settings and makes the message security (errors without the "opcua: " prefix
  // from the security layer are given it here; status code errors keep their status text).
  // On failure the connection is closed.
  static base::Result<std::shared_ptr<SecureChannel>> create(std::unique_ptr<TcpConn> conn,
                                                             TransportLimits limits,
                                                             const SecurityConfig& security);
  // The check of the settings that create() makes, with the same errors, without a connection;
  // and in a secured mode the private key must be that of the client certificate ("opcua: the
  // private key is not the key of the client certificate").
  static base::Result<void> check(const SecurityConfig& security);
  SecureChannel(std::unique_ptr<TcpConn> conn, TransportLimits limits,
                std::unique_ptr<ChannelSecurity> security);
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Starts the reader thread.
  void start();

  // Sends one message ("OPN", "MSG" or "CLO") and waits up to `wait` for its response; then
  // fails with Bad_Timeout. A stop request on `stop` abandons the wait likewise.
  base::Result<Response> call(std::string_view type, std::string_view body, base::Duration wait,
                              std::stop_token stop = {});
  // Sends one message without waiting and returns its request id: its response goes to
  // `replies` when it comes, or a failure once the response stream ends, until forget().
  base::Result<uint32_t> post(std::string_view type, std::string_view body,
                              std::shared_ptr<Replies> replies);
  // No longer expects the request's response: one that comes is dropped.
  void forget(uint32_t requestId);
  // Sends one message and expects no response.
  base::Result<void> send(std::string_view type, std::string_view body);

  // The id the server gave the channel (from the OpenSecureChannel response).
  void setChannelId(uint32_t id) { channelId_.store(id); }
  uint32_t channelId() const { return channelId_.load(); }
  ChannelSecurity& security() { return *security_; }

  // The security operations the session needs, in plain types.
  uint32_t securityMode() const;  // the mode the channel runs in
  bool secured() const;
  base::Result<std::string> makeNonce() const;
  base::Result<void> deriveKeys(uint32_t tokenId, std::string_view clientNonce,
                                std::string_view serverNonce);
  base::Result<SessionSignature> signSession(std::string_view data) const;
  base::Result<void> verifySession(std::string_view serverCertificate, std::string_view data,
                                   std::string_view signature) const;
  const TransportLimits& limits() const { return limits_; }

  // Stops reading responses: the reader thread ends, waiting requests fail. Sending still
  // works until closeTransport().
  void stopReading();
  // Closes the TCP connection; every later request fails, and so does a send that blocks now.
  // Safe from any thread at any time.
  void closeTransport();
  // Ends the response stream with `cause` (every waiting and later request fails with it) and
  // closes the TCP connection.
  void abort(base::Error cause);
  // Whether the response stream has ended: no request can succeed any more.
  bool ended();

 private:
  base::Result<void> writeMessage(std::string_view type, std::string_view body, uint32_t requestId);
  void readLoop(std::stop_token stop);
  void deliver(uint32_t requestId, base::Result<Response> result);
  void endStream(base::Error error);

  std::unique_ptr<TcpConn> conn_;
  TransportLimits limits_;
  std::unique_ptr<ChannelSecurity> security_;
  std::atomic<uint32_t> channelId_{0};

  std::mutex sendMutex_;  // numbering, securing and writing one message
  uint32_t nextRequestId_ = 1;
  uint32_t nextSequence_ = 1;

  std::mutex mutex_;  // guards waiters_, ended_, endError_
  std::map<uint32_t, std::shared_ptr<Replies>> waiters_;
  bool ended_ = false;
  base::Error endError_;
  std::atomic<bool> stopping_{false};

  std::jthread reader_;
};

}  // namespace opcua
