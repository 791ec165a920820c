/*
 * Checks the signal handler chain by registering handlers for SIGUSR1, raising it in the same
 * process and reading the order of calls from one shared string. Each test starts with that string
 * empty and a plain action installed, which must take over again once the chain is empty. Teardown
 * removes the handlers before it puts the saved action back.
 */
#include "sighandle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

std::string calls;
void first(int sig) { calls += "first" + std::to_string(sig) + " "; }
void second(int sig) { calls += "second" + std::to_string(sig) + " "; }

void previous(int) { calls += "previous "; }

struct SigTest : ::testing::Test {
    struct sigaction saved;
    void SetUp() override
    {
        calls.clear();
        struct sigaction act = {};
        act.sa_handler = previous;
        sigaction(SIGUSR1, &act, &saved);
    }
    void TearDown() override
    {
        // Both are removed here too, since a failed ASSERT leaves the test early.
        SIG_deregister(SIGUSR1, first);
        SIG_deregister(SIGUSR1, second);
        sigaction(SIGUSR1, &saved, nullptr);
    }
};

TEST_F(SigTest, ChainRunsNewestFirstAndRestoresPreviousAction)
{
    ASSERT_EQ(0, SIG_register(SIGUSR1, first));
    ASSERT_EQ(0, SIG_register(SIGUSR1, second));
    ASSERT_EQ(0, SIG_register(SIGUSR1, first));   // already there: not added again
    raise(SIGUSR1);
    EXPECT_EQ("second10 first10 ", calls);

    calls.clear();
    EXPECT_EQ(0, SIG_deregister(SIGUSR1, second));
    raise(SIGUSR1);
    EXPECT_EQ("first10 ", calls);

    calls.clear();
    EXPECT_EQ(0, SIG_deregister(SIGUSR1, first));
    raise(SIGUSR1);
    EXPECT_EQ("previous ", calls);
    EXPECT_EQ(-1, SIG_register(0, first));
}

TEST_F(SigTest, CriticalSectionHoldsSignalsUntilTheOutermostEnd)
{
    ASSERT_EQ(0, SIG_register(SIGUSR1, first));
    EXPECT_FALSE(SIG_inCrSect());
    SIG_beginCrSect();
    SIG_beginCrSect();
    EXPECT_TRUE(SIG_inCrSect());
    raise(SIGUSR1);
    // Two begins need two ends: the held signal arrives at the second.
    EXPECT_EQ("", calls);
    SIG_endCrSect();
    EXPECT_EQ("", calls);
    SIG_endCrSect();
    EXPECT_EQ("first10 ", calls);
    EXPECT_FALSE(SIG_inCrSect());
    SIG_endCrSect();   // unbalanced end: harmless
    EXPECT_FALSE(SIG_inCrSect());
}

} // namespace
