/*
 * Implements the OPC UA TCP transport (UACP): framing of Hello and Error messages, reading one
 * whole chunk from a byte source with size checks, the HEL/ACK handshake, and joining a message's
 * chunks by request id. handshake() sends a Hello, reads one chunk bounded by its own receive
 * buffer, decodes an ACK or ERR and turns the ACK into TransportLimits through negotiate().
 * Reassembler keeps one partial message per request id and bounds each by the chunk count and
 * message size in its limits_.
 */
#include "lib/opcua/uacp.h"

#include "lib/base/log.h"
#include "lib/base/text.h"
#include "lib/opcua/debug.h"
#include "lib/opcua/status.h"

namespace opcua {
namespace {

// A UACP string: a u32 byte count, then the bytes, with no terminator.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// The header is the three-letter type, the chunk type 'F' (final; these messages are never split)
// and a size that counts the header as well as the body.
std::string frame(const char* type, std::string body) {
  std::string out(type, 3);
  out.push_back('F');
  putU32(out, static_cast<uint32_t>(body.size() + kHeaderSize));
  out += body;
  return out;
}

// The smallest size a chunk of this type may claim. Checking it also keeps `size - kHeaderSize` in
// readChunk from wrapping. ACK needs 20 bytes for its five u32 fields. Unknown types need only the
// header.
size_t minChunkSize(std::string_view t) {
  if (t == "MSG" || t == "CLO") return kMinSymmetricChunk;
  if (t == "OPN") return kMinAsymmetricChunk;
  if (t == "ERR") return kHeaderSize + 8;  // status and reason length
  if (t == "ACK") return kHeaderSize + 20;
  return kHeaderSize;
}

}  // namespace

std::string encodeHello(const Hello& h) {
  std::string body;
  putU32(body, h.ProtocolVersion);
  putU32(body, h.ReceiveBufferSize);
  putU32(body, h.SendBufferSize);
  putU32(body, h.MaxMessageSize);
  putU32(body, h.MaxChunkCount);
  putString(body, h.EndpointUrl);
  return frame("HEL", std::move(body));
}

std::string encodeError(uint32_t status, std::string_view reason) {
  std::string body;
  putU32(body, status);
  putString(body, reason);
  return frame("ERR", std::move(body));
}

// The returned chunk's bytes hold the whole chunk, header included, so later offsets count from
// its start.
base::Result<Chunk> readChunk(ByteSource& in, uint32_t maxChunkSize) {
  uint8_t raw[kHeaderSize];
  if (auto r = in.readFull(raw); !r) return base::fail(r.error());
  std::string_view header(reinterpret_cast<const char*>(raw), kHeaderSize);
  Chunk c;
  c.type = header.substr(0, 3);
  c.chunkType = header[3];
  uint32_t size = getU32(header, 4);
  // Only the secured types carry a chunk type that matters ('F' final, 'C' continued, 'A' abort);
  // for HEL, ACK and ERR it is not checked.
  bool secured = c.type == "OPN" || c.type == "MSG" || c.type == "CLO";
  if (secured && c.chunkType != 'F' && c.chunkType != 'C' && c.chunkType != 'A') {
    return base::fail("opcua: invalid chunk type " + base::quote(std::string(1, c.chunkType)));
  }
  if (size < minChunkSize(c.type)) {
    return base::fail(base::format("opcua: chunk size %u is smaller than its header", size));
  }
  // Fails before allocating, so a peer's size field cannot make the client reserve more than the
  // agreed receive buffer.
  if (size > maxChunkSize) {
    return base::fail(
        base::Error(base::format("opcua: chunk size %u exceeds the receive buffer of %u bytes",
                                 size, maxChunkSize),
                    kStatusBadTcpMessageTooLarge));
  }
  c.bytes.resize(size);
  std::copy(header.begin(), header.end(), c.bytes.begin());
  if (auto r = in.readFull(
          std::span(reinterpret_cast<uint8_t*>(c.bytes.data()) + kHeaderSize, size - kHeaderSize));
      !r) {
    return base::fail(r.error());
  }
  return c;
}

// Takes the whole chunk, not just the body: the fields start right after the 8-byte header, which
// runs up to the size field at offset 4.
base::Result<Acknowledge> decodeAcknowledge(std::string_view chunk) {
  if (chunk.size() < kHeaderSize + 20) return base::fail("opcua: short acknowledge");
  Acknowledge a;
  a.ProtocolVersion = getU32(chunk, 8);
  a.ReceiveBufferSize = getU32(chunk, 12);
  a.SendBufferSize = getU32(chunk, 16);
  a.MaxMessageSize = getU32(chunk, 20);
  a.MaxChunkCount = getU32(chunk, 24);
  return a;
}

// Takes the body without its header. A reason is used only when its length is not the null length
// 0xFFFFFFFF and it fits. Writing the check as `len <= size - 8` avoids overflow. A null, empty or
// truncated reason gives the bare status error.
base::Error decodeErrorBody(std::string_view body) {
  if (body.size() < 4) return base::Error("opcua: short error message", kStatusBadTcpInternalError);
  uint32_t status = getU32(body, 0);
  std::string reason;
  if (body.size() >= 8) {
    uint32_t len = getU32(body, 4);
    if (len != 0xFFFFFFFF && len <= body.size() - 8) reason = body.substr(8, len);
  }
  if (reason.empty()) return statusError(status);
  return base::Error(statusText(status) + ": " + reason, status);
}

base::Result<TransportLimits> negotiate(const Hello& hello, const Acknowledge& ack) {
  if (ack.ProtocolVersion != 0) {
    return base::fail(base::format("opcua: uacp: invalid version %d", int(ack.ProtocolVersion)));
  }
  if (ack.ReceiveBufferSize < kMinBufferSize || ack.SendBufferSize < kMinBufferSize) {
    return base::fail(base::format("opcua: uacp: buffer sizes %u/%u are below %u bytes",
                                   ack.ReceiveBufferSize, ack.SendBufferSize, kMinBufferSize));
  }
  TransportLimits l;
  // Each direction gets the smaller of the two sides' sizes. For example, our SendBufferSize 65536
  // against the server's ReceiveBufferSize 8192 gives 8192.
  l.sendBufferSize = std::min(hello.SendBufferSize, ack.ReceiveBufferSize);
  l.receiveBufferSize = std::min(hello.ReceiveBufferSize, ack.SendBufferSize);
  l.maxChunkCount = ack.MaxChunkCount;
  // 0 in the ACK means no limit. A fixed bound replaces it, so that Reassembler still caps chunks
  // and bytes.
  if (l.maxChunkCount == 0) {
    l.maxChunkCount = 512;
    debugf("uacp: server has no chunk limit. Using %d", 512);
  }
  l.maxMessageSize = ack.MaxMessageSize;
  if (l.maxMessageSize == 0) {
    l.maxMessageSize = 2097152;
    debugf("uacp: server has no message size limit. Using %d", 2097152);
  }
  return l;
}

base::Result<TransportLimits> handshake(TcpConn& conn, const Hello& hello) {
  debugf("uacp: start HEL/ACK handshake");
  auto fail = [](base::Error e) -> base::Result<TransportLimits> {
    debugf("uacp: HEL/ACK handshake failed: %s", e.text().c_str());
    return base::fail(std::move(e));
  };
  if (auto r = conn.writeAll(encodeHello(hello)); !r) return fail(r.error());
  // Reads one chunk bounded by our own ReceiveBufferSize, since no limits are agreed yet.
  auto chunk = readChunk(conn, hello.ReceiveBufferSize);
  if (!chunk) return fail(chunk.error());
  if (chunk->type == "ERR") {
    return fail(decodeErrorBody(std::string_view(chunk->bytes).substr(kHeaderSize)));
  }
  if (chunk->type != "ACK") {
    (void)conn.writeAll(encodeError(kStatusBadTcpInternalError, "unexpected handshake packet"));
    return fail(base::Error("opcua: invalid handshake packet " + base::quote(chunk->type)));
  }
  auto ack = decodeAcknowledge(chunk->bytes);
  if (!ack) return fail(ack.error());
  debugf(
      "uacp: recv ACK: version %u, receive buffer %u, send buffer %u, max message %u, "
      "max chunks %u",
      ack->ProtocolVersion, ack->ReceiveBufferSize, ack->SendBufferSize, ack->MaxMessageSize,
      ack->MaxChunkCount);
  auto limits = negotiate(hello, *ack);
  if (!limits) return fail(limits.error());
  return limits;
}

// Returns nothing while a message is still incomplete. It returns an Outcome once the message is
// finished, aborted or refused. A refusal drops the partial data kept for that request id.
std::optional<Reassembler::Outcome> Reassembler::add(uint32_t requestId, char chunkType,
                                                     std::string_view body) {
  auto it = partial_.find(requestId);
  if (chunkType == 'A') {
    if (it != partial_.end()) partial_.erase(it);
    base::Error e = decodeErrorBody(body);
    return Outcome{requestId, base::fail(e.wrap("opcua: message aborted"))};
  }
  if (it == partial_.end()) {
    // A new request id is refused, without being stored, once maxPending_ messages are already
    // partial.
    if (partial_.size() >= maxPending_) {
      return Outcome{requestId, base::fail(base::Error("opcua: too many partial messages",
                                                       kStatusBadTcpInternalError))};
    }
    it = partial_.emplace(requestId, Partial{}).first;
  }
  Partial& p = it->second;
  // Counts this chunk before adding it. With maxChunkCount 2, the first two chunks pass (0+1 and
  // 1+1), and a third gives 2+1 > 2 and fails.
  if (p.chunks + 1 > limits_.maxChunkCount) {
    partial_.erase(it);
    return Outcome{requestId,
                   base::fail(base::Error(
                       base::format("opcua: message exceeds %u chunks", limits_.maxChunkCount),
                       kStatusBadResponseTooLarge))};
  }
  // Compared as a subtraction so the sum cannot overflow. It relies on p.data never exceeding
  // maxMessageSize, which every earlier add has enforced.
  if (body.size() > limits_.maxMessageSize - p.data.size()) {
    partial_.erase(it);
    return Outcome{requestId, base::fail(base::Error(base::format("opcua: message exceeds %u bytes",
                                                                  limits_.maxMessageSize),
                                                     kStatusBadResponseTooLarge))};
  }
  p.chunks++;
  p.data += body;
  // Any chunk type other than 'C' (or 'A', handled above) ends the message.
  if (chunkType == 'C') return std::nullopt;
  Outcome out{requestId, std::move(p.data)};
  partial_.erase(it);
  return out;
}

}  // namespace opcua
