#include "src/metrics.h"

#include <gtest/gtest.h>

#include "src/options.h"
#include "tests/support/gauge_value.h"
#include "tests/support/stderr_capture.h"

namespace gantrel {
namespace {

NodeConfig entry(std::string node, std::string metric, yaml::Value bit = {}) {
  return NodeConfig{std::move(node), std::move(metric), std::move(bit)};
}

class MetricsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (uptimeGauge == nullptr) createBuiltinMetrics();
  }
  void TearDown() override {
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

TEST_F(MetricsTest, RefusedGaugesEndStartUpNamingTheMetric) {
  struct Case {
    const char* prefix;
    std::vector<NodeConfig> nodes;
    const char* line;  // regex of the fatal line
  } cases[] = {
      {"", {entry("i=1", "dup_a"), entry("i=2", "dup_a")}, "Failed to register metric dup_a: "},
      {"", {entry("i=1", "")}, "Failed to register metric : "},
      {"", {entry("i=1", "has-dash")}, "Failed to register metric has-dash: "},
      {"", {entry("i=1", "has blank")}, "Failed to register metric has blank: "},
      {"",
       {entry("i=1", "gantrel_uptime_seconds")},
       "Failed to register metric gantrel_uptime_seconds: "},
      {"", {entry("i=1", "process_open_fds")}, "Failed to register metric process_open_fds: "},
      {"",
       {entry("i=1", "x", yaml::Value::text("3"))},
       "Invalid extractBit 3 for OPC UA node i=1 \\(metric x\\)"},
      {"",
       {entry("i=1", "y", yaml::Value::floating(3.5))},
       "Invalid extractBit 3.5 for OPC UA node i=1 \\(metric y\\)"},
      {"", {entry("i=1", "z", yaml::Value::boolean(true))}, "Invalid extractBit true"},
      {"",
       {entry("i=1", "w", yaml::Value::unsignedInteger(18446744073709551615u))},
       "Invalid extractBit 18446744073709551615"},
  };
  for (const auto& c : cases) {
    promPrefix = c.prefix;
    EXPECT_EXIT(createMetrics(c.nodes), testing::ExitedWithCode(1), c.line) << c.line;
  }
}

TEST_F(MetricsTest, PrefixNamesTheGaugeButNotTheLogLine) {
  promPrefix = "plant";
  StderrCapture capture;
  HandlerMap map = createMetrics({entry("ns=2;s=T", "temp"), entry("ns=2;s=E", "")});
  capture.restore();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Created prom metric temp for OPC UA node ns=2;s=T",
                                      "Created prom metric  for OPC UA node ns=2;s=E"}));
  // Registered, without a sample until the node's first value.
  EXPECT_EQ(gaugeValue("plant_temp"), std::nullopt);
  EXPECT_EQ(gaugeValue("plant_"), std::nullopt);
  EXPECT_FALSE(prom::defaultRegistry().addGauge("plant_temp", "From OPC UA"));
}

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
    ASSERT_EQ(map.node(i), node);
    auto found = map.find(node);
    ASSERT_EQ(found.size(), 2u) << node;
    EXPECT_EQ(found[0].metricName, "a" + std::to_string(i));
    EXPECT_EQ(found[1].metricName, "b" + std::to_string(i));
  }
  EXPECT_EQ(map.node(kNodes), "i=85");
  EXPECT_EQ(map.find("i=85").size(), 1u);
  EXPECT_TRUE(map.find("ns=1;s=N1000").empty());
  EXPECT_TRUE(map.find("ns=0;i=85").empty());
  EXPECT_TRUE(HandlerMap().find("i=85").empty());
}

}  // namespace
}  // namespace gantrel
