#include "src/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/support/stderr_capture.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(EventSummaryCounter, CountsPerChannelAndInTotal) {
  EventSummaryCounter c(5min);
  c.Inc("ns=2;s=A");
  c.Inc("ns=2;s=A");
  c.Inc("i=85");
  EXPECT_EQ(c.Total, 3);
  EXPECT_EQ(c.Counts.at("ns=2;s=A"), 2);
  EXPECT_EQ(c.Counts.at("i=85"), 1);
  c.Reset();
  EXPECT_EQ(c.Total, 0);
  EXPECT_TRUE(c.Counts.empty());
}

// The summary's lines, sorted after the header (their order is none in particular).
std::vector<std::string> summaryLines(EventSummaryCounter& c) {
  StderrCapture capture;
  c.logSummary();
  capture.restore();
  auto lines = capture.messages();
  if (!lines.empty()) std::sort(lines.begin() + 1, lines.end());
  return lines;
}

// Channels known in advance count like Inc(), also across a Reset, and show up only once they
// had an event in the period; a text counted both ways shows once, with the sum.
TEST(EventSummaryCounter, KnownChannelsCountInRunsLikeInc) {
  EventSummaryCounter c(5min);
  const std::vector<std::string> names = {"ns=2;s=A", "i=85", "s=Quiet"};
  EventSummaryCounter::Channels channels(c, names.size(),
                                         [&](size_t i) -> std::string_view { return names[i]; });
  c.Inc("i=85");
  c.Add(channels, std::vector<uint32_t>{0, 1, 0});
  EXPECT_EQ(c.Total, 4);
  EXPECT_EQ(summaryLines(c), (std::vector<std::string>{
                                 "Received 4 events on 2 channels in the last 5m0s",
                                 "CHANNEL: i=85\tEVENTS: 2 (0.007 per second)",
                                 "CHANNEL: ns=2;s=A\tEVENTS: 2 (0.007 per second)",
                             }));
  c.Reset();
  c.Add(channels, std::vector<uint32_t>{1});
  c.Add(channels, std::vector<uint32_t>{1, 2});
  c.Inc("ns=2;s=A");
  EXPECT_EQ(c.Total, 4);
  EXPECT_EQ(summaryLines(c), (std::vector<std::string>{
                                 "Received 4 events on 3 channels in the last 5m0s",
                                 "CHANNEL: i=85\tEVENTS: 2 (0.007 per second)",
                                 "CHANNEL: ns=2;s=A\tEVENTS: 1 (0.003 per second)",
                                 "CHANNEL: s=Quiet\tEVENTS: 1 (0.003 per second)",
                             }));
  EXPECT_EQ(channels.name(2), "s=Quiet");
  c.Reset();
  EXPECT_EQ(summaryLines(c),
            std::vector<std::string>{"Received 0 events on 0 channels in the last 5m0s"});
}

TEST(EventSummaryCounter, SummaryLinesGiveTheRateOverTheConfiguredInterval) {
  EventSummaryCounter c(5min);
  for (int i = 0; i < 150; ++i) c.Inc("ns=2;s=Temperature");
  c.Inc("i=85");
  StderrCapture capture;
  c.logSummary();
  capture.restore();
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Received 151 events on 2 channels in the last 5m0s");
  EXPECT_TRUE(contains(lines, "CHANNEL: ns=2;s=Temperature\tEVENTS: 150 (0.500 per second)"));
  EXPECT_TRUE(contains(lines, "CHANNEL: i=85\tEVENTS: 1 (0.003 per second)"));
}

TEST(EventSummaryCounter, EmptyPeriodLogsOnlyTheHeader) {
  EventSummaryCounter c(1min);
  StderrCapture capture;
  c.logSummary();
  capture.restore();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Received 0 events on 0 channels in the last 1m0s"});
}

// Waits until the captured log has a line equal to `line`; false after a generous time-out.
bool waitForLine(const StderrCapture& capture, const std::string& line) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!contains(capture.messages(), line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(EventSummaryCounter, TaskLogsEachPeriodResetsAndExitsOnCancellation) {
  // Waits on the log rather than on the clock, so that a loaded machine cannot shift a tick
  // across a step: the stop comes right after the second tick, a whole interval before a third.
  EventSummaryCounter c(1s);
  std::stop_source ctx;
  StderrCapture capture;
  c.Start(ctx.get_token());
  ASSERT_TRUE(waitForLine(capture, "Starting 1s summary timer")) << capture.text();
  std::this_thread::sleep_for(100ms);  // the task resets the counts right after that line
  c.Inc("s=X");
  c.Inc("s=X");
  ASSERT_TRUE(waitForLine(capture, "Received 0 events on 0 channels in the last 1s"))
      << capture.text();
  ctx.request_stop();
  ASSERT_TRUE(waitForLine(capture, "Exiting summary printing loop")) << capture.text();
  capture.restore();
  EXPECT_EQ(
      capture.messages(),
      (std::vector<std::string>{
          "Starting 1s summary timer", "Received 2 events on 1 channels in the last 1s",
          "CHANNEL: s=X\tEVENTS: 2 (2.000 per second)",
          "Received 0 events on 0 channels in the last 1s", "Exiting summary printing loop"}));
}

TEST(EventSummaryCounter, NonPositiveIntervalTurnsTheSummaryOff) {
  EventSummaryCounter c(0s);
  std::stop_source ctx;
  StderrCapture capture;
  c.Start(ctx.get_token());
  ASSERT_TRUE(waitForLine(capture, "Summary timer off: interval 0s is not positive"))
      << capture.text();
  std::this_thread::sleep_for(50ms);  // room for a line that must not come
  capture.restore();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Summary timer off: interval 0s is not positive"});
}

}  // namespace
}  // namespace gantrel
