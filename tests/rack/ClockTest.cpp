#include "rack/Clock.h"

#include <gtest/gtest.h>

namespace dorvel
{
TEST (Clock, DeadlinesSurviveTheCounterWrap)
{
    ScopedManualClock time (0xFFFFFF00u);
    const auto deadline = clock::millisecondCounter() + 500u; // past the wrap
    EXPECT_FALSE (clock::reached (clock::millisecondCounter(), deadline));
    time.advance (499);
    EXPECT_FALSE (clock::reached (clock::millisecondCounter(), deadline));
    time.advance (1);
    EXPECT_TRUE (clock::reached (clock::millisecondCounter(), deadline));
    EXPECT_EQ (clock::elapsed (clock::millisecondCounter(), 0xFFFFFF00u), 500u);
}

TEST (Clock, ManualTimeMovesAllClocksTogether)
{
    ScopedManualClock time (10, 5000);
    const auto mono = clock::monotonicMs();
    time.advance (250);
    EXPECT_EQ (clock::millisecondCounter(), 260u);
    EXPECT_EQ (clock::epochMs(), 5250);
    EXPECT_EQ (clock::monotonicMs(), mono + 250);
}
}
