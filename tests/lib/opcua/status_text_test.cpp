// Status code texts from the generated table.
#include <gtest/gtest.h>

#include "lib/opcua/status.h"

namespace opcua {
namespace {

// Each case pairs a code with the exact text statusText must return. A known code gives its
// description, its symbol and its hex code. An unknown code, including 0x80340001, which differs
// from a known code only in its low bits, gives just its hex form.
TEST(StatusText, NamesDescriptionSymbolAndCode) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0x80340000,
       "The node id refers to a node that does not exist in the server address "
       "space. StatusBadNodeIDUnknown (0x80340000)"},
      {status::BadTimeout, "The operation timed out. StatusBadTimeout (0x800A0000)"},
      {status::Good, "The operation succeeded. StatusGood (0x0)"},
      {status::BadTcpServerTooBusy,
       "The server cannot process the request because it is too "
       "busy. StatusBadTCPServerTooBusy (0x807D0000)"},
      {status::BadCertificateUriInvalid,
       "The URI specified in the ApplicationDescription does not match the URI in the "
       "certificate. StatusBadCertificateURIInvalid (0x80170000)"},
      {status::BadDiscoveryUrlMissing,
       "No DiscoveryUrl was specified. StatusBadDiscoveryURLMissing (0x80510000)"},
      // "Identity" is a word of its own, not "Id" followed by more.
      {status::BadIdentityTokenInvalid,
       "The user identity token is not valid. StatusBadIdentityTokenInvalid (0x80200000)"},
      {0x80340001, "0x80340001"},
      {0x12345, "0x12345"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the expected text, so a mismatch shows which case failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(statusText(c.code), c.text);
  }
  // statusError must keep the code unchanged and carry the same text that statusText gives for
  // that code.
  base::Error e = statusError(status::BadNoSubscription);
  EXPECT_EQ(e.code(), 0x80790000u);
  EXPECT_EQ(e.text(), statusText(0x80790000));
}

}  // namespace
}  // namespace opcua
