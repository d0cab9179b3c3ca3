#include "src/subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "lib/opcua/status.h"
#include "src/options.h"
#include "tests/support/gauge_value.h"
#include "tests/support/stderr_capture.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;

opcua::MonitoredItemNotification change(uint32_t handle, std::optional<double> value) {
  opcua::MonitoredItemNotification n;
  n.clientHandle = handle;
  if (value) {
    n.value.mask = 0x01;
    n.value.value = opcua::Variant::make(opcua::Value(*value));
  }
  return n;
}

// Each monitored item is dispatched and counted under its canonical text: a text written another
// way reaches the records of the node written canonically, if any, and items with the same
// canonical text share one summary line.
TEST(ChangeDispatch, RoutesAndCountsEachItemByItsCanonicalText) {
  if (uptimeGauge == nullptr) createBuiltinMetrics();
  eventSummaryCounter = NewEventSummaryCounter(5min);
  std::vector<NodeConfig> nodes = {
      {"ns=1;s=Temp", "cd_t1", {}},         {"ns=1;s=Temp", "cd_t2", {}},
      {"ns=0;i=85", "cd_objects_ns0", {}},  {"i=85", "cd_objects", {}},
      {"ns=0;i=2253", "cd_server_ns0", {}}, {"ns=00;i=2253", "cd_server_ns00", {}},
  };
  StderrCapture quiet;
  HandlerMap map = createMetrics(nodes);
  quiet.restore();
  ASSERT_EQ(map.size(), 5u);
  double messagesBefore = messageCounter->value();
  {
    ChangeDispatch dispatch(opcua::ItemHandles{101, map.size()}, map);
    auto dc = std::make_shared<opcua::DataChangeNotification>();
    // The changes without a value come first: they withdraw what the others then set.
    dc->monitoredItems = {change(101, {}), change(102, {}), change(101, 1.5),
                          change(102, 2),  change(103, 3),  change(104, 4),
                          change(105, 5),  change(106, 6),  change(100, 7)};
    opcua::DataChanges changes;
    changes.notifications.push_back(dc);
    changes.count = dc->monitoredItems.size();
    StderrCapture capture;
    dispatch.handle(changes, 7);
    capture.restore();
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "nil value received for node ns=1;s=Temp",
                                      "nil value received for node i=85",
                                      "[error ] sub=7 error=opcua: handle 106 not found",
                                      "[error ] sub=7 error=opcua: handle 100 not found",
                                  }));
    EXPECT_EQ(messageCounter->value() - messagesBefore, 5.0);
    EXPECT_EQ(gaugeValue("cd_t1"), 1.5);
    EXPECT_EQ(gaugeValue("cd_t2"), 1.5);
    EXPECT_EQ(gaugeValue("cd_objects"), 3.0);
    EXPECT_EQ(gaugeValue("cd_objects_ns0"), std::nullopt);
    EXPECT_EQ(gaugeValue("cd_server_ns0"), std::nullopt);

    StderrCapture summary;
    eventSummaryCounter->logSummary();
    summary.restore();
    auto lines = summary.messages();
    ASSERT_FALSE(lines.empty());
    std::sort(lines.begin() + 1, lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Received 5 events on 3 channels in the last 5m0s",
                         "CHANNEL: i=2253\tEVENTS: 2 (0.007 per second)",
                         "CHANNEL: i=85\tEVENTS: 2 (0.007 per second)",
                         "CHANNEL: ns=1;s=Temp\tEVENTS: 1 (0.003 per second)",
                     }));

    // The debug lines name the canonical text too.
    dc->monitoredItems = {change(102, 8)};
    changes.count = 1;
    debug = true;
    StderrCapture debugLines;
    dispatch.handle(changes, 7);
    debugLines.restore();
    debug = false;
    EXPECT_EQ(debugLines.messages(),
              (std::vector<std::string>{
                  "[message ] sub=7 ts=0001-01-01T00:00:00Z node=i=85 value=8",
                  "Handling i=85 --> cd_objects",
              }));
  }
  eventSummaryCounter.reset();
}

// A change whose status says the value is not a current reading (Bad, or Uncertain with the last
// usable value) or that brings no reading (no value, a Null) withdraws every gauge of its node,
// value and bit gauges alike, until a change with another status brings a value. Each step
// follows the one before on the same node.
TEST(ChangeDispatch, WithdrawsTheGaugesOfAValueTheServerDoesNotVouchFor) {
  if (uptimeGauge == nullptr) createBuiltinMetrics();
  eventSummaryCounter = NewEventSummaryCounter(5min);
  StderrCapture quiet;
  HandlerMap map = createMetrics(
      {{"ns=1;s=Level", "wd_level", {}}, {"ns=1;s=Level", "wd_bit1", yaml::Value::integer(1)}});
  quiet.restore();
  // The dispatch's summary channels go before eventSummaryCounter does.
  auto dispatch = std::make_unique<ChangeDispatch>(opcua::ItemHandles{1, map.size()}, map);
  struct Step {
    const char* what;
    opcua::DataValue value;
    std::optional<double> level, bit1;
    bool counted;
  };
  auto dv = [](std::optional<opcua::Variant> v, std::optional<uint32_t> status) {
    opcua::DataValue d;
    if (v) {
      d.mask |= 0x01;
      d.value = *v;
    }
    if (status) {
      d.mask |= 0x02;
      d.status.code = *status;
    }
    return d;
  };
  auto num = [](uint16_t v) { return opcua::Variant::make(opcua::Value(v)); };
  opcua::DataValue statusWithoutBit = dv(num(9), {});
  statusWithoutBit.status.code = 0x80000000;  // not on the wire: the mask says Good
  const Step steps[] = {
      {"first value", dv(num(6), {}), 6, 1, true},
      {"Bad_SensorFailure with a value", dv(num(7), 0x808C0000), {}, {}, true},
      {"Good again", dv(num(2), 0), 2, 1, true},
      {"Uncertain, other than last usable value: published", dv(num(3), 0x40920000), 3, 1, true},
      {"UncertainLastUsableValue", dv(num(4), 0x40900000), {}, {}, true},
      {"Good with a status bit that is not sent", statusWithoutBit, 9, 0, true},
      {"UncertainNoCommunicationLastUsableValue, info bits set",
       dv(num(5), 0x408F0400),
       {},
       {},
       true},
      {"GoodClamped", dv(num(10), 0x30000), 10, 1, true},
      {"Bad_NoCommunication without a value", dv({}, 0x80310000), {}, {}, false},
      {"Good, but a value that converts to nothing",
       dv(opcua::Variant::make(opcua::Value(opcua::String("x"))), 0),
       {},
       {},
       true},
      {"a value again", dv(num(2), {}), 2, 1, true},
      {"a Null variant with a Good status", dv(opcua::Variant{}, 0), {}, {}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto dc = std::make_shared<opcua::DataChangeNotification>();
    opcua::MonitoredItemNotification n;
    n.clientHandle = 1;
    n.value = step.value;
    dc->monitoredItems = {n};
    opcua::DataChanges changes;
    changes.notifications.push_back(dc);
    changes.count = 1;
    double before = messageCounter->value();
    StderrCapture capture;
    dispatch->handle(changes, 7);
    capture.restore();
    EXPECT_EQ(gaugeValue("wd_level"), step.level);
    EXPECT_EQ(gaugeValue("wd_bit1"), step.bit1);
    EXPECT_EQ(messageCounter->value() - before, step.counted ? 1.0 : 0.0);
    std::vector<std::string> lines = capture.messages();
    bool nil = std::find(lines.begin(), lines.end(), "nil value received for node ns=1;s=Level") !=
               lines.end();
    EXPECT_EQ(nil, !step.counted) << testing::PrintToString(lines);
  }

  // With -debug each withdrawal names the node and the status.
  auto dc = std::make_shared<opcua::DataChangeNotification>();
  opcua::MonitoredItemNotification n;
  n.clientHandle = 1;
  n.value = dv(num(1), 0x80310000);
  dc->monitoredItems = {n};
  opcua::DataChanges changes;
  changes.notifications.push_back(dc);
  changes.count = 1;
  debug = true;
  StderrCapture debugLines;
  dispatch->handle(changes, 7);
  debugLines.restore();
  debug = false;
  ASSERT_EQ(debugLines.messages().size(), 2u);
  EXPECT_EQ(debugLines.messages()[1],
            "Withdrew the gauges of node ns=1;s=Level: status " + opcua::statusText(0x80310000));
  EXPECT_NE(debugLines.messages()[1].find("BadNoCommunication (0x80310000)"), std::string::npos);
  dispatch.reset();
  eventSummaryCounter.reset();
}

}  // namespace
}  // namespace gantrel
