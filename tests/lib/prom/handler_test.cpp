/*
 * Tests MetricsHandler::serve. It gathers the registry together with the handler's own promhttp_
 * families, picks a format from Accept and gzip from Accept-Encoding, and answers a gathering
 * error with a 500. The in-flight gauge reads 1 during a scrape and 0 after it. A scrape's
 * requests_total still shows the count from before that scrape, and the count is visible in the
 * next gather. Creating a second handler on the same registry fails on the duplicate names. The
 * body is written into the storage the caller passes in.
 */
#include "lib/prom/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lib/prom/exposition.h"
#include "tests/lib/prom/gunzip.h"

namespace prom {
namespace {

// Header lines of the two handler families, up to the requests_total samples that follow them in
// the first scrape's expected body.
const char* kScrapeFamilies =
    "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
    "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
    "promhttp_metric_handler_requests_in_flight 1\n"
    "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
    "# TYPE promhttp_metric_handler_requests_total counter\n";

TEST(MetricsHandler, CountsScrapesAfterwardsAndSeesItselfInFlight) {
  Registry r;
  auto h = MetricsHandler::create(r);
  ASSERT_TRUE(h);
  (*r.addGauge("node", "From OPC UA"))->set(0.5);

  Response first = (*h)->serve("", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.contentEncoding, "");
  // Every requests_total code still reads 0, because the first scrape is not yet counted in its
  // own body.
  EXPECT_EQ(first.body, std::string("# HELP node From OPC UA\n# TYPE node gauge\nnode 0.5\n") +
                            kScrapeFamilies +
                            "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                            "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                            "promhttp_metric_handler_requests_total{code=\"503\"} 0\n");

  Response second = (*h)->serve("", "");
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
  // The second scrape sees the first one counted, and itself in flight.
  EXPECT_NE(second.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);

  // Once no scrape runs, nothing is left in flight.
  Gathered g;
  ASSERT_TRUE(r.gather(g));
  std::string text;
  encode(g, Format::Text, text);
  // A plain gather with no scrape running shows 0 in flight and both earlier scrapes counted.
  EXPECT_NE(text.find("promhttp_metric_handler_requests_in_flight 0\n"), std::string::npos);
  EXPECT_NE(text.find("promhttp_metric_handler_requests_total{code=\"200\"} 2\n"),
            std::string::npos);
}

TEST(MetricsHandler, RefusesARegistryThatHasItsNames) {
  Registry r;
  ASSERT_TRUE(MetricsHandler::create(r));
  auto again = MetricsHandler::create(r);
  ASSERT_FALSE(again);
  // The second handler fails on the first of its names that is already registered in the registry.
  EXPECT_EQ(again.error().text(),
            "duplicate registration of metric \"promhttp_metric_handler_requests_total\"");
}

TEST(MetricsHandler, NegotiatesFormatAndGzip) {
  Registry r;
  auto h = MetricsHandler::create(r);
  ASSERT_TRUE(h);
  // Delimited protobuf with q=0.7 beats text with q=0.3. "deflate" alone leads to no compression.
  Response proto = (*h)->serve(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3",
      "deflate");
  EXPECT_EQ(proto.contentType, contentType(Format::ProtoDelimited));
  EXPECT_EQ(proto.contentEncoding, "");
  ASSERT_FALSE(proto.body.empty());
  // The first family's length prefix, then its name field.
  EXPECT_EQ(proto.body.substr(1, 6), std::string("\x0a\x2a") + "prom") << "name of 42 bytes";

  // The openmetrics type matches no format, so text is the fallback. gzip is picked from the
  // encoding list.
  Response zipped = (*h)->serve("application/openmetrics-text; version=1.0.0", "deflate, gzip");
  EXPECT_EQ(zipped.contentType, contentType(Format::Text));
  EXPECT_EQ(zipped.contentEncoding, "gzip");
  std::string plain = gunzip(zipped.body);
  // With no other families in the registry, the in-flight family is the first one written.
  EXPECT_TRUE(plain.starts_with(
      "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being "
      "served.\n"))
      << plain;
  // The count of 1 is the earlier protobuf scrape.
  EXPECT_NE(plain.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos);
}

TEST(MetricsHandler, WritesTheBodyInTheStorageGiven) {
  Registry r;
  auto h = MetricsHandler::create(r);
  ASSERT_TRUE(h);
  (*r.addGauge("node", "From OPC UA"))->set(0.5);
  for (const char* encoding : {"", "gzip"}) {
    SCOPED_TRACE(encoding);
    // What an earlier answer left; its content must not show.
    std::string storage(1 << 16, 'x');
    const char* memory = storage.data();
    Response res = (*h)->serve("", encoding, std::move(storage));
    EXPECT_EQ(res.status, 200);
    // The same address shows that the body was written into the given buffer and not into new
    // memory, both plain and gzipped.
    EXPECT_EQ(res.body.data(), memory);
    std::string text = *encoding ? gunzip(res.body) : res.body;
    EXPECT_TRUE(text.starts_with("# HELP node From OPC UA\n# TYPE node gauge\nnode 0.5\n")) << text;
    // No 'x' left means the old content was dropped before the new body was written.
    EXPECT_EQ(text.find('x'), std::string::npos);
  }
}

// Fails while the shared flag is set; otherwise it yields one gauge, flaky, with the value 1. The
// flag is held by reference, so the test can flip it after the registry has taken ownership of the
// collector.
class FlakyCollector : public Collector {
 public:
  explicit FlakyCollector(std::atomic<bool>& fail) : fail_(fail) {}
  std::vector<Desc> describe() const override { return {{"flaky", "h", {}}}; }
  base::Result<void> collect(std::vector<MetricFamily>& out) const override {
    if (fail_) return base::fail("reading the sensor: timed out");
    out.push_back({"flaky", "h", MetricType::Gauge, {Metric{{}, 1}}});
    return {};
  }

 private:
  std::atomic<bool>& fail_;
};

TEST(MetricsHandler, AnswersAGatheringErrorWith500) {
  Registry r;
  std::atomic<bool> fail{true};
  ASSERT_TRUE(r.addCollector(std::make_unique<FlakyCollector>(fail)));
  auto h = MetricsHandler::create(r);
  ASSERT_TRUE(h);
  // gzip is asked for, but the error answer comes back uncompressed, as plain text with noSniff
  // set.
  Response bad = (*h)->serve("", "gzip");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(bad.contentEncoding, "");
  EXPECT_TRUE(bad.noSniff);
  EXPECT_EQ(bad.body,
            "An error has occurred while serving metrics:\n\nreading the sensor: timed out\n");

  fail = false;
  Response good = (*h)->serve("", "");
  EXPECT_EQ(good.status, 200);
  EXPECT_FALSE(good.noSniff);
  // The failed scrape was counted under 500. The 200 count is still 0, because this scrape is not
  // yet counted.
  EXPECT_NE(good.body.find("flaky 1\n"), std::string::npos);
  EXPECT_NE(good.body.find("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"),
            std::string::npos);
  EXPECT_NE(good.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace prom
