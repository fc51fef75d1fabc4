// Answers handed to another thread inside a batch go over once for each receiver, in order,
// when the batch ends.
#include "hand_back.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::service {
namespace {

// Runs what it is handed at once, and notes what came over in each hand-over.
class Receiver final : public HandBack {
 public:
  std::vector<std::string> handovers;
  std::string ran;

 private:
  void deliver_all(std::vector<Work> work) override {
    const std::size_t before = ran.size();
    for (auto& w : work) w();
    handovers.push_back(ran.substr(before));
  }
};

Work note(Receiver& r, char c) {
  return [&r, c] { r.ran.push_back(c); };
}

TEST(HandBack, OutsideABatchEachGoesAtOnce) {
  Receiver r;
  r.deliver(note(r, 'a'));
  EXPECT_EQ(r.ran, "a");
  r.deliver(note(r, 'b'));
  EXPECT_EQ(r.handovers, (std::vector<std::string>{"a", "b"}));
}

TEST(HandBack, ABatchHandsEachReceiverItsWorkInOneGoWhenItEnds) {
  Receiver one, two;
  {
    HandBackBatch batch;
    one.deliver(note(one, 'a'));
    two.deliver(note(two, 'x'));
    one.deliver(note(one, 'b'));
    {
      HandBackBatch inner;  // a batch inside another is held until the outer one ends
      two.deliver(note(two, 'y'));
      one.deliver(note(one, 'c'));
    }
    EXPECT_EQ(one.ran, "");
    EXPECT_EQ(two.ran, "");
  }
  EXPECT_EQ(one.handovers, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(two.handovers, (std::vector<std::string>{"xy"}));
  // The batch is over: the next goes at once again.
  one.deliver(note(one, 'd'));
  EXPECT_EQ(one.handovers, (std::vector<std::string>{"abc", "d"}));
}

}  // namespace
}  // namespace kestrune::service
