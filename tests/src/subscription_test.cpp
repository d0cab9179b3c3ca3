#include "src/subscription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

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
    dc->monitoredItems = {change(101, 1.5), change(102, 2),  change(103, 3),
                          change(104, 4),   change(105, 5),  change(106, 6),
                          change(101, {}),  change(102, {}), change(100, 7)};
    opcua::DataChanges changes;
    changes.notifications.push_back(dc);
    changes.count = dc->monitoredItems.size();
    StderrCapture capture;
    dispatch.handle(changes, 7);
    capture.restore();
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "[error ] sub=7 error=opcua: handle 106 not found",
                                      "nil value received for node ns=1;s=Temp",
                                      "nil value received for node i=85",
                                      "[error ] sub=7 error=opcua: handle 100 not found",
                                  }));
    EXPECT_EQ(messageCounter->value() - messagesBefore, 5.0);
    EXPECT_EQ(gaugeValue("cd_t1"), 1.5);
    EXPECT_EQ(gaugeValue("cd_t2"), 1.5);
    EXPECT_EQ(gaugeValue("cd_objects"), 3.0);
    EXPECT_EQ(gaugeValue("cd_objects_ns0"), 0.0);
    EXPECT_EQ(gaugeValue("cd_server_ns0"), 0.0);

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

}  // namespace
}  // namespace gantrel
