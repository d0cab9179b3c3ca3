// The names gantrel-browse gives: snake_case, metric names from browse paths, label names from
// type names, unique names, and the names gantrel keeps for its own metrics.
#include "browse/names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "lib/prom/handler.h"
#include "lib/prom/registry.h"
#include "src/metrics.h"

namespace browse {
namespace {

// Words break before a capital that follows a lowercase letter or digit and before the last
// capital of a run ("PLCStatus"); digits stay with the word before; runs of other characters
// become one underscore, trimmed at both ends; text with no ASCII letters or digits gives "".
TEST(Names, SnakeCase) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Temperature", "temperature"},
      {"Boiler1Temperature", "boiler1_temperature"},
      {"boilerTemp", "boiler_temp"},
      {"PLCStatus", "plc_status"},
      {"IOStatus2", "io_status2"},
      {"PT100Value", "pt100_value"},
      {"ABC", "abc"},
      {"already_snake_case", "already_snake_case"},
      {"Line 1 / Speed", "line_1_speed"},
      {"Temp (°C)", "temp_c"},
      {"__a__b__", "a_b"},
      {"2ndFloor", "2nd_floor"},
      {"Tank #1: Level", "tank_1_level"},
      {"温度", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(snakeCase(c.in), c.out) << c.in;
}

// Parts that snake-case to "" are dropped, a leading digit gets an underscore, and a path with
// nothing left gives "unnamed".
TEST(Names, MetricNameOfABrowsePath) {
  struct Case {
    std::vector<std::string_view> path;
    std::string_view out;
  } cases[] = {
      {{"Plant", "Area1", "Boiler1", "Temperature"}, "plant_area1_boiler1_temperature"},
      {{"ServerStatus", "CurrentTime"}, "server_status_current_time"},
      {{"1stFloor", "Temp"}, "_1st_floor_temp"},
      {{"温度", "Tank"}, "tank"},
      {{"温度"}, "unnamed"},
      {{}, "unnamed"},
  };
  for (const Case& c : cases) {
    std::string name = metricName(c.path);
    EXPECT_EQ(name, c.out);
    EXPECT_TRUE(prom::validMetricName(name)) << name;
  }
}

// A trailing "Type" is dropped unless it is the whole name; "" comes back where the result would
// start or end with a digit, or where no ASCII letters are left.
TEST(Names, LabelNameOfAType) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"BoilerType", "boiler"},
      {"PumpUnit", "pump_unit"},
      {"Type", "type"},
      {"2WayValveType", ""},
      {"Level2Type", ""},
      {"LevelType", "level"},
      {"Level2AreaType", "level2_area"},
      {"温度", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(typeLabelName(c.in), c.out) << c.in;
}

// A repeat takes the lowest free suffix from _2, skipping names wanted later in the list ("a_2")
// and reserved names, which take _2 even at their first use.
TEST(Names, UniqueNamesInOrderAvoidingWantedAndReservedOnes) {
  EXPECT_THAT(
      uniqueNames({"a", "b", "a", "a_2", "a", "gantrel_uptime_seconds", "process_open_fds"}),
      ::testing::ElementsAre("a", "b", "a_3", "a_2", "a_4", "gantrel_uptime_seconds_2",
                             "process_open_fds_2"));
}

// gantrel refuses a node's metric with the name of one of its own: the reserved names must be
// exactly those.
TEST(Names, ReservedNamesAreGantrelsOwnMetrics) {
  gantrel::createBuiltinMetrics();
  auto handler = prom::MetricsHandler::create(prom::defaultRegistry());
  ASSERT_TRUE(handler) << handler.error().text();
  prom::Gathered gathered;
  ASSERT_TRUE(prom::defaultRegistry().gather(gathered));
  std::set<std::string_view> reserved(reservedMetricNames().begin(), reservedMetricNames().end());
  std::vector<std::string_view> names;
  for (const prom::GaugeFamilyRecord& f : *gathered.gauges) names.push_back(f.name);
  for (const prom::CollectedFamily& f : gathered.collected) names.push_back(f.family.name);
  // Each gathered family must be reserved, and each reserved name must be refused as a new gauge,
  // so the two sets are equal.
  for (std::string_view name : names) EXPECT_EQ(reserved.count(name), 1u) << name;
  for (std::string_view name : reserved) {
    EXPECT_FALSE(prom::defaultRegistry().addGauge(std::string(name), "From OPC UA")) << name;
  }
}

}  // namespace
}  // namespace browse
