// Feeds arbitrary bytes to the UA TCP chunk reader, the opening of secured chunks (under the
// None policy, as in a plain session) and the reassembly of chunked messages, as a server's
// byte stream would reach them, with small limits so that every limit is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/opcua/channel_security.h"
#include "lib/opcua/uacp.h"

namespace {

class MemorySource : public opcua::ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Result<void> readFull(std::span<uint8_t> out) override {
    if (size_ - pos_ < out.size()) return base::fail("EOF");
    std::memcpy(out.data(), data_ + pos_, out.size());
    pos_ += out.size();
    return {};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  opcua::TransportLimits limits;
  limits.receiveBufferSize = 8192;
  limits.maxMessageSize = 16384;
  limits.maxChunkCount = 8;
  const size_t maxPending = 4;
  opcua::Reassembler reassembler(limits, maxPending);
  static std::unique_ptr<opcua::ChannelSecurity> security = [] {
    opcua::SecurityConfig config;
    config.policyUri = "http://opcfoundation.org/UA/SecurityPolicy#None";
    auto s = opcua::ChannelSecurity::create(config);
    if (!s) std::abort();
    return std::move(*s);
  }();
  MemorySource in(data, size);
  while (true) {
    auto chunk = opcua::readChunk(in, limits.receiveBufferSize);
    if (!chunk) break;
    if (chunk->bytes.size() > limits.receiveBufferSize) std::abort();
    if (chunk->type == "ACK") {
      (void)opcua::decodeAcknowledge(chunk->bytes);
      continue;
    }
    if (chunk->type == "ERR") {
      (void)opcua::decodeErrorBody(std::string_view(chunk->bytes).substr(opcua::kHeaderSize));
      continue;
    }
    if (chunk->type != "MSG" && chunk->type != "CLO" && chunk->type != "OPN") continue;
    auto offset = security->openChunk(chunk->bytes);
    if (!offset) continue;
    std::string_view bytes(chunk->bytes);
    if (bytes.size() < *offset + 8) continue;
    uint32_t requestId = opcua::getU32(bytes, *offset + 4);
    auto outcome = reassembler.add(requestId, chunk->chunkType, bytes.substr(*offset + 8));
    if (outcome && outcome->message && outcome->message->size() > limits.maxMessageSize) {
      std::abort();
    }
    if (reassembler.pending() > maxPending) std::abort();
  }
  return 0;
}
