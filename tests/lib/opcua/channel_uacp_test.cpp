// UA TCP: endpoints, the Hello/Acknowledge exchange and bounded chunk reading and reassembly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "lib/opcua/client.h"
#include "lib/opcua/endpoint.h"
#include "lib/opcua/secure_channel.h"
#include "lib/opcua/uacp.h"
#include "tests/lib/opcua/channel_fake_server.h"

namespace opcua {
namespace {

using testing::ack;
using testing::FakeConn;
using testing::FakeServer;
using testing::frame;
using ::testing::HasSubstr;
using testing::le32;
using testing::readLe32;

// Each case maps an endpoint URL to the host:port used for dialing. A missing port becomes 4840
// and any path is dropped. Bracketed IPv6 hosts are kept whole. The scheme must match exactly,
// including case, while an empty host still yields ":4840" rather than an error.
TEST(ChannelEndpoint, AddressOrError) {
  struct Case {
    const char* endpoint;
    const char* address;  // nullptr: invalid
  } cases[] = {
      {"opc.tcp://plc.local:4841/UA/Server", "plc.local:4841"},
      {"opc.tcp://plc.local", "plc.local:4840"},
      {"opc.tcp://plc.local/path", "plc.local:4840"},
      {"opc.tcp://[::1]:4840", "[::1]:4840"},
      {"opc.tcp://", ":4840"},
      {"http://plc.local:4840", nullptr},
      {"opc.tcp:", nullptr},
      {"opc.tcp:/plc.local", nullptr},
      {"OPC.TCP://plc.local", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto r = endpointAddress(c.endpoint);
    if (c.address) {
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error().text();
      EXPECT_EQ(*r, c.address) << c.endpoint;
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      // The error quotes the endpoint exactly as given, so every invalid case can build its
      // expected text by appending the input.
      EXPECT_EQ(r.error().text(), std::string("opcua: invalid endpoint ") + c.endpoint);
    }
  }
}

// Covers the two ways dialing fails before any OPC UA byte is exchanged: name resolution, and a
// TCP connect to a port nobody listens on. Each has its own error text.
TEST(ChannelEndpoint, UnresolvableAddressAndRefusedPort) {
  // "no-such-service" is neither a numeric port nor a resolvable service name, so dial fails at
  // resolution and never opens a connection.
  auto r = TcpConn::dial("127.0.0.1:no-such-service", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "opcua: could not resolve address 127.0.0.1:no-such-service");

  // A port nobody listens on: bind one, learn its number, close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address with port 0 makes bind pick a free loopback port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reports the port that bind chose; once the socket is closed, connecting there is
  // expected to be refused.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // ntohs turns the port from network byte order back into the number written in the address text.
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  r = TcpConn::dial(address, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  // The error appends the system's description of the failed connect to the address that was
  // dialed.
  EXPECT_EQ(r.error().text(), "opcua: dial tcp " + address + ": Connection refused");
}

// Only the URL is set. The buffer sizes and limits the server reads in the Hello come from Hello's
// own defaults or from handshake, and are checked byte by byte in the first handshake test.
Hello testHello(const std::string& endpoint) {
  Hello h;
  h.EndpointUrl = endpoint;
  return h;
}

// Runs the handshake against a server that answers the Hello with `answer`; returns the
// outcome and what the server received after the Hello.
struct HandshakeRun {
  // The negotiated transport limits, or the error that handshake returned.
  base::Result<TransportLimits> result;
  // The first chunk the server read, which is the client's Hello.
  std::string hello;
  // The chunk the client sent after the answer; it is empty when the client sent nothing more
  // before shutting down.
  std::string afterwards;
};
// The server writes `answer` and then half-closes its side. A client still waiting for bytes
// therefore sees EOF instead of blocking, which the truncated cases rely on.
HandshakeRun runHandshake(const std::string& answer) {
  HandshakeRun run;
  {
    FakeServer server([&](FakeConn& c) {
      run.hello = c.readChunk();
      c.write(answer);
      c.closeWrite();
      // This read picks up the ERR message a client sends after a bad answer; otherwise the
      // client's shutdown ends it with nothing.
      run.afterwards = c.readChunk();
    });
    auto conn = TcpConn::dial(server.address(), std::chrono::seconds(5));
    // EXPECT rather than ASSERT, because ASSERT only works in a function returning void; a failed
    // dial returns `run` with its default result.
    EXPECT_TRUE(conn);
    if (!conn) return run;
    run.result = handshake(**conn, testHello(server.endpoint()));
    (*conn)->shutdown();
  }
  // The inner block ends before returning, so the server's script has finished writing `hello` and
  // `afterwards` by the time they are read.
  return run;
}

// The Hello layout: "HEL" and 'F', a total size, five 32-bit client fields, then the endpoint URL
// as a 32-bit length followed by its bytes starting at offset 32.
TEST(ChannelHandshake, HelloCarriesTheClientLimitsAndTheEndpoint) {
  HandshakeRun run = runHandshake(ack(0, 65536, 65536, 1 << 20, 64));
  ASSERT_TRUE(run.result) << run.result.error().text();
  ASSERT_GE(run.hello.size(), 32u);
  EXPECT_EQ(run.hello.substr(0, 4), "HELF");
  // The size field counts the whole message, the 8-byte header included.
  EXPECT_EQ(readLe32(run.hello, 4), run.hello.size());
  EXPECT_EQ(readLe32(run.hello, 8), 0u);       // ProtocolVersion
  EXPECT_EQ(readLe32(run.hello, 12), 65535u);  // ReceiveBufferSize
  EXPECT_EQ(readLe32(run.hello, 16), 65535u);  // SendBufferSize
  EXPECT_EQ(readLe32(run.hello, 20), 0u);      // MaxMessageSize
  EXPECT_EQ(readLe32(run.hello, 24), 0u);      // MaxChunkCount
  uint32_t urlLength = readLe32(run.hello, 28);
  // The tail from offset 32 equals its first urlLength bytes only when nothing follows the URL.
  EXPECT_EQ(run.hello.substr(32), run.hello.substr(32, urlLength));
  EXPECT_THAT(run.hello.substr(32), ::testing::StartsWith("opc.tcp://127.0.0.1:"));
  // The smaller side's buffers win; the server's limits bound the messages.
  EXPECT_EQ(run.result->sendBufferSize, 65535u);
  // The client offers 65535 for both buffers and the server 65536, so the smaller 65535 is kept on
  // each side.
  EXPECT_EQ(run.result->receiveBufferSize, 65535u);
  EXPECT_EQ(run.result->maxMessageSize, 1u << 20);
  EXPECT_EQ(run.result->maxChunkCount, 64u);
}

// The server's receive buffer (8192) bounds what the client sends: min(65535, 8192) = 8192. Its
// send buffer (16384) bounds what the client receives: min(65535, 16384) = 16384. A zero message
// size and chunk count from the server become 2097152 bytes and 512 chunks.
TEST(ChannelHandshake, ZeroLimitsMeanDefaultsAndSmallBuffersWin) {
  HandshakeRun run = runHandshake(ack(0, 8192, 16384, 0, 0));
  ASSERT_TRUE(run.result) << run.result.error().text();
  EXPECT_EQ(run.result->sendBufferSize, 8192u);
  EXPECT_EQ(run.result->receiveBufferSize, 16384u);
  EXPECT_EQ(run.result->maxMessageSize, 2097152u);
  EXPECT_EQ(run.result->maxChunkCount, 512u);
}

TEST(ChannelHandshake, RefusedAnswers) {
  // An ERR answer carries a status code and a reason string. It is checked after the table because
  // its error also keeps the code.
  const std::string tooBusy = frame("ERR", 'F', le32(0x807D0000) + testing::uaString("busy"));
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    bool clientSendsError;  // answered with ERR Bad_TcpInternalError
  } cases[] = {
      {"wrong version", ack(1, 65535, 65535, 0, 0), "opcua: uacp: invalid version 1", false},
      {"buffer under 8192", ack(0, 8191, 65535, 0, 0),
       "opcua: uacp: buffer sizes 8191/65535 are below 8192 bytes", false},
      {"message chunk", frame("MSG", 'F', std::string(16, '\0')),
       "opcua: invalid handshake packet \"MSG\"", true},
      {"garbage", frame("XY\x01", '?', "junk"), "opcua: invalid handshake packet \"XY\\x01\"",
       true},
      {"size below header", frame("ACK", 'F', "", 4),
       "opcua: chunk size 4 is smaller than its header", false},
      {"size of 4 GiB", frame("ACK", 'F', "", 0xFFFFFFFF),
       "opcua: chunk size 4294967295 exceeds the receive buffer of 65535 bytes", false},
      {"truncated", frame("ACK", 'F', le32(0), 28), "EOF", false},
  };
  for (const Case& c : cases) {
    HandshakeRun run = runHandshake(c.answer);
    ASSERT_FALSE(run.result) << c.name;
    EXPECT_EQ(run.result.error().text(), c.error) << c.name;
    // Only an answer that is neither an Acknowledge nor an ERR message makes the client reply with
    // ERR. Bad versions, buffer sizes and chunk sizes end the exchange without sending anything,
    // leaving `afterwards` empty.
    if (c.clientSendsError) {
      ASSERT_GE(run.afterwards.size(), 12u) << c.name;
      EXPECT_EQ(run.afterwards.substr(0, 4), "ERRF") << c.name;
      // The status code sits at offset 8, right after the 8-byte chunk header.
      EXPECT_EQ(readLe32(run.afterwards, 8), kStatusBadTcpInternalError) << c.name;
    } else {
      EXPECT_EQ(run.afterwards, "") << c.name;
    }
  }
  HandshakeRun run = runHandshake(tooBusy);
  ASSERT_FALSE(run.result);
  // The server's status becomes the error code. The text is the status description, then its name
  // and hex value, then the server's reason.
  EXPECT_EQ(run.result.error().code(), 0x807D0000u);
  EXPECT_EQ(run.result.error().text(),
            "The server cannot process the request because it is too busy. "
            "StatusBadTCPServerTooBusy (0x807D0000): busy");
}

// Bytes in memory as a ByteSource.
class MemorySource : public ByteSource {
 public:
  // A stream over fixed bytes. readFull either fills the whole span or fails with "EOF" and
  // consumes nothing, like a connection that ended mid-chunk.
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<void> readFull(std::span<uint8_t> out) override {
    // pos_ never passes bytes_.size(), so the difference is the number of bytes still unread.
    if (bytes_.size() - pos_ < out.size()) return base::fail("EOF");
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return {};
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The smallest secured MSG chunk is 24 bytes: the 8-byte chunk header plus the 16 bytes after it.
// A declared size of 23 is one short of that.
TEST(ChannelChunks, ReadChunkChecksSizeBeforeReading) {
  const std::string body(16, 'x');  // channel id, token id, sequence header
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: a whole chunk
  } cases[] = {
      {"whole", frame("MSG", 'F', body), nullptr},
      {"size below the secured header", frame("MSG", 'F', body, 23),
       "opcua: chunk size 23 is smaller than its header"},
      {"size 4", frame("MSG", 'F', body, 4), "opcua: chunk size 4 is smaller than its header"},
      {"4 GiB", frame("MSG", 'F', body, 0xFFFFFFFF),
       "opcua: chunk size 4294967295 exceeds the receive buffer of 8192 bytes"},
      {"one past the buffer", frame("MSG", 'F', body, 8193),
       "opcua: chunk size 8193 exceeds the receive buffer of 8192 bytes"},
      {"unknown chunk type", frame("MSG", 'X', body), "opcua: invalid chunk type \"X\""},
      {"truncated", frame("MSG", 'F', body, 200), "EOF"},
      {"header only", "MSGF", "EOF"},
  };
  for (const Case& c : cases) {
    MemorySource in(c.bytes);
    // 8192 is the receive buffer. Sizes are checked against it before any body bytes are read, so
    // a declared 4 GiB or 8193 fails at once. A size of 200 with only 24 bytes present fails at
    // the read with EOF.
    auto r = readChunk(in, 8192);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->type, "MSG");
      EXPECT_EQ(r->chunkType, 'F');
      // The returned bytes are the whole chunk as it arrived, header included.
      EXPECT_EQ(r->bytes, c.bytes);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// The Reassembler gathers chunks per request id. 'C' marks an intermediate chunk, 'F' a final one
// and 'A' an abort. add returns nothing while a message is still incomplete, and an outcome once
// it is finished or failed. The limits here are 3 chunks and 10 bytes.
TEST(ChannelChunks, ReassemblyWithinLimits) {
  TransportLimits limits;
  limits.maxChunkCount = 3;
  limits.maxMessageSize = 10;
  Reassembler r(limits);

  // Interleaved messages of two requests come out whole and in their own order.
  EXPECT_FALSE(r.add(1, 'C', "abc"));
  EXPECT_FALSE(r.add(2, 'C', "xy"));
  auto two = r.add(2, 'F', "z");
  // A finished message reports its request id and the chunk bodies joined in arrival order.
  ASSERT_TRUE(two && two->message);
  EXPECT_EQ(two->requestId, 2u);
  EXPECT_EQ(*two->message, "xyz");
  auto one = r.add(1, 'F', "def");
  ASSERT_TRUE(one && one->message);
  EXPECT_EQ(*one->message, "abcdef");
  // pending counts the partial messages still being gathered.
  EXPECT_EQ(r.pending(), 0u);

  // An abort drops what was gathered and fails the request with the server's status.
  EXPECT_FALSE(r.add(3, 'C', "abc"));
  // An abort body holds a status code and a reason string; the code becomes the error code and the
  // reason ends the error text.
  auto aborted = r.add(3, 'A', le32(0x80B90000) + testing::uaString("too big"));
  ASSERT_TRUE(aborted && !aborted->message);
  EXPECT_EQ(aborted->message.error().code(), 0x80B90000u);
  EXPECT_THAT(aborted->message.error().text(), ::testing::StartsWith("opcua: message aborted: "));
  EXPECT_THAT(aborted->message.error().text(), HasSubstr(": too big"));
  EXPECT_EQ(r.pending(), 0u);
  // An abort for a request with nothing gathered, whose body is too short to decode, still yields
  // a failed outcome rather than nothing.
  auto garbled = r.add(9, 'A', "x");
  ASSERT_TRUE(garbled && !garbled->message);

  // Too many chunks, or too many bytes, end the message and forget it.
  EXPECT_FALSE(r.add(4, 'C', "a"));
  EXPECT_FALSE(r.add(4, 'C', "b"));
  // A third chunk is still within the limit of 3, so nothing is returned yet; the fourth, even a
  // final one, goes over and fails the message.
  auto many = r.add(4, 'C', "c");
  EXPECT_FALSE(many);
  many = r.add(4, 'F', "d");
  ASSERT_TRUE(many && !many->message);
  EXPECT_EQ(many->message.error().text(), "opcua: message exceeds 3 chunks");
  EXPECT_EQ(r.pending(), 0u);

  // 6 + 5 = 11 bytes is over the 10-byte limit, so the final chunk fails the message. A single
  // 10-byte chunk passes, so the limit itself is allowed.
  EXPECT_FALSE(r.add(5, 'C', "123456"));
  auto big = r.add(5, 'F', "12345");
  ASSERT_TRUE(big && !big->message);
  EXPECT_EQ(big->message.error().text(), "opcua: message exceeds 10 bytes");
  auto exact = r.add(6, 'F', "1234567890");
  ASSERT_TRUE(exact && exact->message);
}

TEST(ChannelChunks, PartialMessagesAreBounded) {
  // The second argument caps partial messages at 2. A chunk of a third request fails at once while
  // the two kept messages stay pending.
  Reassembler r(TransportLimits{}, 2);
  EXPECT_FALSE(r.add(1, 'C', "a"));
  EXPECT_FALSE(r.add(2, 'C', "a"));
  auto third = r.add(3, 'C', "a");
  ASSERT_TRUE(third && !third->message);
  EXPECT_EQ(r.pending(), 2u);
}

}  // namespace
}  // namespace opcua

namespace opcua {
namespace {

// Outgoing messages are split into chunks that fit the server's receive buffer, numbered in
// sequence; a message over the server's limits is refused before anything is sent.
TEST(ChannelChunks, SendingSplitsWithinTheServerLimits) {
  // What the server saw of each chunk: the chunk type at offset 3, the total size, the sequence
  // number at offset 16, and the body after the 24-byte header.
  struct Sent {
    char chunkType;
    size_t size;
    uint32_t sequence;
    std::string body;
  };
  std::vector<Sent> sent;
  {
    FakeServer server([&](FakeConn& c) {
      c.readChunk();
      // The server's 8192-byte receive buffer bounds each outgoing chunk. Its limits of 20000
      // bytes and 2 chunks bound each message.
      c.write(ack(0, 8192, 65535, 20000, 2));
      while (true) {
        std::string chunk = c.readChunk();
        // An empty read means the client closed the connection, which ends the script.
        if (chunk.empty()) return;
        sent.push_back({chunk[3], chunk.size(), readLe32(chunk, 16), chunk.substr(24)});
      }
    });
    auto conn = TcpConn::dial(server.address(), std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    auto limits = handshake(**conn, testHello(server.endpoint()));
    ASSERT_TRUE(limits) << limits.error().text();
    SecurityConfig none;
    none.policyUri = kSecurityPolicyNone;
    auto channel = SecureChannel::create(std::move(*conn), *limits, none);
    ASSERT_TRUE(channel) << channel.error().text();
    std::string body(15000, 'x');
    // Each byte depends on its position (i * 7 cut to a char), so the check below catches bytes
    // that were dropped, repeated or reordered across chunks.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    ASSERT_TRUE((*channel)->send("MSG", body));
    // 19000 bytes are under the 20000-byte limit but need 3 chunks of the 8192-byte buffer, one
    // more than allowed. The send is refused before any chunk is written.
    auto tooManyChunks = (*channel)->send("MSG", std::string(19000, 'y'));
    ASSERT_FALSE(tooManyChunks);
    EXPECT_EQ(tooManyChunks.error().text(),
              "opcua: message needs 3 chunks, more than the limit of 2");
    // 30000 bytes would also need more than 2 chunks; the refusal reports the size.
    auto tooLarge = (*channel)->send("MSG", std::string(30000, 'z'));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().text(),
              "opcua: message of 30000 bytes exceeds the limit of 20000 bytes");
    (*channel)->closeTransport();
  }
  // Exactly two chunks arrive, those of the first message, so neither refused send wrote anything.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].chunkType, 'C');
  EXPECT_EQ(sent[1].chunkType, 'F');
  EXPECT_LE(sent[0].size, 8192u);
  // Consecutive chunks of a message carry consecutive sequence numbers.
  EXPECT_EQ(sent[1].sequence, sent[0].sequence + 1);
  std::string whole = sent[0].body + sent[1].body;
  ASSERT_EQ(whole.size(), 15000u);
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_EQ(whole[i], static_cast<char>(i * 7)) << i;
  }
}

}  // namespace
}  // namespace opcua
