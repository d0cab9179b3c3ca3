/*
 * Tests the metric encoders: how appendValue writes numbers, how encode writes a gathered registry
 * in the text format and the three protobuf-based formats, how cleared gauges drop out, how gzip
 * output round-trips, and how MetricsHandler combines gathering, format choice and gzip. Most
 * tests fill a Registry, gather it into a Gathered and encode that through render. The delimited
 * protobuf output is checked against hand-written bytes and is also decoded back by a small
 * Reader. One test runs promtool on a whole scrape when promtool is installed.
 */
#include "lib/prom/exposition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/text.h"
#include "lib/prom/handler.h"
#include "lib/prom/process_collector.h"
#include "lib/prom/registry.h"
#include "tests/lib/prom/gunzip.h"

namespace prom {
namespace {

// Gathers the registry and encodes the result in one format. A failed gather is only a non-fatal
// failure, and encoding still runs on whatever g holds.
std::string render(const Registry& r, Format f) {
  Gathered g;
  auto ok = r.gather(g);
  EXPECT_TRUE(ok) << ok.error().text();
  std::string out;
  encode(g, f, out);
  return out;
}

// The table fixes where the form switches: 123456 stays plain while 1234567 takes an exponent, and
// 0.0001 stays plain while 1e-05 does not. Negative zero is written as 0, and non-finite values as
// NaN, +Inf and -Inf.
TEST(AppendValue, WritesTheShortestExactForm) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {0.5, "0.5"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {-2.5e-10, "-2.5e-10"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {-0.00010000000000000002, "-0.00010000000000000002"},
      {5e-324, "5e-324"},
      {999999.5, "999999.5"},
      {999999.99999999988, "999999.9999999999"},
      {0.00012345, "0.00012345"},
      {9.9999999999999991e-05, "9.999999999999999e-05"},
  };
  for (const auto& c : cases) {
    // Starting from "x" checks that appendValue appends and keeps the existing content.
    std::string out = "x";
    appendValue(out, c.v);
    EXPECT_EQ(out, std::string("x") + c.want);
  }
  // Every value, whatever path writes it, reads as the shortest exact form.
  std::mt19937_64 rng(7);
  // The fixed seed 7 draws the same 200000 values on every run.
  std::uniform_real_distribution<double> exponent(-8, 8);
  for (int i = 0; i < 200000; ++i) {
    // Magnitudes run from 1e-8 to 1e8 and alternate in sign, so both the plain form and the
    // exponent form are drawn.
    double v = std::pow(10, exponent(rng)) * (i % 2 ? -1 : 1);
    // Every third value is rounded to three decimals. This adds values with short decimal forms
    // besides the full-precision ones.
    if (i % 3 == 0) v = std::round(v * 1000) / 1000;
    // Rounding a small value to three decimals can give 0 or -0. These are skipped, because
    // appendValue writes -0 as "0", as the table above checks.
    if (v == 0) continue;  // -0 is written "0" on purpose
    std::string out;
    appendValue(out, v);
    // std::hexfloat prints the exact bits of a failing value, which a rounded decimal print could
    // hide.
    ASSERT_EQ(out, base::formatFloat(v)) << std::hexfloat << v;
  }
}

// A registry with escapes in help texts and label values, and families registered out of order.
struct Fixture {
  Registry r;
  // Families are registered as temp, a_total, b_total, half, unused_total, so the sorted order in
  // the output must come from the encoder.
  Fixture() {
    (*r.addGauge("temp", "Help with \\ backslash\nand \"quotes\""))->set(1234567);
    (*r.addCounter("a_total", "A counter."))->add(3);
    // The label values hold a quote, a backslash and a newline, to exercise escaping in label
    // values.
    CounterVec& v = **r.addCounterVec("b_total", "By path.", "path");
    v.with("q\"uote").inc();
    v.with("back\\slash\nnewline").add(0.5);
    // with() alone creates the series without changing it, so the series appears with the value 0.
    v.with("a");
    (*r.addGauge("half", ""))->set(0.5);
    (void)r.addCounterVec("unused_total", "No series.", "x");
  }
};

// Families come in byte order of their names, and b_total's series are sorted by label value. Help
// text escapes backslash and newline but leaves quotes alone, while label values escape all three.
// unused_total has no series and is absent. The empty help of half still writes "# HELP half "
// with a trailing space.
TEST(TextFormat, WritesFamiliesSortedWithEscapes) {
  Fixture f;
  EXPECT_EQ(render(f.r, Format::Text),
            "# HELP a_total A counter.\n"
            "# TYPE a_total counter\n"
            "a_total 3\n"
            "# HELP b_total By path.\n"
            "# TYPE b_total counter\n"
            "b_total{path=\"a\"} 0\n"
            "b_total{path=\"back\\\\slash\\nnewline\"} 0.5\n"
            "b_total{path=\"q\\\"uote\"} 1\n"
            "# HELP half \n"
            "# TYPE half gauge\n"
            "half 0.5\n"
            "# HELP temp Help with \\\\ backslash\\nand \"quotes\"\n"
            "# TYPE temp gauge\n"
            "temp 1.234567e+06\n");
}

TEST(ProtoTextFormats, WriteEachFamilyThenALineFeed) {
  Registry r;
  (*r.addCounterVec("c_total", "Say \"hi\"\n", "k"))->with("v\\").inc();
  (*r.addGauge("g", "G."))->set(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(render(r, Format::ProtoText),
            "name: \"c_total\"\n"
            "help: \"Say \\\"hi\\\"\\n\"\n"
            "type: COUNTER\n"
            "metric {\n"
            "  label {\n"
            "    name: \"k\"\n"
            "    value: \"v\\\\\"\n"
            "  }\n"
            "  counter {\n"
            "    value: 1\n"
            "  }\n"
            "}\n"
            "\n"
            "name: \"g\"\n"
            "help: \"G.\"\n"
            "type: GAUGE\n"
            "metric {\n"
            "  gauge {\n"
            "    value: -inf\n"
            "  }\n"
            "}\n"
            "\n");
  EXPECT_EQ(render(r, Format::ProtoCompact),
            "name:\"c_total\" help:\"Say \\\"hi\\\"\\n\" type:COUNTER "
            "metric:{label:{name:\"k\" value:\"v\\\\\"} counter:{value:1}}\n"
            "name:\"g\" help:\"G.\" type:GAUGE metric:{gauge:{value:-inf}}\n");
}

TEST(ProtoDelimited, EncodesHandComputedBytes) {
  Registry r;
  (*r.addCounterVec("c", "h", "k"))->with("v").inc();
  (*r.addGauge("g", ""))->set(0.5);
  const unsigned char want[] = {
      // family c: 29 bytes
      0x1d, 0x0a, 0x01, 'c', 0x12, 0x01, 'h', 0x18, 0x00,  // name, help, type COUNTER
      0x22, 0x13,                                          // metric, 19 bytes
      0x0a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v',        // label k="v"
      0x1a, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,      // counter value 1.0
      // family g: 20 bytes
      0x14, 0x0a, 0x01, 'g', 0x12, 0x00, 0x18, 0x01,   // name, empty help, type GAUGE
      0x22, 0x0b,                                      // metric, 11 bytes
      0x12, 0x09, 0x09, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f,  // gauge value 0.5
  };
  // The expected bytes follow the field comments beside them. Any change in field order or
  // lengths, or an empty field left out, shows up as a mismatch.
  EXPECT_EQ(render(r, Format::ProtoDelimited),
            std::string(reinterpret_cast<const char*>(want), sizeof want));
}

// A reader of just enough protobuf to take the delimited stream apart again.
struct Reader {
  // The unread rest of the input. Each read removes what it consumed from the front.
  std::string_view s;
  // Stays set once a read runs out of input. Later reads on the same Reader may still run, but
  // callers stop their loops on it.
  bool failed = false;
  // Takes 7 bits per byte, least significant first, until a byte lacks the 0x80 bit. For example,
  // 0xac 0x02 gives 0x2c + (2 << 7) = 300. Running out of input, or reading ten bytes without an
  // end, sets failed and returns 0.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (s.empty()) break;
      auto b = static_cast<unsigned char>(s[0]);
      s.remove_prefix(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    failed = true;
    return 0;
  }
  // A length-delimited field: a varint length, then that many bytes. A length past the end sets
  // failed and returns an empty view.
  std::string_view bytes() {
    uint64_t n = varint();
    if (n > s.size()) {
      failed = true;
      return {};
    }
    std::string_view b = s.substr(0, n);
    s.remove_prefix(n);
    return b;
  }
  // Builds the 64-bit value from eight bytes in little-endian order, whatever the host order is.
  // memcpy then reinterprets those bits as a double without breaking aliasing rules.
  double fixed64() {
    if (s.size() < 8) {
      failed = true;
      return 0;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
    s.remove_prefix(8);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
};

// Decodes a delimited stream into the text form "name|help|type|label=value,...:value;...".
std::vector<std::string> decodeDelimited(std::string_view stream) {
  std::vector<std::string> out;
  Reader top{stream};
  // Each top-level record is a length-prefixed family. The loop stops at the end of the stream or
  // at the first failed read.
  while (!top.s.empty() && !top.failed) {
    Reader fam{top.bytes()};
    std::string name, help, type, metrics;
    while (!fam.s.empty() && !fam.failed) {
      // A tag is the field number shifted left by 3, or'd with the wire type: 2 for
      // length-delimited, 0 for varint, 1 for fixed64. So 1 << 3 | 2 = 10 is field 1 read as
      // bytes.
      uint64_t tag = fam.varint();
      if (tag == (1 << 3 | 2))
        name = fam.bytes();
      else if (tag == (2 << 3 | 2))
        help = fam.bytes();
      else if (tag == (3 << 3 | 0))
        type = std::to_string(fam.varint());
      else if (tag == (4 << 3 | 2)) {
        Reader m{fam.bytes()};
        while (!m.s.empty() && !m.failed) {
          uint64_t mt = m.varint();
          // Every metric field is read as length-delimited. A label gives its name and its value;
          // a gauge or counter gives a message whose first field must be a fixed64.
          Reader sub{m.bytes()};
          if (mt == (1 << 3 | 2)) {
            while (!sub.s.empty() && !sub.failed) {
              uint64_t lt = sub.varint();
              // A label's name is followed by "=" and its value by ",", so k="v" becomes "k=v,".
              metrics += std::string(sub.bytes()) + (lt == (1 << 3 | 2) ? "=" : ",");
            }
          } else if ((mt == (2 << 3 | 2) || mt == (3 << 3 | 2)) && sub.varint() == (1 << 3 | 1)) {
            metrics +=
                (mt == (2 << 3 | 2) ? "gauge:" : "counter:") + std::to_string(sub.fixed64()) + ";";
          } else {
            ADD_FAILURE() << "unexpected metric field tag " << mt;
          }
          // Failures are passed outward, so the outer loops stop and the final check reports a
          // truncated stream.
          m.failed |= sub.failed;
        }
        fam.failed |= m.failed;
      } else {
        ADD_FAILURE() << "unexpected family field tag " << tag;
        // The wire type of an unknown field is not known, so the rest of the family cannot be
        // skipped and decoding stops here.
        return out;
      }
    }
    top.failed |= fam.failed;
    // A family is pushed even when its decoding failed partway, so the partial content shows in
    // the mismatch.
    out.push_back(name + "|" + help + "|" + type + "|" + metrics);
  }
  EXPECT_FALSE(top.failed) << "truncated protobuf stream";
  return out;
}

TEST(ProtoDelimited, DecodesBackWithLongFieldsAndManySeries) {
  Registry r;
  std::string longHelp(300, 'h');  // lengths above 127 take two varint bytes
  (*r.addGauge("long", longHelp))->set(2.25);
  // The labels 10 to 39 all have two digits, so their byte order and their numeric order agree.
  // Each series is added its own index as its value.
  CounterVec& v = **r.addCounterVec("many_total", "Many.", "i");
  std::string wantMetrics;
  for (int i = 10; i < 40; ++i) {
    v.with(std::to_string(i)).add(i);
    wantMetrics += "i=" + std::to_string(i) + ",counter:" + std::to_string(double(i)) + ";";
  }
  // "long" sorts before "many_total", so the gauge family comes first.
  EXPECT_EQ(decodeDelimited(render(r, Format::ProtoDelimited)),
            (std::vector<std::string>{"long|" + longHelp + "|1|gauge:2.250000;",
                                      "many_total|Many.|0|" + wantMetrics}));
}

// A labelled gauge family in every format: samples in the order registered, each without a
// value left out, labels in byte order of their names, values escaped as each format needs.
TEST(GaugeFamily, LabelledSamplesInEveryFormat) {
  Registry r;
  // Each row gives values in the order of the listed label names, so {"1", "2"} means line=1,
  // boiler=2. The output writes boiler first because it sorts first.
  auto g = r.addGauges({{"boiler_celsius",
                         "Boiler water",
                         {"line", "boiler"},
                         {{"1", "2"}, {"1", "1"}, {"q\"b\\s\nn", "3"}, {"1", "4"}}}});
  ASSERT_TRUE(g);
  (*g)[0]->set(80);
  (*g)[1]->set(81.5);
  (*g)[2]->set(-1);
  (*g)[3]->clear();
  EXPECT_EQ(render(r, Format::Text),
            "# HELP boiler_celsius Boiler water\n"
            "# TYPE boiler_celsius gauge\n"
            "boiler_celsius{boiler=\"2\",line=\"1\"} 80\n"
            "boiler_celsius{boiler=\"1\",line=\"1\"} 81.5\n"
            "boiler_celsius{boiler=\"3\",line=\"q\\\"b\\\\s\\nn\"} -1\n");
  EXPECT_EQ(decodeDelimited(render(r, Format::ProtoDelimited)),
            (std::vector<std::string>{
                "boiler_celsius|Boiler water|1|boiler=2,line=1,gauge:80.000000;"
                "boiler=1,line=1,gauge:81.500000;boiler=3,line=q\"b\\s\nn,gauge:-1.000000;"}));
  EXPECT_EQ(render(r, Format::ProtoCompact),
            "name:\"boiler_celsius\" help:\"Boiler water\" type:GAUGE "
            "metric:{label:{name:\"boiler\" value:\"2\"} label:{name:\"line\" value:\"1\"} "
            "gauge:{value:80}} "
            "metric:{label:{name:\"boiler\" value:\"1\"} label:{name:\"line\" value:\"1\"} "
            "gauge:{value:81.5}} "
            "metric:{label:{name:\"boiler\" value:\"3\"} "
            "label:{name:\"line\" value:\"q\\\"b\\\\s\\nn\"} gauge:{value:-1}}\n");
  // A value longer than 127 bytes takes a two-byte length.
  std::string longValue(200, 'v');
  // A second gauge family, added after the first gather. "long" sorts after "boiler_celsius", so
  // back() picks it.
  auto l = r.addGauges({{"long", "", {"k"}, {{longValue}}}});
  ASSERT_TRUE(l);
  (*l)[0]->set(1);
  EXPECT_EQ(decodeDelimited(render(r, Format::ProtoDelimited)).back(),
            "long||1|k=" + longValue + ",gauge:1.000000;");
  // Only the long value is searched for here, since the rest of the ProtoText output is not
  // checked in this step.
  EXPECT_NE(render(r, Format::ProtoText).find("value: \"" + longValue + "\""), std::string::npos);
}

// A cleared gauge has no sample: every format leaves its family out, until the next set().
TEST(Gauge, ClearedLeavesItsFamilyOutOfEveryFormat) {
  Registry r;
  Gauge& a = **r.addGauge("a", "A.");
  Gauge& b = **r.addGauge("b", "B.");
  Gauge& c = **r.addGauge("c", "C.");
  a.set(1);
  c.set(3);
  b.clear();
  // The families a protobuf format writes, in order.
  auto names = [&](Format format) {
    std::string body = render(r, format), out;
    if (format == Format::ProtoDelimited) {
      for (const std::string& f : decodeDelimited(body)) out += f.substr(0, f.find('|')) + " ";
      return out;
    }
    for (std::string name : {"a", "b", "c"}) {
      // ProtoText writes "name: " with a space and ProtoCompact writes "name:" without one.
      std::string field = (format == Format::ProtoText ? "name: \"" : "name:\"") + name + "\"";
      if (body.find(field) != std::string::npos) out += name + " ";
    }
    return out;
  };
  EXPECT_EQ(render(r, Format::Text),
            "# HELP a A.\n# TYPE a gauge\na 1\n# HELP c C.\n# TYPE c gauge\nc 3\n");
  EXPECT_EQ(names(Format::ProtoDelimited), "a c ");
  EXPECT_EQ(names(Format::ProtoText), "a c ");

  b.set(0);  // a value, even 0, is a sample
  a.clear();
  c.clear();
  // A second clear() must act like the first.
  c.clear();
  EXPECT_EQ(render(r, Format::Text), "# HELP b B.\n# TYPE b gauge\nb 0\n");
  EXPECT_EQ(names(Format::ProtoDelimited), "b ");
  EXPECT_EQ(names(Format::ProtoText), "b ");
  EXPECT_EQ(names(Format::ProtoCompact), "b ");

  b.clear();
  // With every gauge cleared, both outputs are empty, with no header left behind.
  EXPECT_EQ(render(r, Format::Text), "");
  EXPECT_EQ(render(r, Format::ProtoDelimited), "");
  c.set(4);
  EXPECT_EQ(render(r, Format::Text), "# HELP c C.\n# TYPE c gauge\nc 4\n");
  EXPECT_EQ(names(Format::ProtoDelimited), "c ");
}

TEST(Gzip, InflatesBackToTheInput) {
  // Three inputs: empty, one byte, and 200000 bytes.
  for (std::string in : {std::string(), std::string("a"), std::string(200000, 'x')}) {
    // Scatters 1000 varied bytes at positions i*37 modulo the size, so the long input is not a
    // single repeated byte. The empty and one-byte inputs stay as they are.
    for (int i = 0; i < 1000 && in.size() > 1; ++i) in[i * 37 % in.size()] = char(i);
    // The "prefix" start shows that gzip appends to out instead of replacing it.
    std::string out = "prefix";
    ASSERT_TRUE(gzip(in, out));
    ASSERT_EQ(out.substr(0, 6), "prefix");
    ASSERT_GE(out.size(), 6u + 2);
    EXPECT_EQ(out.substr(6, 2), "\x1f\x8b");  // gzip magic
    // gunzip also checks the trailer's CRC-32 and length, and that no bytes follow the member.
    EXPECT_EQ(gunzip(out.substr(6)), in);
  }
}

constexpr Format kFormats[] = {Format::Text, Format::ProtoDelimited, Format::ProtoText,
                               Format::ProtoCompact};

// Through the handler, gzip scrapes of each format decode to the body of a gather made right
// after, up to the handler's own families (they count this scrape), as values change between
// them.
TEST(MetricsHandler, GzipScrapesOfEachFormatDecodeToTheirBody) {
  Registry r;
  std::vector<Gauge*> gauges;
  for (int i = 0; i < 2000; ++i) {
    gauges.push_back(*r.addGauge("node_" + std::to_string(i), "From OPC UA"));
    // Values 0 to 4, then raised by 0.25 each round, so each round's bodies differ from the last.
    gauges.back()->set(i % 5);
  }
  auto h = MetricsHandler::create(r);
  ASSERT_TRUE(h);
  const std::pair<Format, const char*> accepts[] = {
      {Format::Text, ""},
      {Format::ProtoDelimited,
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited"},
      {Format::ProtoText,
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text"}};
  for (int round = 0; round < 3; ++round) {
    for (Gauge* g : gauges) g->add(0.25);
    for (const auto& [format, accept] : accepts) {
      SCOPED_TRACE(testing::Message()
                   << "round " << round << ", format " << static_cast<int>(format));
      // Every format asks for gzip. Text uses an empty Accept, which falls back to the text
      // format.
      Response resp = (*h)->serve(accept, "gzip");
      ASSERT_EQ(resp.contentEncoding, "gzip");
      Gathered g;
      ASSERT_TRUE(r.gather(g));
      // Without the two promhttp_ families, which come last.
      auto nodes = std::make_shared<std::vector<GaugeFamilyRecord>>(*g.gauges);
      ASSERT_TRUE(nodes->back().name.starts_with("promhttp_"));
      nodes->pop_back();
      g.gauges = nodes;
      // The single collected family is dropped as well, so want holds only the node families that
      // both gathers share.
      ASSERT_EQ(g.collected.size(), 1u);
      g.collected.clear();
      std::string want;
      encode(g, format, want);
      std::string got = gunzip(resp.body);
      // The scraped body must start with want and continue past it, since the handler's own
      // families follow the node families.
      EXPECT_EQ(got.substr(0, want.size()), want);
      EXPECT_GT(got.size(), want.size());
    }
  }
}

// promtool's own parser and linter judge a whole scrape.
TEST(TextFormat, PassesPromtool) {
  const char* promtool = "/usr/bin/promtool";
  // Skips instead of failing where promtool is absent.
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  Registry r;
  // Adds the process metrics, whose process_open_fds line is checked below.
  ASSERT_TRUE(r.addCollector(std::make_unique<ProcessCollector>()));
  auto handler = MetricsHandler::create(r);
  ASSERT_TRUE(handler);
  (*r.addGauge("plant_temp_celsius", "From OPC UA"))->set(21.5);
  (*r.addGauge("plant_flow", "From OPC UA"))->set(std::nan(""));
  (*r.addCounterVec("plant_events_total", "Events \\ by kind\n.", "kind"))
      ->with("a\"b\\c\nd")
      .inc();
  // The scrape includes a NaN gauge and escaped help and label text, for the linter to judge.
  Response resp = (*handler)->serve("", "");
  ASSERT_EQ(resp.status, 200);
  ASSERT_NE(resp.body.find("process_open_fds"), std::string::npos);

  auto path = std::filesystem::temp_directory_path() /
              ("prom_promtool_" + std::to_string(getpid()) + ".txt");
  std::ofstream(path) << resp.body;
  // Stderr is merged into stdout, so the pipe also captures promtool's diagnostics.
  std::string cmd = std::string(promtool) + " check metrics < " + path.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose returns promtool's exit status, which is nonzero when the check finds problems.
  int status = pclose(p);
  // The file is removed before the check, so it is also removed when the check fails.
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << output << "\n--- scrape ---\n" << resp.body;
}

}  // namespace
}  // namespace prom
