/*
 * Tests createMetrics, which turns node list entries into gauges and a HandlerMap, and
 * handleMessage and withdrawRecords, which feed or clear those gauges per OPC UA node. The gauges
 * live in the process-wide default registry. Built-ins are therefore created once per suite, each
 * test uses names or a prefix of its own, and TearDown resets promPrefix and debug. Start-up
 * faults end the process, so they run as death tests matched on their log line. Other checks read
 * the registry back through a text scrape or gaugeValue.
 */
#include "src/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "lib/prom/exposition.h"
#include "lib/prom/registry.h"
#include "src/options.h"
#include "tests/support/gauge_value.h"
#include "tests/support/stderr_capture.h"

namespace gantrel {
namespace {

// A plain entry: node text, metric name and an optional extractBit. It has no labels, help or line
// number.
NodeConfig entry(std::string node, std::string metric, yaml::Value bit = {}) {
  return NodeConfig{std::move(node), std::move(metric), std::move(bit)};
}

// An entry that also carries labels and, optionally, a help text of its own.
NodeConfig labelled(std::string node, std::string metric, std::map<std::string, std::string> labels,
                    std::optional<std::string> help = std::nullopt, yaml::Value bit = {}) {
  return NodeConfig{std::move(node), std::move(metric), std::move(bit), std::move(labels),
                    std::move(help)};
}

// The lines of a scrape of the process-wide registry that belong to the family `name`.
std::string familyText(const std::string& name) {
  // Encodes the whole registry in the text format, then keeps the HELP, TYPE and sample lines of
  // one family. Requiring a blank or brace after the name keeps out families whose names merely
  // extend it.
  prom::Gathered g;
  EXPECT_TRUE(prom::defaultRegistry().gather(g));
  std::string body, out;
  prom::encode(g, prom::Format::Text, body);
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at) + 1;
    std::string_view line(body.data() + at, end - at);
    if (line.starts_with("# HELP " + name + " ") || line.starts_with("# TYPE " + name + " ") ||
        line.starts_with(name + " ") || line.starts_with(name + "{")) {
      out += line;
    }
    at = end;
  }
  return out;
}

class MetricsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registry outlives each test, so registering the built-ins twice would clash. The null
    // check makes this run once per process.
    if (uptimeGauge == nullptr) createBuiltinMetrics();
  }
  void TearDown() override {
    // Both are process-wide options; clearing them keeps one test's prefix or logging from
    // reaching the next test.
    promPrefix.clear();
    debug = false;
  }
};

TEST_F(MetricsTest, BuiltinMetricsExist) {
  ASSERT_NE(uptimeGauge, nullptr);
  ASSERT_NE(messageCounter, nullptr);
  EXPECT_GE(uptimeGauge->value(), 0.0);
  EXPECT_EQ(messageCounter->value(), 0.0);
}

// Gives an entry a node list line, which then shows as line N in fatal messages. Entries without
// one leave that part out.
NodeConfig at(int line, NodeConfig config) {
  config.Line = line;
  return config;
}

// Each case ends start-up with its fatal line, naming the entry and the key: the first fault in
// node list order, found before anything is registered or logged.
TEST_F(MetricsTest, RefusedNodeListsEndStartUpNamingTheEntry) {
  // A text value, not a number, so it shows that extractBit must hold a YAML integer rather than
  // something that prints as one.
  const yaml::Value text3 = yaml::Value::text("3");
  struct Case {
    // The prefix is joined to each metricName with an underscore before the check, so 1x with a
    // gives 1x_a, which is refused for its leading digit. Names the built-in metrics already hold
    // are refused as duplicates. extractBit is refused as text, a float, a boolean, or the uint64
    // maximum.
    const char* prefix;
    std::vector<NodeConfig> nodes;
    const char* line;  // regex of the fatal line, the only line written
  } cases[] = {
      {"",
       {at(1, entry("i=1", "dup_a")), at(3, entry("i=2", "dup_a"))},
       "Failed to register metric dup_a: entry 2 \\(line 3, node i=2\\) has the metricName of "
       "entry 1 \\(line 1, node i=1\\), and entries that share a metricName must all have "
       "labels"},
      {"",
       {entry("i=1", "a"), at(4, entry("", "b"))},
       "Node list entry 2 \\(line 4\\) has no nodeName"},
      {"plant",
       {entry("i=1", "a"), at(4, entry("i=2", ""))},
       "Node list entry 2 \\(line 4, node i=2\\) has no metricName"},
      {"",
       {at(1, entry("i=1", "a")), at(2, entry("ns=1,s=x", "b"))},
       "Node list entry 2 \\(line 2, node ns=1,s=x\\) has an invalid nodeName: opcua: invalid "
       "node id: ns=1,s=x"},
      {"",
       {entry("nsu=urn:x;s=y", "a")},
       "entry 1 \\(node nsu=urn:x;s=y\\) has an invalid nodeName: opcua: namespace urls"},
      {"",
       {entry("i=1", "has-dash")},
       "Failed to register metric has-dash: metricName of entry 1 \\(node i=1\\): \"has-dash\" "
       "is not a valid metric name"},
      {"", {entry("i=1", "has blank")}, "\"has blank\" is not a valid metric name"},
      {"1x",
       {entry("i=1", "a")},
       "Failed to register metric 1x_a: metricName of entry 1 \\(node i=1\\): \"1x_a\" is not"},
      {"",
       {entry("i=1", "a"), at(7, entry("i=2", "gantrel_uptime_seconds"))},
       "Failed to register metric gantrel_uptime_seconds: metricName of entry 2 \\(line 7, node "
       "i=2\\): metric \"gantrel_uptime_seconds\" is already registered"},
      {"", {entry("i=1", "gantrel_build_info")}, "metric \"gantrel_build_info\" is already"},
      {"",
       {entry("i=1", "gantrel_gauges_without_sample")},
       "\"gantrel_gauges_without_sample\" is already"},
      {"", {entry("i=1", "process_open_fds")}, "metric \"process_open_fds\" is already"},
      {"",
       {at(5, entry("i=1", "x", text3))},
       "Invalid extractBit 3 in entry 1 \\(line 5, node i=1\\) of metric x: the bit number must "
       "be an integer"},
      {"", {entry("i=1", "y", yaml::Value::floating(3.5))}, "Invalid extractBit 3.5 in entry 1"},
      {"", {entry("i=1", "z", yaml::Value::boolean(true))}, "Invalid extractBit true"},
      {"",
       {entry("i=1", "w", yaml::Value::unsignedInteger(18446744073709551615u))},
       "Invalid extractBit 18446744073709551615"},
      // The first fault in node list order wins, whatever its kind; within an entry, the first
      // key.
      {"",
       {entry("i=1", "f"), entry("i=2", "g", text3), entry("i=3", "f")},
       "Invalid extractBit 3 in entry 2"},
      {"",
       {entry("i=1", "f"), entry("i=2", "f"), entry("i=3", "g", text3)},
       "Failed to register metric f: entry 2"},
      {"",
       {entry("i=1", "f"), entry("i=2", "g-h", text3), entry("", "f")},
       "Failed to register metric g-h: metricName of entry 2"},
      {"",
       {entry("i=1", "ok"), entry("i=2", "")},
       "Node list entry 2 \\(node i=2\\) has no metricName"},
  };
  for (const auto& c : cases) {
    promPrefix = c.prefix;
    // EXPECT_EXIT runs createMetrics in a child process, so nothing it registers reaches this
    // process. The anchored regex allows exactly one line: a date and time, then the expected
    // text.
    EXPECT_EXIT(createMetrics(c.nodes), testing::ExitedWithCode(1),
                "^[0-9/]+ [0-9:]+ [^\n]*" + std::string(c.line) + "[^\n]*\n$")
        << c.line;
  }
}

// Entries that share a metric name: one family when every one has labels, with the same names,
// other values and agreeing help texts; else start-up ends naming both entries. Label names must
// be valid.
TEST_F(MetricsTest, EntriesOfOneNameMustFormAFamily) {
  struct Case {
    // Label sets are compared by name only, so {b} against {a, b} fails. Two entries with
    // identical names and values fail. A help text may be missing on some entries but must match
    // where given; a newline in it is shown escaped. Label names that start with __ or a digit,
    // hold a dash, or are empty are refused.
    const char* prefix;
    std::vector<NodeConfig> nodes;
    const char* line;  // regex of the fatal line, which ends the output
  } cases[] = {
      {"",
       {labelled("i=1", "t", {{"b", "1"}}), entry("i=2", "t")},
       "Failed to register metric t: entry 2 \\(node i=2\\) has no labels, and entry 1 \\(node "
       "i=1\\) of the same name has\n"},
      {"",
       {entry("i=1", "t"), labelled("i=2", "t", {{"b", "1"}})},
       "Failed to register metric t: entry 2 \\(node i=2\\) has labels, and entry 1 \\(node "
       "i=1\\) of the same name has none\n"},
      {"plant",
       {labelled("i=1", "t", {{"b", "1"}}), entry("i=5", "u"),
        labelled("i=2", "t", {{"b", "2"}, {"a", "1"}})},
       "Failed to register metric plant_t: entry 3 \\(node i=2\\) has the labels \\{a, b\\}, and "
       "entry 1 \\(node i=1\\) of the same name \\{b\\}\n"},
      {"",
       {labelled("i=1", "t", {{"b", "1"}, {"a", "x"}}),
        labelled("i=2", "t", {{"a", "x"}, {"b", "2"}}),
        labelled("i=1", "t", {{"b", "1"}, {"a", "x"}})},
       "Failed to register metric t: entry 3 \\(node i=1\\) has the same labels as entry 1 \\(node "
       "i=1\\): \\{a=\"x\", b=\"1\"\\}\n"},
      {"",
       {labelled("i=1", "t", {{"b", "1"}}), labelled("i=2", "t", {{"b", "2"}}, "Boiler water"),
        labelled("i=3", "t", {{"b", "3"}}, "Boiler\nwater")},
       "Failed to register metric t: entry 3 \\(node i=3\\) gives the help text "
       "\"Boiler\\\\nwater\", and entry 2 \\(node i=2\\) of the same name \"Boiler water\"\n"},
      {"",
       {at(2, labelled("i=1", "t", {{"__b", "1"}}))},
       "Failed to register metric t: labels of entry 1 \\(line 2, node i=1\\): \"__b\" is not a "
       "valid label name\n"},
      {"",
       {labelled("i=1", "t", {{"1b", "1"}}), labelled("i=2", "t", {{"1b", "2"}})},
       "labels of entry 1 \\(node i=1\\): \"1b\" is not a valid label name\n"},
      {"", {labelled("i=1", "t", {{"b-c", "1"}})}, "\"b-c\" is not a valid label name\n"},
      {"", {labelled("i=1", "t", {{"", "1"}})}, "\"\" is not a valid label name\n"},
  };
  // These regexes are not anchored, so the date, time and earlier log lines may come first. The
  // final line feed in each pattern still pins the end of the message.
  for (const auto& c : cases) {
    promPrefix = c.prefix;
    EXPECT_EXIT(createMetrics(c.nodes), testing::ExitedWithCode(1), c.line) << c.line;
  }
}

// A family's samples in node list order, labels in byte order of their names and escaped as the
// text format needs; each sample has its own value, withdrawal and bit.
TEST_F(MetricsTest, LabelledEntriesAreSamplesOfOneFamily) {
  promPrefix = "plant";
  // The creation log lines go to the capture and are discarded.
  StderrCapture quiet;
  HandlerMap map = createMetrics(
      {labelled("ns=2;s=B2", "boiler_celsius", {{"line", "1"}, {"boiler", "2"}}),
       labelled("ns=2;s=B1", "boiler_celsius", {{"line", "1"}, {"boiler", "1"}},
                "Boiler water temperature"),
       entry("ns=2;s=Other", "other"),
       labelled("ns=2;s=B3", "boiler_celsius", {{"line", "q\"b\\s\nn"}, {"boiler", "3"}}),
       labelled("ns=2;s=Word", "boiler_ok", {{"boiler", "1"}}, std::nullopt,
                yaml::Value::integer(1)),
       labelled("ns=2;s=Word", "boiler_ok", {{"boiler", "2"}}, std::nullopt,
                yaml::Value::integer(2))});
  quiet.restore();
  // No sample before the first value.
  EXPECT_EQ(familyText("plant_boiler_celsius"), "");

  // B2 gets no value yet, so only B1 and B3 appear. Label pairs are sorted by name, boiler before
  // line, and the quote, backslash and newline in B3's line label are escaped. The help comes from
  // B1, the only entry that gives one. uint16 2 has bit 1 set and bit 2 clear, so boiler_ok reads
  // 1 and 0.
  handleMessage("ns=2;s=B1", opcua::Variant::make(81.5), map);
  handleMessage("ns=2;s=B3", opcua::Variant::make(79.0), map);
  handleMessage("ns=2;s=Word", opcua::Variant::make(uint16_t{2}), map);
  EXPECT_EQ(familyText("plant_boiler_celsius"),
            "# HELP plant_boiler_celsius Boiler water temperature\n"
            "# TYPE plant_boiler_celsius gauge\n"
            "plant_boiler_celsius{boiler=\"1\",line=\"1\"} 81.5\n"
            "plant_boiler_celsius{boiler=\"3\",line=\"q\\\"b\\\\s\\nn\"} 79\n");
  EXPECT_EQ(familyText("plant_boiler_ok"),
            "# HELP plant_boiler_ok From OPC UA\n"
            "# TYPE plant_boiler_ok gauge\n"
            "plant_boiler_ok{boiler=\"1\"} 1\n"
            "plant_boiler_ok{boiler=\"2\"} 0\n");

  // B2's first value adds its sample while withdrawing B1 removes B1's. other was registered but
  // never received a value, so it has no sample.
  handleMessage("ns=2;s=B2", opcua::Variant::make(80.0), map);
  withdrawRecords(map, *map.index("ns=2;s=B1"), 0x808C0000);
  EXPECT_EQ(familyText("plant_boiler_celsius"),
            "# HELP plant_boiler_celsius Boiler water temperature\n"
            "# TYPE plant_boiler_celsius gauge\n"
            "plant_boiler_celsius{boiler=\"2\",line=\"1\"} 80\n"
            "plant_boiler_celsius{boiler=\"3\",line=\"q\\\"b\\\\s\\nn\"} 79\n");
  EXPECT_EQ(gaugeValue("plant_other"), std::nullopt);
}

// The shipped node lists make their metrics (with a prefix, apart from the other tests' ones);
// the demo's boilers are one family per quantity.
TEST_F(MetricsTest, ExampleNodeListsMakeTheirMetrics) {
  std::vector<HandlerMap> maps;
  // Each shipped node list is parsed from the examples folder and registered under the prefix
  // example. The maps are kept so values can be fed to the demo list.
  for (std::string name : {"nodes", "nodes-demo"}) {
    NodeListResult list =
        readConfigFile(std::string(GANTREL_SOURCE_DIR) + "/examples/" + name + ".yaml");
    ASSERT_FALSE(list.error) << name;
    promPrefix = "example";
    StderrCapture quiet;
    maps.push_back(createMetrics(std::move(list.nodes)));
  }
  // Boiler 2 arrives before boiler 1, yet the scrape lists boiler 1 first.
  handleMessage("ns=1;s=Demo.Boiler2.Temperature", opcua::Variant::make(76.5), maps[1]);
  handleMessage("ns=1;s=Demo.Boiler1.Temperature", opcua::Variant::make(82.0), maps[1]);
  EXPECT_EQ(familyText("example_demo_boiler_temperature_celsius"),
            "# HELP example_demo_boiler_temperature_celsius Boiler water temperature in degrees "
            "Celsius\n"
            "# TYPE example_demo_boiler_temperature_celsius gauge\n"
            "example_demo_boiler_temperature_celsius{boiler=\"1\"} 82\n"
            "example_demo_boiler_temperature_celsius{boiler=\"2\"} 76.5\n");
}

// Counted from the gauges at each scrape: every sample of a family, until its first value and
// again while withdrawn.
TEST_F(MetricsTest, GaugesWithoutSampleCountsTheNodeGaugesShowingNone) {
  // -1 marks a missing gantrel_gauges_without_sample family, which the ASSERT_GE below then
  // rejects.
  auto without = [] { return gaugeValue("gantrel_gauges_without_sample").value_or(-1); };
  const double before = without();
  ASSERT_GE(before, 0);
  StderrCapture quiet;
  HandlerMap map = createMetrics({labelled("ns=3;s=A", "ws_family", {{"n", "1"}}),
                                  labelled("ns=3;s=B", "ws_family", {{"n", "2"}}),
                                  entry("ns=3;s=A", "ws_bit", yaml::Value::integer(0))});
  quiet.restore();
  // Three new gauges start without a sample: two family samples and ws_bit. Node A feeds two
  // records, its family sample and ws_bit (bit 0 of 1), so one value clears two. B clears the
  // third. Withdrawing A brings its two back.
  EXPECT_EQ(without(), before + 3);
  handleMessage("ns=3;s=A", opcua::Variant::make(uint16_t{1}), map);
  EXPECT_EQ(without(), before + 1);
  handleMessage("ns=3;s=B", opcua::Variant::make(2.0), map);
  EXPECT_EQ(without(), before);
  withdrawRecords(map, *map.index("ns=3;s=A"), 0x808C0000);
  EXPECT_EQ(without(), before + 2);
}

// The build info sample carries the version constant as its label and holds 1.
TEST_F(MetricsTest, BuildInfoCarriesTheVersion) {
  EXPECT_EQ(familyText("gantrel_build_info"),
            "# HELP gantrel_build_info A metric with a constant '1' value labeled by the "
            "version from which gantrel was built.\n"
            "# TYPE gantrel_build_info gauge\n"
            "gantrel_build_info{version=\"" +
                std::string(version) + "\"} 1\n");
}

// The prefix goes into the registered name, plant_temp, while the creation log names the metric as
// the entry wrote it. Registering plant_temp again fails, showing the name is taken.
TEST_F(MetricsTest, PrefixNamesTheGaugeButNotTheLogLine) {
  promPrefix = "plant";
  StderrCapture capture;
  HandlerMap map = createMetrics({entry("ns=2;s=T", "temp"), entry("ns=2;s=E", "e")});
  capture.restore();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Created prom metric temp for OPC UA node ns=2;s=T",
                                      "Created prom metric e for OPC UA node ns=2;s=E"}));
  // Registered, without a sample until the node's first value.
  EXPECT_EQ(gaugeValue("plant_temp"), std::nullopt);
  EXPECT_EQ(gaugeValue("plant_e"), std::nullopt);
  EXPECT_FALSE(prom::defaultRegistry().addGauge("plant_temp", "From OPC UA"));
}

// map.size counts distinct node texts, and find returns the node's three records in node list
// order. A failing record (bit 40 of a 2-byte value) is logged, the next records still run, and
// word_hi keeps no sample. Keys match the written text exactly, so i=85 and s=Unknown find
// nothing, log nothing, and objects stays empty. word_bit is bit 1 of 2, so it reads 1.
TEST_F(MetricsTest, DispatchRunsEveryRecordOfTheKeyInOrderPastErrors) {
  HandlerMap map = createMetrics(
      {entry("ns=2;s=Word", "word_hi", yaml::Value::integer(40)), entry("ns=2;s=Word", "word"),
       entry("ns=2;s=Word", "word_bit", yaml::Value::integer(1)), entry("ns=0;i=85", "objects")});
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.find("ns=2;s=Word").size(), 3u);
  debug = true;
  StderrCapture capture;
  handleMessage("ns=2;s=Word", opcua::Variant::make(uint16_t{2}), map);
  handleMessage("i=85", opcua::Variant::make(1.0), map);  // canonical, but not the key written
  handleMessage("s=Unknown", opcua::Variant::make(1.0), map);
  capture.restore();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Handling ns=2;s=Word --> word_hi",
                "Error handling opcua value: Bit 40 out of range for 2-byte value (word_hi)",
                "Handling ns=2;s=Word --> word",
                "Handling ns=2;s=Word --> word_bit",
            }));
  EXPECT_EQ(gaugeValue("word"), 2.0);
  EXPECT_EQ(gaugeValue("word_bit"), 1.0);
  EXPECT_EQ(gaugeValue("word_hi"), std::nullopt);
  EXPECT_EQ(gaugeValue("objects"), std::nullopt);

  // A withdrawal takes every gauge of the node away, until values come again.
  debug = true;
  StderrCapture withdrawn;
  // Withdrawal clears the gauge of every record of the node and logs the status. The next value
  // restores both gauges, and bit 1 of 1 reads 0.
  withdrawRecords(map, *map.index("ns=2;s=Word"), 0x808C0000);
  withdrawn.restore();
  debug = false;
  EXPECT_EQ(withdrawn.messages(),
            (std::vector<std::string>{
                "Withdrew the gauges of node ns=2;s=Word: status There has been a failure in the "
                "sensor from which the value is derived by the device/data source. "
                "StatusBadSensorFailure (0x808C0000)"}));
  EXPECT_EQ(gaugeValue("word"), std::nullopt);
  EXPECT_EQ(gaugeValue("word_bit"), std::nullopt);
  handleMessage("ns=2;s=Word", opcua::Variant::make(uint16_t{1}), map);
  EXPECT_EQ(gaugeValue("word"), 1.0);
  EXPECT_EQ(gaugeValue("word_bit"), 0.0);
}

// Entries whose text is not canonical never receive a value: start-up says so, with the text
// to write instead.
TEST_F(MetricsTest, NamesEveryEntryThatCanNeverUpdate) {
  // i=85 is already canonical and gets no warning, while the repeated ns=0;i=85 is warned about
  // once per entry. Each warning gives the canonical text to use, except for the opaque id, which
  // has none.
  StderrCapture capture;
  HandlerMap map =
      createMetrics({entry("ns=0;i=85", "nc_objects"), entry("i=85", "nc_objects_ok"),
                     entry("ns=2;Temperature", "nc_temp"), entry("ns=1;i=007", "nc_seven"),
                     entry("ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", "nc_guid"),
                     entry("ns=1;b=AQID", "nc_opaque"), entry("ns=0;i=85", "nc_objects_again")});
  capture.restore();
  std::vector<std::string> warnings;
  for (const std::string& line : capture.messages()) {
    if (!line.starts_with("Created prom metric")) warnings.push_back(line);
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "Node ns=0;i=85 of metric nc_objects is not in canonical form and will never update: "
          "write it as i=85",
          "Node ns=2;Temperature of metric nc_temp is not in canonical form and will never "
          "update: write it as ns=2;s=Temperature",
          "Node ns=1;i=007 of metric nc_seven is not in canonical form and will never update: "
          "write it as ns=1;i=7",
          "Node ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63 of metric nc_guid is not in "
          "canonical form and will never update: write it as "
          "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63",
          "Node ns=1;b=AQID of metric nc_opaque will never update: an opaque node id has no text "
          "that names it canonically (its values arrive as ns=1;o=AQID)",
          "Node ns=0;i=85 of metric nc_objects_again is not in canonical form and will never "
          "update: write it as i=85",
      }));
}

// Lookups of many nodes, each named by two entries far apart in the node list.
TEST(HandlerMapTest, GroupsEachNodesRecordsInNodeListOrder) {
  // The two passes place each node's two entries 1000 entries apart. The map is built from entries
  // and handlers of equal length; the handlers hold a null gauge and never run here.
  constexpr int kNodes = 1000;
  std::vector<NodeConfig> entries;
  for (const char* metric : {"a", "b"}) {
    for (int i = 0; i < kNodes; ++i) {
      entries.push_back(entry("ns=1;s=N" + std::to_string(i), metric + std::to_string(i)));
    }
  }
  entries.push_back(entry("i=85", "objects"));
  HandlerMap map(entries, std::vector<EntryHandler>(entries.size(), OpcValueHandler(nullptr)));
  ASSERT_EQ(map.size(), kNodes + 1u);
  for (int i = 0; i < kNodes; ++i) {
    std::string node = "ns=1;s=N" + std::to_string(i);
    // node(i) numbers distinct nodes by first appearance, so node i is the one from the first
    // pass.
    ASSERT_EQ(map.node(i), node);
    auto found = map.find(node);
    ASSERT_EQ(found.size(), 2u) << node;
    EXPECT_EQ(found[0].metricName, "a" + std::to_string(i));
    EXPECT_EQ(found[1].metricName, "b" + std::to_string(i));
  }
  EXPECT_EQ(map.node(kNodes), "i=85");
  EXPECT_EQ(map.find("i=85").size(), 1u);
  // A node past the last one, a non-canonical spelling of a present key, and an empty map all find
  // nothing.
  EXPECT_TRUE(map.find("ns=1;s=N1000").empty());
  EXPECT_TRUE(map.find("ns=0;i=85").empty());
  EXPECT_TRUE(HandlerMap().find("i=85").empty());
}

}  // namespace
}  // namespace gantrel
