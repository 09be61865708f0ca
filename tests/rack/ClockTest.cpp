/*
 * Checks deadline and elapsed-time arithmetic on a 32-bit millisecond counter that wraps, using a
 * manual clock that moves when a test calls advance(). The last test reads that clock from an
 * audio thread while the main thread moves it.
 */
#include "rack/Clock.h"

#include <gtest/gtest.h>

namespace dorvel
{
TEST (Clock, DeadlinesSurviveTheCounterWrap)
{
    ScopedManualClock time (0xFFFFFF00u);
    // The counter starts 256 ms before the wrap, so the deadline becomes 244; a plain now >=
    // deadline would already hold here.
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

#include "tests/support/MessageThread.h"

namespace dorvel
{
TEST (ClockThreaded, AudioThreadReadsManualTimeWhileItMoves)
{
    ScopedManualClock time (0xFFFFFFF0u);
    std::atomic<bool> wentBackwards { false };
    std::atomic<juce::uint32> last { clock::millisecondCounter() };

    testing::AudioThread audio ([&] {
        const auto now = clock::millisecondCounter();
        // Taken as signed, the difference stays positive across the wrap 16 ms in; only a step
        // back is negative.
        if (static_cast<juce::int32> (now - last.exchange (now)) < 0)
            wentBackwards = true;
    });

    // Real time bounds the wait, since the manual clock moves only inside this loop.
    const auto start = juce::Time::getMillisecondCounter();
    while (audio.blocksRun() < 200 && juce::Time::getMillisecondCounter() - start < 10000)
    {
        time.advance (1);
        juce::Thread::yield();
    }
    audio.stop();

    EXPECT_FALSE (wentBackwards.load());
    EXPECT_GT (audio.blocksRun(), 0);
}
}
