#include <gtest/gtest.h>

#include <string>

#include "lib/prom/exposition.h"

namespace prom {
namespace {

const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
const std::string kDelimited = kProto + ";encoding=delimited";
const std::string kText = kProto + ";encoding=text";
const std::string kCompact = kProto + ";encoding=compact-text";

struct AcceptCase {
  std::string accept;
  Format want;
};

TEST(NegotiateFormat, FollowsTheAcceptHeader) {
  const AcceptCase cases[] = {
      {"", Format::Text},
      {kDelimited, Format::ProtoDelimited},
      {kText, Format::ProtoText},
      {kCompact, Format::ProtoCompact},
      // Parameters in any order, blanks around every piece.
      {" application/vnd.google.protobuf ; encoding = delimited ;"
       " proto = io.prometheus.client.MetricFamily ; q = 0.5 ",
       Format::ProtoDelimited},
      {"text/plain", Format::Text},
      {"text/plain;version=0.0.4, " + kDelimited, Format::Text},
      // A text/plain of another version matches no row.
      {"text/plain;version=0.0.5, " + kDelimited + ";q=0.1", Format::ProtoDelimited},
      {"application/openmetrics-text; version=1.0.0", Format::Text},
      {"application/openmetrics-text;version=1.0.0," + kCompact + ";q=0.1", Format::ProtoCompact},
      // The protobuf rows need both the proto and a known encoding.
      {"application/vnd.google.protobuf;encoding=delimited", Format::Text},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::Text},
      {kProto + ";encoding=json, " + kCompact + ";q=0.1", Format::ProtoCompact},
      {kProto, Format::Text},
      // The highest q decides wherever it stands.
      {kText + ";q=0.4, text/plain;q=0.5", Format::Text},
      {"text/plain;q=0.2, " + kCompact + ";q=0.3, " + kDelimited + ";q=0.25", Format::ProtoCompact},
      {kDelimited + ";q=0.9, text/plain", Format::Text},
      // Equal q: the first in the header.
      {kCompact + ", " + kDelimited, Format::ProtoCompact},
      {kDelimited + ", " + kCompact, Format::ProtoDelimited},
      {kDelimited + ";q=0.5, " + kText + ";q=0.50", Format::ProtoDelimited},
      // Wildcards match no row; they do not hide a later concrete part.
      {"*/*, " + kDelimited + ";q=0.1", Format::ProtoDelimited},
      {"application/*, " + kCompact + ";q=0.1", Format::ProtoCompact},
      {"*", Format::Text},
      // A media type without exactly one "/" is skipped.
      {"garbage, " + kDelimited, Format::ProtoDelimited},
      {"application/vnd.google.protobuf/x;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::Text},
      // q=0 still matches; a q that is not a number counts as 0.
      {kDelimited + ";q=0", Format::ProtoDelimited},
      {kDelimited + ";q=abc, " + kCompact + ";q=0.1", Format::ProtoCompact},
      {kDelimited + ";q=0, text/plain;q=0.001", Format::Text},
      // A parameter without "=" is ignored.
      {kDelimited + ";charset", Format::ProtoDelimited},
      // Empty parts and stray separators.
      {",,;," + kText + ",", Format::ProtoText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiateFormat(c.accept), c.want) << "Accept: " << c.accept;
  }
}

TEST(ContentType, NamesEachFormat) {
  EXPECT_EQ(contentType(Format::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(contentType(Format::ProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(contentType(Format::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(contentType(Format::ProtoCompact),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

TEST(AcceptsGzip, FollowsTheAcceptEncodingHeader) {
  const struct {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip", true},
      {"deflate", false},
      {"gzip;q=0", true},
      {"br,gzip;q=1.0", true},
      {"\t gzip \t", true},
      {"gzip ;q=0.5", false},  // the part must begin with "gzip;" after trimming
      {"x-gzip", false},
      {"gzipped", false},
      {"GZIP", false},
      {"identity, *", false},
      {"deflate gzip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptsGzip(c.header), c.want) << "Accept-Encoding: " << c.header;
  }
}

}  // namespace
}  // namespace prom
