// The wait list's bookkeeping: which connections it drops, in which order, and its total.
#include "lib/http/wait_list.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace http {
namespace {

class WaitListTest : public ::testing::Test {
 protected:
  // Index of each waiter dropped, in order.
  auto recorder() {
    return [this](Waiter& w) { dropped_.push_back(static_cast<int>(&w - waiters_.data())); };
  }

  std::array<Waiter, 5> waiters_;
  std::vector<int> dropped_;
};

TEST_F(WaitListTest, DropsTheOldestUnfinishedRequestsPastTheBudget) {
  WaitList list(100);
  for (auto& w : waiters_) list.enter(w, 0);
  // 1 starts its request before 0; 2 stays idle.
  EXPECT_TRUE(list.hold(waiters_[1], 30, recorder()));
  EXPECT_TRUE(list.hold(waiters_[0], 30, recorder()));
  EXPECT_TRUE(list.hold(waiters_[3], 30, recorder()));
  // Growing keeps a request's place: 1 is still the oldest.
  EXPECT_TRUE(list.hold(waiters_[3], 40, recorder()));
  EXPECT_EQ(list.held(), 100u);
  EXPECT_TRUE(dropped_.empty());

  // 4 pushes the total past the budget: 1 goes, then 0, oldest first; idle 2 is never dropped.
  EXPECT_TRUE(list.hold(waiters_[4], 50, recorder()));
  EXPECT_EQ(dropped_, (std::vector<int>{1, 0}));
  EXPECT_EQ(list.held(), 90u);
  EXPECT_FALSE(list.leave(waiters_[1]));  // it was dropped
  EXPECT_FALSE(list.hold(waiters_[0], 10, recorder()));

  // A request that outgrows the budget while it is the oldest drops itself only.
  EXPECT_FALSE(list.hold(waiters_[3], 200, recorder()));
  EXPECT_EQ(dropped_, (std::vector<int>{1, 0}));
  EXPECT_EQ(list.held(), 50u);

  // A whole request leaves; its bytes no longer count, and it cannot be dropped any more.
  EXPECT_TRUE(list.leave(waiters_[4]));
  EXPECT_EQ(list.held(), 0u);
  EXPECT_EQ(list.shed(10, recorder()), 1u);  // only idle 2 is left
  EXPECT_EQ(dropped_, (std::vector<int>{1, 0, 2}));
}

TEST_F(WaitListTest, ShedsIdleConnectionsFirstThenTheOldestUnfinished) {
  WaitList list(1000);
  list.enter(waiters_[0], 0);
  list.enter(waiters_[1], 0);
  list.enter(waiters_[2], 5);  // kept alive with the start of its next request buffered
  list.enter(waiters_[3], 0);
  list.hold(waiters_[0], 7, recorder());  // 0 is no longer idle
  list.enter(waiters_[4], 0);

  EXPECT_EQ(list.shed(3, recorder()), 3u);
  EXPECT_EQ(dropped_, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(list.shed(3, recorder()), 2u);
  EXPECT_EQ(dropped_, (std::vector<int>{1, 3, 4, 2, 0}));
  EXPECT_EQ(list.held(), 0u);
  EXPECT_EQ(list.shed(3, recorder()), 0u);
}

}  // namespace
}  // namespace http
