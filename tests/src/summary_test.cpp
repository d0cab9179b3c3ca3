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

TEST(EventSummaryCounter, TaskLogsEachPeriodResetsAndExitsOnCancellation) {
  EventSummaryCounter c(300ms);
  std::stop_source ctx;
  StderrCapture capture;
  c.Start(ctx.get_token());
  std::this_thread::sleep_for(50ms);
  c.Inc("s=X");
  c.Inc("s=X");
  // Ticks at 300 ms and 600 ms: cancel halfway to the third.
  std::this_thread::sleep_for(700ms);
  ctx.request_stop();
  std::this_thread::sleep_for(100ms);
  capture.restore();
  auto lines = capture.messages();
  ASSERT_GE(lines.size(), 5u) << capture.text();
  EXPECT_EQ(lines[0], "Starting 300ms summary timer");
  EXPECT_EQ(lines[1], "Received 2 events on 1 channels in the last 300ms");
  EXPECT_EQ(lines[2], "CHANNEL: s=X\tEVENTS: 2 (6.667 per second)");
  EXPECT_EQ(lines[3], "Received 0 events on 0 channels in the last 300ms");
  EXPECT_EQ(lines[4], "Exiting summary printing loop");
  EXPECT_EQ(lines.size(), 5u);
}

TEST(EventSummaryCounter, NonPositiveIntervalTurnsTheSummaryOff) {
  EventSummaryCounter c(0s);
  std::stop_source ctx;
  StderrCapture capture;
  c.Start(ctx.get_token());
  std::this_thread::sleep_for(50ms);
  capture.restore();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Summary timer off: interval 0s is not positive"});
}

}  // namespace
}  // namespace gantrel
