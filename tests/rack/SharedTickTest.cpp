#include "rack/SharedTick.h"
#include "tests/support/MessageThread.h"

#include <gtest/gtest.h>

#include <thread>

namespace dorvel
{
namespace
{
using testing::pumpUntil;

// Racks of one process tick on one beat: each beat runs every member once, in the
// order they joined, so the members' ticks alternate and never drift apart.
TEST (SharedTick, MembersTickTogetherOnOneBeatAndLeaveFromAnyThread)
{
    juce::String order;
    SharedTick a ([&] { order << "a"; });
    SharedTick b ([&] { order << "b"; });
    a.start (20);
    b.start (20);
    EXPECT_EQ (SharedTick::members(), 2);
    ASSERT_TRUE (pumpUntil ([&] { return order.length() >= 8; }));
    EXPECT_TRUE (order.startsWith ("abababab")) << order;

    std::thread ([&] { a.stop(); }).join();
    EXPECT_FALSE (a.running());
    EXPECT_TRUE (b.running());
    order.clear();
    ASSERT_TRUE (pumpUntil ([&] { return order.length() >= 3; }));
    EXPECT_EQ (order.substring (0, 3), "bbb");

    b.stop();
    EXPECT_EQ (SharedTick::members(), 0);
}

// A member that leaves during an earlier member's tick of the same beat is not
// called on that beat (its rack may be going away).
TEST (SharedTick, AMemberThatLeavesDuringABeatIsNotCalledOnIt)
{
    int firstTicks = 0, secondTicks = 0;
    std::unique_ptr<SharedTick> second;
    SharedTick first ([&] {
        ++firstTicks;
        second->stop();
    });
    second = std::make_unique<SharedTick> ([&] { ++secondTicks; });
    first.start (20);
    second->start (20);
    ASSERT_TRUE (pumpUntil ([&] { return firstTicks >= 2; }));
    EXPECT_EQ (secondTicks, 0);
    first.stop();
}
}
}
