/*
 * Runs the secure channel over one TCP connection. Outgoing messages are numbered, split into
 * chunks, secured and written under sendMutex_. A reader thread reads, opens and reassembles
 * incoming chunks and routes each message by request id to the Replies held in waiters_. waiters_,
 * ended_ and endError_ are shared by senders and the reader under mutex_. Once endStream has run,
 * every registered and later request fails with the first recorded error. The destructor joins the
 * reader before the connection goes away.
 */
#include "lib/opcua/secure_channel.h"

#include <chrono>

#include "lib/base/log.h"
#include "lib/base/wait.h"
#include "lib/opcua/channel_security.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/status.h"

namespace opcua {
namespace {

// Errors that carry a status code, or that already start with "opcua: ", pass unchanged; any other
// error gets the "opcua" prefix.
base::Error withPrefix(const base::Error& e) {
  if (e.code() != 0 || e.text().rfind("opcua: ", 0) == 0) return e;
  return e.wrap("opcua");
}

// Sequence numbers wrap before they reach the top of their range (OPC UA Part 6, 6.7.2.4).
constexpr uint32_t kLastSequenceNumber = 4294966271u;

}  // namespace

base::Result<std::shared_ptr<SecureChannel>> SecureChannel::create(std::unique_ptr<TcpConn> conn,
                                                                   TransportLimits limits,
                                                                   const SecurityConfig& config) {
  auto security = ChannelSecurity::create(config);
  if (!security) {
    // The connection is shut down here because no channel takes it over.
    conn->shutdown();
    return base::fail(withPrefix(security.error()));
  }
  return std::make_shared<SecureChannel>(std::move(conn), limits, std::move(*security));
}

base::Result<void> SecureChannel::check(const SecurityConfig& config) {
  auto security = ChannelSecurity::create(config);
  if (!security) return base::fail(withPrefix(security.error()));
  // Only a secured mode uses the key, so only then must it belong to the client certificate.
  if ((*security)->secured() && !(*security)->keyMatchesCertificate()) {
    return base::fail("opcua: the private key is not the key of the client certificate");
  }
  return {};
}

uint32_t SecureChannel::securityMode() const { return static_cast<uint32_t>(security_->mode()); }

bool SecureChannel::secured() const { return security_->secured(); }

base::Result<std::string> SecureChannel::makeNonce() const {
  auto r = security_->makeNonce();
  if (!r) return base::fail(withPrefix(r.error()));
  return r;
}

base::Result<void> SecureChannel::deriveKeys(uint32_t tokenId, std::string_view clientNonce,
                                             std::string_view serverNonce) {
  auto r = security_->deriveKeys(tokenId, clientNonce, serverNonce);
  if (!r) return base::fail(withPrefix(r.error()));
  return {};
}

base::Result<SessionSignature> SecureChannel::signSession(std::string_view data) const {
  auto r = security_->signSession(data);
  // Unlike the other wrappers, this passes the security layer's error on without adding the
  // prefix.
  if (!r) return base::fail(r.error());
  return SessionSignature{r->algorithm.value, r->signature.value};
}

base::Result<void> SecureChannel::verifySession(std::string_view serverCertificate,
                                                std::string_view data,
                                                std::string_view signature) const {
  return security_->verifySession(serverCertificate, data, signature);
}

SecureChannel::SecureChannel(std::unique_ptr<TcpConn> conn, TransportLimits limits,
                             std::unique_ptr<ChannelSecurity> security)
    : conn_(std::move(conn)), limits_(limits), security_(std::move(security)) {}

SecureChannel::~SecureChannel() {
  // Joining the reader first keeps it off conn_ and the waiters while they are torn down.
  stopReading();
  closeTransport();
}

void SecureChannel::start() {
  reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

base::Result<void> SecureChannel::writeMessage(std::string_view type, std::string_view body,
                                               uint32_t requestId) {
  bool asymmetric = type == "OPN";
  // OPN chunks carry the asymmetric header, so they leave a different amount of room for body than
  // MSG and CLO chunks do; zero means no body byte fits.
  size_t maxBody = security_->maxBodySize(asymmetric, limits_.sendBufferSize);
  if (maxBody == 0) return base::fail("opcua: send buffer too small for one chunk");
  // A limit of 0 means no limit, here and for the chunk count.
  if (limits_.maxMessageSize != 0 && body.size() > limits_.maxMessageSize) {
    return base::fail(
        base::Error(base::format("opcua: message of %zu bytes exceeds the limit of %u bytes",
                                 body.size(), limits_.maxMessageSize),
                    0x80B80000 /* Bad_RequestTooLarge */));
  }
  // Ceiling division with at least one chunk: a 10000-byte body with maxBody 4000 makes chunks of
  // 4000, 4000 and 2000 bytes, and an empty body still sends one.
  size_t chunks = body.empty() ? 1 : (body.size() + maxBody - 1) / maxBody;
  if (limits_.maxChunkCount != 0 && chunks > limits_.maxChunkCount) {
    return base::fail(
        base::Error(base::format("opcua: message needs %zu chunks, more than the limit of %u",
                                 chunks, limits_.maxChunkCount),
                    0x80B80000));
  }
  // Read once so every chunk of the message carries the same channel id even if setChannelId runs
  // meanwhile.
  uint32_t channelId = channelId_.load();
  for (size_t i = 0; i < chunks; ++i) {
    std::string_view part = body.substr(i * maxBody, maxBody);
    std::string chunk(type);
    chunk.push_back(i + 1 == chunks ? 'F' : 'C');
    putU32(chunk, 0);  // MessageSize, set when secured
    putU32(chunk, channelId);
    if (asymmetric) {
      chunk += security_->asymmetricHeader();
    } else {
      putU32(chunk, security_->currentTokenId());
    }
    // One sequence number per chunk, not per message; callers hold sendMutex_, which keeps
    // nextSequence_ consistent, and after kLastSequenceNumber it starts again at 1.
    putU32(chunk, nextSequence_);
    nextSequence_ = nextSequence_ >= kLastSequenceNumber ? 1 : nextSequence_ + 1;
    putU32(chunk, requestId);
    chunk += part;
    if (auto r = security_->secureChunk(chunk); !r) return base::fail(withPrefix(r.error()));
    debugf("uasc %u/%u: send %.*s with %zu bytes", channelId, requestId, int(type.size()),
           type.data(), chunk.size());
    if (auto r = conn_->writeAll(chunk); !r) return r;
  }
  return {};
}

void Replies::put(Reply reply) {
  {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  cv_.notify_all();
}

std::optional<Replies::Reply> Replies::next(std::chrono::steady_clock::time_point deadline,
                                            std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, stop, deadline, [&] { return !replies_.empty(); })) return {};
  Reply reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

base::Result<uint32_t> SecureChannel::post(std::string_view type, std::string_view body,
                                           std::shared_ptr<Replies> replies) {
  // The send lock covers both numbering and writing, so request ids and sequence numbers reach the
  // wire in the order they are given.
  std::lock_guard send(sendMutex_);
  uint32_t requestId;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return base::fail(endError_);
    requestId = nextRequestId_;
    // Request ids skip 0 on wrap: after UINT32_MAX comes 1.
    nextRequestId_ = nextRequestId_ == UINT32_MAX ? 1 : nextRequestId_ + 1;
    // The waiter is registered before the write, so a response the reader gets back quickly
    // already finds it.
    waiters_[requestId] = std::move(replies);
  }
  if (auto r = writeMessage(type, body, requestId); !r) {
    forget(requestId);
    return base::fail(r.error());
  }
  return requestId;
}

void SecureChannel::forget(uint32_t requestId) {
  std::lock_guard lock(mutex_);
  waiters_.erase(requestId);
}

base::Result<Response> SecureChannel::call(std::string_view type, std::string_view body,
                                           base::Duration wait, std::stop_token stop) {
  // Each call has its own Replies, so next() can only return this request's reply.
  auto replies = std::make_shared<Replies>();
  auto requestId = post(type, body, replies);
  if (!requestId) return base::fail(requestId.error());
  auto reply = replies->next(base::deadlineAfter(wait), stop);
  if (!reply) {
    // Unregistering means a late reply is dropped by deliver; a stop request is also reported as
    // Bad_Timeout.
    forget(*requestId);
    return base::fail(statusError(kStatusBadTimeout));
  }
  return std::move(reply->result);
}

base::Result<void> SecureChannel::send(std::string_view type, std::string_view body) {
  std::lock_guard send(sendMutex_);
  uint32_t requestId;
  {
    std::lock_guard lock(mutex_);
    // Once stopReading has set stopping_, sending goes on although the stream ended; an end from
    // any other cause refuses it.
    if (ended_ && stopping_.load() == false) return base::fail(endError_);
    requestId = nextRequestId_;
    // The id is used up but no waiter is registered, so a response bearing it is dropped.
    nextRequestId_ = nextRequestId_ == UINT32_MAX ? 1 : nextRequestId_ + 1;
  }
  return writeMessage(type, body, requestId);
}

void SecureChannel::readLoop(std::stop_token stop) {
  Reassembler reassembler(limits_);
  // Stop is checked only between chunks; stopReading shuts down reading so that a blocked
  // readChunk returns.
  while (!stop.stop_requested()) {
    auto chunk = readChunk(*conn_, limits_.receiveBufferSize);
    if (!chunk) {
      // A read that fails because stopReading shut the socket is reported as a closed connection
      // rather than as the transport error it surfaces as.
      if (stopping_.load()) {
        endStream(base::Error("opcua: connection closed", kStatusBadConnectionClosed));
        return;
      }
      const base::Error& e = chunk.error();
      if (e.text() == "EOF") {
        debugf("uasc %u: end of stream", channelId_.load());
        endStream(base::Error("opcua: connection closed: EOF", kStatusBadConnectionClosed));
      } else {
        debugf("uasc %u: error: %s", channelId_.load(), e.text().c_str());
        endStream(e);
      }
      return;
    }
    if (chunk->type == "ERR") {
      base::Error e = decodeErrorBody(std::string_view(chunk->bytes).substr(kHeaderSize));
      debugf("uasc %u: error: %s", channelId_.load(), e.text().c_str());
      endStream(e);
      return;
    }
    if (chunk->type != "OPN" && chunk->type != "MSG" && chunk->type != "CLO") {
      base::Error e("opcua: unexpected message type " + chunk->type);
      debugf("uasc %u: error: %s", channelId_.load(), e.text().c_str());
      endStream(e);
      return;
    }
    // The channel id sits at offset 8, after the three-byte type, the chunk type byte and the
    // four-byte size.
    uint32_t channelId = getU32(chunk->bytes, 8);
    uint32_t ours = channelId_.load();
    // Until setChannelId stores the server's id, ours is 0 and a chunk with any id is accepted.
    if (ours != 0 && channelId != ours) {
      base::Error e(
          base::format("opcua: chunk for secure channel %u on channel %u", channelId, ours));
      debugf("uasc %u: error: %s", ours, e.text().c_str());
      endStream(e);
      return;
    }
    auto offset = security_->openChunk(chunk->bytes);
    if (!offset) {
      base::Error e = withPrefix(offset.error());
      debugf("uasc %u: error: %s", ours, e.text().c_str());
      endStream(e);
      return;
    }
    std::string_view bytes(chunk->bytes);
    if (bytes.size() < *offset + 8) {
      endStream(base::Error("opcua: chunk without sequence header"));
      return;
    }
    // openChunk gives the offset of the sequence header: its sequence number comes first, then the
    // request id four bytes later.
    uint32_t requestId = getU32(bytes, *offset + 4);
    debugf("uasc %u/%u: recv %s%c with %zu bytes", channelId, requestId, chunk->type.c_str(),
           chunk->chunkType, bytes.size());
    auto outcome = reassembler.add(requestId, chunk->chunkType, bytes.substr(*offset + 8));
    // An empty outcome means the message still waits for more chunks.
    if (!outcome) continue;
    if (!outcome->message) {
      // A message that failed reassembly fails only its own request; reading goes on.
      deliver(requestId, base::fail(outcome->message.error()));
    } else {
      deliver(requestId, Response{chunk->type, requestId, std::move(*outcome->message)});
    }
  }
}

void SecureChannel::deliver(uint32_t requestId, base::Result<Response> result) {
  std::shared_ptr<Replies> replies;
  {
    std::lock_guard lock(mutex_);
    // The waiter is removed as it is found, so each request id gets at most one reply, and put
    // runs outside mutex_.
    auto it = waiters_.find(requestId);
    if (it != waiters_.end()) {
      replies = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (!replies) {
    debugf("uasc %u/%u: no handler for request, dropping message", channelId_.load(), requestId);
    return;
  }
  replies->put({requestId, std::move(result)});
}

void SecureChannel::endStream(base::Error error) {
  std::map<uint32_t, std::shared_ptr<Replies>> waiters;
  {
    std::lock_guard lock(mutex_);
    // The first error is kept for later requests; the waiters are swapped out so their failures
    // are put outside mutex_.
    if (!ended_) {
      ended_ = true;
      endError_ = error;
    }
    waiters.swap(waiters_);
  }
  for (auto& [id, replies] : waiters) replies->put({id, base::fail(error)});
}

void SecureChannel::stopReading() {
  // stopping_ is set before the read side is shut down, so the reader reports the resulting read
  // failure as a closed connection.
  stopping_.store(true);
  if (reader_.joinable()) {
    reader_.request_stop();
    conn_->shutdownRead();
    reader_.join();
  }
  // If the reader already ended the stream, its error stays and this only empties the waiters.
  endStream(base::Error("opcua: connection closed", kStatusBadConnectionClosed));
}

void SecureChannel::abort(base::Error cause) {
  // Ending the stream first makes cause the recorded error; closing first could let the reader
  // record the read failure the shutdown causes.
  endStream(std::move(cause));
  closeTransport();
}

bool SecureChannel::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

void SecureChannel::closeTransport() {
  // Not under the send lock: a send that blocks holds it, and this is what ends that send.
  if (conn_) conn_->shutdown();
}

}  // namespace opcua
