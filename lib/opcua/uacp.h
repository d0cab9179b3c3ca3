// UA TCP framing (OPC UA Part 6, 7.1): message headers, Hello/Acknowledge/Error, the limits
// negotiated at the Acknowledge, bounded chunk reading and reassembly of chunked messages.
// Everything here works on raw bytes and checks every length before it reads or allocates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/opcua/endpoint.h"

namespace opcua {

inline constexpr uint32_t kStatusBadTimeout = 0x800A0000;
inline constexpr uint32_t kStatusBadTcpInternalError = 0x80820000;
inline constexpr uint32_t kStatusBadTcpMessageTooLarge = 0x80800000;
inline constexpr uint32_t kStatusBadResponseTooLarge = 0x80B90000;
inline constexpr uint32_t kStatusBadConnectionClosed = 0x80AE0000;
inline constexpr uint32_t kStatusBadSecureChannelClosed = 0x80860000;
inline constexpr uint32_t kStatusBadCertificateInvalid = 0x80120000;

// Little-endian helpers for headers.
inline void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline uint32_t getU32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(static_cast<uint8_t>(s[at + i])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
inline void setU32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

inline constexpr size_t kHeaderSize = 8;  // type (3), chunk type (1), size (4)
// Smallest secured chunk: header, channel id, token id, sequence header.
inline constexpr size_t kMinSymmetricChunk = kHeaderSize + 4 + 4 + 8;
// Smallest OPN chunk: header, channel id, three null strings, sequence header.
inline constexpr size_t kMinAsymmetricChunk = kHeaderSize + 4 + 12 + 8;
// The smallest buffer a peer may announce (OPC UA Part 6, 7.1.2.3).
inline constexpr uint32_t kMinBufferSize = 8192;

struct Hello {
  uint32_t ProtocolVersion = 0;
  uint32_t ReceiveBufferSize = 65535;
  uint32_t SendBufferSize = 65535;
  uint32_t MaxMessageSize = 0;
  uint32_t MaxChunkCount = 0;
  std::string EndpointUrl;
};

struct Acknowledge {
  uint32_t ProtocolVersion = 0;
  uint32_t ReceiveBufferSize = 0;
  uint32_t SendBufferSize = 0;
  uint32_t MaxMessageSize = 0;
  uint32_t MaxChunkCount = 0;
};

// What bounds the chunks and messages of one connection after the Acknowledge.
struct TransportLimits {
  uint32_t sendBufferSize = 65535;     // largest chunk we send
  uint32_t receiveBufferSize = 65535;  // largest chunk we accept
  uint32_t maxMessageSize = 2097152;   // largest message either way
  uint32_t maxChunkCount = 512;        // most chunks of one message either way
};

std::string encodeHello(const Hello& h);
std::string encodeError(uint32_t status, std::string_view reason);

// One whole chunk as read from the wire, header included.
struct Chunk {
  std::string type;  // "HEL", "ACK", "ERR", "OPN", "MSG", "CLO"
  char chunkType = 'F';
  std::string bytes;
};

// Reads one chunk. Refuses a secured chunk (OPN, MSG, CLO) with an unknown chunk type, and a
// size below the smallest header of its type or above maxChunkSize, before it allocates the
// body. Other message types are left to the caller.
base::Result<Chunk> readChunk(ByteSource& in, uint32_t maxChunkSize);

base::Result<Acknowledge> decodeAcknowledge(std::string_view chunk);
// The error an ERR chunk (or an abort chunk's body) carries: its status text and reason.
base::Error decodeErrorBody(std::string_view body);

// Turns the server's Acknowledge into the connection's limits: 0 chunks means 512, a message
// size of 0 means 2097152, and each buffer is the smaller side's. Refuses buffers under 8192.
base::Result<TransportLimits> negotiate(const Hello& hello, const Acknowledge& ack);

// Sends the Hello and reads the answer. An ERR answer fails with its error; anything but an
// ACK is answered with an ERR Bad_TcpInternalError and fails "invalid handshake packet %q".
base::Result<TransportLimits> handshake(TcpConn& conn, const Hello& hello);

// Gathers the chunks of responses per request id within the limits. Each add() takes the
// decrypted body of one chunk after its sequence header.
class Reassembler {
 public:
  explicit Reassembler(const TransportLimits& limits, size_t maxPending = 64)
      : limits_(limits), maxPending_(maxPending) {}

  struct Outcome {
    uint32_t requestId = 0;
    // A whole message, or the error that ends this request (over a limit, or aborted).
    base::Result<std::string> message;
  };
  // Returns nothing while a message is still incomplete.
  std::optional<Outcome> add(uint32_t requestId, char chunkType, std::string_view body);
  size_t pending() const { return partial_.size(); }

 private:
  struct Partial {
    std::string data;
    uint32_t chunks = 0;
  };
  TransportLimits limits_;
  size_t maxPending_;
  std::map<uint32_t, Partial> partial_;
};

}  // namespace opcua
