// Service messages: the encoding id prefix, field order of a response written by hand, a
// ServiceFault turned into a status error, and a Publish round trip through extension objects.
#include <gtest/gtest.h>

#include "lib/opcua/message.h"
#include "tests/lib/opcua/codec_test_util.h"

namespace opcua {
namespace {

using testing::hex;
using testing::toHex;

// ResponseHeader: timestamp 1, request handle 5, service result Good, no diagnostics, null
// string table, empty additional header.
constexpr const char* kHeader =
    "01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00";

// The body starts with the four-byte NodeId prefix "01 00 16 03", id 0x0316 = 790, which
// messageTypeId must report as the response's binary encoding id. The fields follow in declaration
// order, and "00 00 00 00 00 40 8F 40" is the little-endian double 1000.0.
TEST(CodecMessage, DecodesAResponseFieldByField) {
  std::string body = hex(std::string("01 00 16 03 ") + kHeader +
                         " 2A 00 00 00"                // subscription id 42
                         " 00 00 00 00 00 40 8F 40"    // revised publishing interval 1000
                         " 30 00 00 00 0A 00 00 00");  // lifetime 48, keep-alive 10
  auto r = decodeMessage<CreateSubscriptionResponse>(body);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->responseHeader.timestamp.ticks, 1);
  EXPECT_EQ(r->responseHeader.requestHandle, 5u);
  EXPECT_EQ(r->subscriptionId, 42u);
  EXPECT_EQ(r->revisedPublishingInterval, 1000.0);
  EXPECT_EQ(r->revisedLifetimeCount, 48u);
  EXPECT_EQ(r->revisedMaxKeepAliveCount, 10u);
  EXPECT_EQ(toHex(encodeMessage(*r)), toHex(body));
  // messageTypeId reads only the prefix, so it needs no knowledge of the body.
  EXPECT_EQ(messageTypeId(body).value(), CreateSubscriptionResponse::kBinaryEncodingId);
}

// decodeMessage sees a ServiceFault where it wanted a PublishResponse and returns an error whose
// code is the fault's serviceResult. The text combines the status description, its name and its
// hex code.
TEST(CodecMessage, ServiceFaultBecomesTheStatusError) {
  ServiceFault fault;
  fault.responseHeader.serviceResult = StatusCode{status::BadTimeout};
  auto r = decodeMessage<PublishResponse>(encodeMessage(fault));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "The operation timed out. StatusBadTimeout (0x800A0000)");
  EXPECT_EQ(r.error().code(), status::BadTimeout);
}

// A response of another type is refused with the received type's id and the wanted type's name. A
// valid message followed by one extra zero byte is refused with the leftover count and the type
// name.
TEST(CodecMessage, RefusesAnotherTypeAndLeftovers) {
  CloseSessionResponse other;
  auto r = decodeMessage<PublishResponse>(encodeMessage(other));
  ASSERT_FALSE(r.has_value());
  // i=476 in the text is the received CloseSessionResponse's encoding id, read from the prefix.
  EXPECT_EQ(r.error().text(), "opcua: unexpected response: got type i=476, want PublishResponse");

  auto extra = decodeMessage<CloseSessionResponse>(encodeMessage(other) + std::string(1, '\0'));
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text(), "opcua: decoding: 1 bytes left over after CloseSessionResponse");
}

// Two kinds of notification travel in one message as extension objects and are told apart again by
// as<T>(). Re-encoding the decoded message must reproduce the body, so no field is lost on the
// way.
TEST(CodecMessage, PublishResponseCarriesDataChangesThroughExtensionObjects) {
  PublishResponse p;
  p.subscriptionId = 9;
  p.moreNotifications = true;
  p.notificationMessage.sequenceNumber = 17;
  DataChangeNotification dcn;
  for (uint32_t h = 1; h <= 3; ++h) {
    MonitoredItemNotification n;
    n.clientHandle = h;
    n.value.mask = 0x05;
    // h is uint32_t, so h * 1.5 is a double and the Variant holds a double; for h = 3 this gives
    // the 4.5 checked below.
    n.value.value = Variant::make(Value(h * 1.5));
    n.value.sourceTimestamp.ticks = 1000 + h;
    dcn.monitoredItems.push_back(n);
  }
  StatusChangeNotification sc;
  sc.status = StatusCode{status::BadTimeout};
  p.notificationMessage.notificationData = {ExtensionObject::make(dcn), ExtensionObject::make(sc)};
  p.results = {StatusCode{status::Good}, StatusCode{status::BadSequenceNumberUnknown}};

  std::string body = encodeMessage(p);
  // The prefix is PublishResponse's encoding id 829 in the four-byte form.
  EXPECT_EQ(toHex(body.substr(0, 4)), "01 00 3D 03");
  auto back = decodeMessage<PublishResponse>(body);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->subscriptionId, 9u);
  EXPECT_TRUE(back->moreNotifications);
  EXPECT_EQ(back->notificationMessage.sequenceNumber, 17u);
  ASSERT_EQ(back->notificationMessage.notificationData.size(), 2u);
  const auto* data = back->notificationMessage.notificationData[0].as<DataChangeNotification>();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->monitoredItems.size(), 3u);
  EXPECT_EQ(data->monitoredItems[2].clientHandle, 3u);
  EXPECT_EQ(std::get<double>(data->monitoredItems[2].value.value.value), 4.5);
  EXPECT_EQ(data->monitoredItems[2].value.sourceTimestamp.ticks, 1003);
  const auto* change = back->notificationMessage.notificationData[1].as<StatusChangeNotification>();
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(change->status.code, status::BadTimeout);
  EXPECT_EQ(back->results[1].code, status::BadSequenceNumberUnknown);
  EXPECT_EQ(toHex(encodeMessage(*back)), toHex(body));
}

}  // namespace
}  // namespace opcua
