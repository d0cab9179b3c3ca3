// Decodes arbitrary bytes as one of the OPC UA responses or built-in values, chosen by the
// first byte. Whatever decodes must encode, decode again and encode to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/opcua/message.h"

namespace {

template <class T>
void roundTrip(std::string_view bytes) {
  auto first = opcua::decodeAll<T>(bytes);
  if (!first) return;
  std::string once = opcua::encodeToBytes(*first);
  auto second = opcua::decodeAll<T>(once);
  if (!second) {
    std::fprintf(stderr, "re-encoded value does not decode: %s\n", second.error().text().c_str());
    std::abort();
  }
  if (opcua::encodeToBytes(*second) != once) {
    std::fprintf(stderr, "encoding is not stable across a round trip\n");
    std::abort();
  }
}

template <class T>
void message(std::string_view bytes) {
  auto first = opcua::decodeMessage<T>(bytes);
  if (!first) return;
  std::string once = opcua::encodeMessage(*first);
  auto second = opcua::decodeMessage<T>(once);
  if (!second || opcua::encodeMessage(*second) != once) std::abort();
}

using Decoder = void (*)(std::string_view);

// clang-format off
#define OPCUA_FUZZ_ENTRY(T) &roundTrip<opcua::T>,
constexpr Decoder kDecoders[] = {
    OPCUA_RESPONSE_TYPES(OPCUA_FUZZ_ENTRY)  // 0..12
    &roundTrip<opcua::Variant>,             // 13
    &roundTrip<opcua::DataValue>,
    &roundTrip<opcua::ExtensionObject>,
    &roundTrip<opcua::DiagnosticInfo>,
    &roundTrip<opcua::ExpandedNodeId>,
    &message<opcua::PublishResponse>,
    &message<opcua::CreateSessionResponse>,
};
// clang-format on
#undef OPCUA_FUZZ_ENTRY

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t n = sizeof(kDecoders) / sizeof(kDecoders[0]);
  kDecoders[data[0] % n](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
