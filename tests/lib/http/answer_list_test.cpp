// The answer list's decisions on a clock of the test's own: which request gets room, which waits
// and until when, which is turned away, and which stalled answers are dropped for room.
#include "lib/http/answer_list.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;
using State = Sender::State;
using Clock = AnswerList::Clock;

class AnswerListTest : public ::testing::Test {
 protected:
  struct Connection final : Sender {
    AnswerListTest* test = nullptr;
    void drop() override { test->dropped_.push_back(index()); }
    void wake() override { test->woken_.push_back(index()); }
    int index() const { return static_cast<int>(this - test->c_.data()); }
  };

  AnswerListTest() {
    for (auto& c : c_) c.test = this;
  }

  Clock::time_point at(std::chrono::milliseconds ms) const { return t0_ + ms; }
  State state(int i) const { return list_.look(c_[i]).state; }
  Clock::time_point pollAt(int i) const { return list_.look(c_[i]).pollAt; }

  static constexpr size_t kBudget = 100;
  const Clock::time_point t0_ = Clock::now();
  std::array<Connection, 6> c_;  // outlives the list, which unlinks them
  AnswerList list_{kBudget, 1s};
  std::vector<int> dropped_;
  std::vector<int> woken_;
};

TEST_F(AnswerListTest, AdmitsWhatFitsAndAnyAnswerWhenNoneOtherHoldsRoom) {
  // Before the first whole answer, one may take the whole budget.
  list_.ask(c_[0], at(0ms));
  list_.ask(c_[1], at(0ms));
  EXPECT_EQ(state(0), State::Admitted);
  EXPECT_EQ(state(1), State::Waiting);
  EXPECT_EQ(list_.held(), kBudget);

  // The answer as made replaces the room kept for it, and tells how big answers are.
  list_.start(c_[0], 50, true, at(10ms));
  EXPECT_EQ(state(1), State::Admitted);
  EXPECT_EQ(list_.held(), 100u);
  list_.start(c_[1], 45, true, at(20ms));
  EXPECT_EQ(list_.held(), 95u);
  list_.leave(c_[0], at(30ms));
  list_.leave(c_[1], at(30ms));
  EXPECT_EQ(list_.held(), 0u);

  // Answers larger than the whole budget: two at a time.
  list_.start(c_[2], 500, true, at(40ms));
  list_.leave(c_[2], at(50ms));
  list_.ask(c_[3], at(60ms));
  list_.ask(c_[4], at(60ms));
  list_.ask(c_[5], at(60ms));
  EXPECT_EQ(state(3), State::Admitted);
  EXPECT_EQ(state(4), State::Admitted);
  EXPECT_EQ(state(5), State::Waiting);
  EXPECT_EQ(list_.held(), 1000u);
  EXPECT_EQ(woken_, (std::vector<int>{0, 1, 1, 3, 4, 5}));
  EXPECT_TRUE(dropped_.empty());
}

TEST_F(AnswerListTest, DropsTheAnswersStillLongestOnceStalledUntilTheNewOneFits) {
  list_.start(c_[5], 50, true, at(0ms));
  list_.leave(c_[5], at(0ms));
  // Refusals of malformed requests begin without asking, and do not tell an answer's size.
  list_.start(c_[0], 30, false, at(0ms));
  list_.start(c_[1], 30, false, at(100ms));
  list_.start(c_[2], 30, false, at(200ms));
  EXPECT_TRUE(list_.moved(c_[1], at(300ms)));  // now 0, then 2, then 1 have been still longest

  list_.ask(c_[3], at(1500ms));
  EXPECT_EQ(dropped_, (std::vector<int>{0, 2}));
  EXPECT_EQ(state(3), State::Admitted);
  EXPECT_EQ(list_.held(), 80u);
  // A dropped answer no longer moves; its connection's end changes nothing.
  EXPECT_FALSE(list_.moved(c_[0], at(1600ms)));
  list_.leave(c_[0], at(1600ms));
  EXPECT_EQ(list_.held(), 80u);
  EXPECT_EQ(state(1), State::Writing);
}

TEST_F(AnswerListTest, AFirstRequestWaitsWhileAnAnswerInTheWayMayStillStall) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> moves;  // when the answer in the way moves
    State after;                                   // the request's state at its last poll
    std::vector<int> woken;
  };
  const Case cases[] = {
      {"it never moves: dropped after a second", {}, State::Admitted, {1, 1}},
      {"it moves in its first second only: dropped a second later",
       {300ms},
       State::Admitted,
       {1, 1, 1}},
      {"it moves on: it makes progress, the request is busy",
       {300ms, 1200ms},
       State::Busy,
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerList list(kBudget, 1s);
    dropped_.clear();
    woken_.clear();
    list.start(c_[0], 80, false, at(0ms));  // a refusal: no whole answer yet
    list.ask(c_[1], at(200ms));
    EXPECT_EQ(list.look(c_[1]).state, State::Waiting);
    EXPECT_EQ(list.look(c_[1]).pollAt, at(1000ms));
    for (auto t : c.moves) {
      if (t < 1000ms) {
        EXPECT_TRUE(list.moved(c_[0], at(t)));
      }
    }
    list.poll(at(1000ms));
    if (!c.moves.empty()) {
      // What it moved in its first second may be the socket's buffers filling: wait on.
      EXPECT_EQ(list.look(c_[1]).state, State::Waiting);
      EXPECT_EQ(list.look(c_[1]).pollAt, at(1300ms));
      for (auto t : c.moves) {
        if (t >= 1000ms) {
          EXPECT_TRUE(list.moved(c_[0], at(t)));
        }
      }
      list.poll(at(1300ms));
    }
    EXPECT_EQ(list.look(c_[1]).state, c.after);
    EXPECT_EQ(woken_, c.woken);
    EXPECT_EQ(dropped_, c.after == State::Busy ? std::vector<int>{} : std::vector<int>{0});
    list.leave(c_[0], at(2000ms));
    list.leave(c_[1], at(2000ms));
  }
}

TEST_F(AnswerListTest, WhenEveryAnswerInTheWayMakesProgressAllWaitingAreBusy) {
  list_.start(c_[0], 60, true, at(0ms));
  list_.start(c_[1], 40, true, at(0ms));
  list_.ask(c_[2], at(100ms));
  list_.ask(c_[3], at(200ms));
  EXPECT_EQ(state(2), State::Waiting);
  EXPECT_EQ(state(3), State::Waiting);
  EXPECT_EQ(woken_, std::vector<int>{2});  // only the first has a time to poll at
  // Moving in their first second proves nothing; moving after it does.
  EXPECT_TRUE(list_.moved(c_[0], at(500ms)));
  EXPECT_TRUE(list_.moved(c_[1], at(600ms)));
  list_.poll(at(1000ms));
  EXPECT_EQ(state(2), State::Waiting);
  EXPECT_EQ(pollAt(2), at(1500ms));
  EXPECT_TRUE(list_.moved(c_[0], at(1100ms)));
  EXPECT_TRUE(list_.moved(c_[1], at(1200ms)));
  list_.poll(at(1500ms));
  EXPECT_EQ(state(2), State::Busy);
  EXPECT_EQ(state(3), State::Busy);
  EXPECT_EQ(woken_, (std::vector<int>{2, 2, 2, 3}));
  EXPECT_TRUE(dropped_.empty());

  // A refusal holds no room until it is written.
  EXPECT_EQ(list_.held(), 100u);
  list_.start(c_[2], 10, false, at(1100ms));
  EXPECT_EQ(list_.held(), 110u);
}

TEST_F(AnswerListTest, WaitingRequestsGetRoomInTheOrderTheyAsked) {
  // Answers that are not whole ones (errors): each asks for the whole budget.
  list_.start(c_[0], 100, false, at(0ms));
  list_.ask(c_[1], at(100ms));
  list_.ask(c_[2], at(200ms));

  // 0 is written: room for 1; 2 waits for 1's answer, being made, and then for it to age.
  list_.leave(c_[0], at(400ms));
  EXPECT_EQ(state(1), State::Admitted);
  EXPECT_EQ(state(2), State::Waiting);
  EXPECT_EQ(pollAt(2), Clock::time_point::max());
  list_.start(c_[1], 60, false, at(450ms));
  EXPECT_EQ(pollAt(2), at(1450ms));
  list_.ask(c_[3], at(500ms));
  EXPECT_EQ(state(3), State::Waiting);

  // A waiting request whose connection ends gives its place up; 1's answer stalls and goes.
  list_.leave(c_[2], at(600ms));
  EXPECT_EQ(pollAt(3), at(1450ms));
  list_.poll(at(1450ms));
  EXPECT_EQ(dropped_, std::vector<int>{1});
  EXPECT_EQ(state(3), State::Admitted);
  EXPECT_EQ(list_.held(), 100u);
  EXPECT_EQ(woken_, (std::vector<int>{1, 1, 2, 2, 3, 3}));
}

}  // namespace
}  // namespace http
