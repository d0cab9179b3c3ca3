#include "lib/base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.h"

namespace {

TEST(Log, PrefixesTheLocalTimeAndEndsEachLineOnce) {
  StderrCapture capture;
  base::log("Starting up.");
  base::log("already ended\n");
  base::logf("Found %d nodes in config file.", 3);
  capture.restore();
  std::string text = capture.text();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"Starting up.", "already ended",
                                                "Found 3 nodes in config file."}));
  EXPECT_EQ(text.size(), 3 * 20 + 12 + 13 + 29 + 3u);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  StderrCapture capture;
  const std::string payload(3000, 'x');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) base::log(std::to_string(t) + payload);
      });
    }
  }
  capture.restore();
  auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 400u);
  for (const auto& m : messages) {
    ASSERT_EQ(m.size(), 3001u);
    EXPECT_EQ(m.substr(1), payload);
  }
}

// A batch holds its lines for a large write; they keep their place among other lines.
TEST(Log, ABatchKeepsItsLinesInOrderWithTheOthers) {
  StderrCapture capture;
  {
    base::LogBatch batch;
    batch.log("created 1");
    batch.logf("created %d", 2);
    EXPECT_EQ(capture.text(), "");  // held
    base::log("other");
    batch.log("created 3");
    EXPECT_EQ(capture.messages().size(), 3u);
  }
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"created 1", "created 2", "other", "created 3"}));
  // More than a block's worth goes out while the batch still gathers.
  {
    base::LogBatch batch;
    for (int i = 0; i < 2000; ++i) batch.log(std::string(100, 'x'));
    EXPECT_GT(capture.messages().size(), 4u);
    EXPECT_LT(capture.messages().size(), 2004u);
  }
  capture.restore();
  EXPECT_EQ(capture.messages().size(), 2004u);
}

TEST(LogDeathTest, FatalLogsThenExitsWithStatusOne) {
  EXPECT_EXIT(
      base::fatal("Requires -config or -config-b64"), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Requires -config or -config-b64\n$");
}

// The fatal line comes first and stays last: the hook (closing the connection on the way out)
// runs after it, and what it logs is not written.
TEST(LogDeathTest, FatalWritesItsLineBeforeTheHook) {
  EXPECT_EXIT(
      {
        base::setFatalHook([] {
          base::log("closing");
          std::_Exit(3);
        });
        base::fatal("Max timeouts (2) exceeded. Quitting.");
      },
      testing::ExitedWithCode(3), "^[0-9/: ]{20}Max timeouts \\(2\\) exceeded\\. Quitting\\.\n$");
}

// Lines that explain the fatal one come right before it; a second fatal exit while the first
// one closes writes nothing, neither its lines nor its own.
TEST(LogDeathTest, FatalWithLinesBeforeIt) {
  EXPECT_EXIT(
      {
        base::setFatalHook([] {
          std::thread([] { base::fatal({"refused c"}, "Other"); }).detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::_Exit(3);
        });
        base::fatal({"refused a", "refused b"}, "Bad");
      },
      testing::ExitedWithCode(3),
      "^[0-9/: ]{20}refused a\n[0-9/: ]{20}refused b\n[0-9/: ]{20}Bad\n$");
}

// A batch's lines are not lost on the way out: a fatal exit, or another claim of the exit (a
// signal's), writes them first.
TEST(LogDeathTest, AnExitWritesWhatABatchHolds) {
  EXPECT_EXIT(
      {
        base::LogBatch batch;
        batch.log("created 1");
        std::thread([] { base::fatal("Bad"); }).join();
      },
      testing::ExitedWithCode(1), "^[0-9/: ]{20}created 1\n[0-9/: ]{20}Bad\n$");
  EXPECT_EXIT(
      {
        base::LogBatch batch;
        batch.log("created 1");
        base::claimExit();
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^[0-9/: ]{20}created 1\n$");
}

}  // namespace
