#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/PasscodeGate.h"

namespace vistrelo::link {
namespace {

// The whole ladder for one peer: three free answers, then 1, 2, 4 ... s up to 30 s.
TEST(PasscodeGate, DelayLadderPerPeer) {
    PasscodeGate gate;
    const std::vector<double> expected = {0, 0, 0, 0, 1, 2, 4, 8, 16, 30, 30};
    double now = 100;
    for (size_t wrong = 0; wrong < expected.size(); ++wrong) {
        EXPECT_DOUBLE_EQ(gate.delayBeforeRequest("10.0.0.1", now), expected[wrong])
            << wrong << " wrong answers";
        gate.recordWrongAnswer("10.0.0.1", now);
        now += 60;
    }
    // Another address is not slowed by the first one's guesses.
    EXPECT_EQ(gate.delayBeforeRequest("10.0.0.2", now), 0);
    gate.recordRightAnswer("10.0.0.1");
    EXPECT_EQ(gate.delayBeforeRequest("10.0.0.1", now), 0);
    EXPECT_EQ(gate.wrongAnswers("10.0.0.1"), 0);
}

TEST(PasscodeGate, TheTableIsBoundedAndForgetsTheLeastRecentlySeen) {
    PasscodeGate gate;
    for (int i = 0; i < 5; ++i) gate.recordWrongAnswer("keep", 0);
    for (int i = 0; i < 5; ++i) gate.recordWrongAnswer("old", 0);
    gate.delayBeforeRequest("keep", 1);  // seen again: newer than "old"
    for (size_t i = 0; i < PasscodeGate::kMaxPeers - 1; ++i)
        gate.recordWrongAnswer("peer" + std::to_string(i), 2);
    EXPECT_EQ(gate.peersRemembered(), PasscodeGate::kMaxPeers);
    EXPECT_EQ(gate.wrongAnswers("old"), 0);
    EXPECT_EQ(gate.wrongAnswers("keep"), 5);
}

TEST(PasscodeGate, WrongAnswersFromAllPeersTogetherAreTakenAtMostAtTheCeiling) {
    PasscodeGate gate;
    const int burst = static_cast<int>(PasscodeGate::kWrongAnswersPerSecond);
    // Checking alone takes nothing: right answers are never slowed while nobody guesses.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gate.mayCheck(50.0));
    int taken = 0;
    for (int i = 0; i < 1000 && gate.mayCheck(50.0); ++i) {
        gate.recordWrongAnswer("peer" + std::to_string(i), 50.0);
        ++taken;
    }
    EXPECT_EQ(taken, burst);
    EXPECT_TRUE(gate.mayCheck(50.0 + PasscodeGate::retryDelay()));  // one more per 1/rate
    gate.recordWrongAnswer("another", 50.0 + PasscodeGate::retryDelay());
    EXPECT_FALSE(gate.mayCheck(50.0 + PasscodeGate::retryDelay()));
    // Ten seconds later: a full burst again, not ten seconds' worth.
    taken = 0;
    for (int i = 0; i < 1000 && gate.mayCheck(60.0); ++i) {
        gate.recordWrongAnswer("late" + std::to_string(i), 60.0);
        ++taken;
    }
    EXPECT_EQ(taken, burst);
}

}  // namespace
}  // namespace vistrelo::link
