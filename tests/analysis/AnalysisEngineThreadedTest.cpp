#include "analysis/AnalysisEngine.h"
#include "rack/Clock.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

// A real audio thread feeds the engine while the test thread prepares it, puts it to
// sleep, wakes it and reads it. A test hook can hold the audio thread inside the
// engine, as a host's stalled callback would.
namespace dorvel::testing
{
namespace
{
    long long msSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    }

    // An audio thread that plays input and output blocks of noise until stopped; it can
    // be held inside pushInput.
    struct Feeder
    {
        explicit Feeder (AnalysisEngine& e) : engine (e), block (noise (2, 480, 0.25f, 1))
        {
            engine.insideInputHook = [this] {
                if (! holdNext.exchange (false))
                    return;
                held = true;
                while (! letGo.load())
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
                held = false;
            };
            thread = std::thread ([this] {
                while (! stop.load())
                {
                    engine.pushInput (block);
                    engine.pushOutput (block);
                    blocks.fetch_add (1);
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });
        }

        ~Feeder() { finish(); }

        void finish()
        {
            letGo = true;
            stop = true;
            if (thread.joinable())
                thread.join();
        }

        // Holds the audio thread inside the engine from its next block on.
        void hold()
        {
            letGo = false;
            holdNext = true;
            while (! held.load())
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        void waitForBlocks (int n)
        {
            const auto target = blocks.load() + n;
            while (blocks.load() < target)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        AnalysisEngine& engine;
        juce::AudioBuffer<float> block;
        std::atomic<bool> holdNext { false }, held { false }, letGo { true }, stop { false };
        std::atomic<int> blocks { 0 };
        std::thread thread;
    };
}

TEST (AnalysisEngineThreaded, ABlockHeldInsideKeepsTheBuffersAndItsOutputOutOfTheNewGeneration)
{
    // The waits count their own steps: a clock that stands still cannot hold them.
    const ScopedManualClock frozen;
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    Feeder audio (engine);
    audio.waitForBlocks (20);
    audio.hold();

    // A preparation gives up after 200 ms and keeps the settings the analysers have.
    const auto generation = engine.currentGeneration();
    auto start = std::chrono::steady_clock::now();
    engine.prepare (44100.0, 1, 5, true);
    EXPECT_GE (msSince (start), 190);
    EXPECT_EQ (engine.sampleRate(), 48000.0);
    EXPECT_EQ (engine.channels(), 2);
    EXPECT_EQ (engine.windowSeconds(), 3);
    EXPECT_EQ (engine.input().levels.frameLength(), 4800);
    EXPECT_GT (engine.currentGeneration(), generation);
    EXPECT_TRUE (engine.isAwake());

    // Sleep cannot free what a block is inside: the release waits, and a retry waits 20 ms.
    start = std::chrono::steady_clock::now();
    engine.setAwake (false);
    const auto firstWait = msSince (start);
    EXPECT_GE (firstWait, 190);
    EXPECT_TRUE (engine.releasePending());
    EXPECT_TRUE (engine.isAllocated());
    EXPECT_FALSE (engine.input().meters.isAwake());
    // The waits count steps of a millisecond's sleep, which a busy machine
    // stretches alike: the retry's 20 steps against the release's 200.
    start = std::chrono::steady_clock::now();
    engine.setAwake (false);
    EXPECT_LT (msSince (start), std::max<decltype (firstWait)> (150, firstWait / 3)) << "the release waited " << firstWait << " ms";
    EXPECT_TRUE (engine.releasePending());

    // A wake while it is still held reuses the buffers, emptied, in a new generation.
    const auto beforeWake = engine.currentGeneration();
    engine.setAwake (true);
    EXPECT_TRUE (engine.isAwake());
    EXPECT_FALSE (engine.releasePending());
    EXPECT_TRUE (engine.isAllocated());
    EXPECT_TRUE (engine.input().meters.isAwake());
    EXPECT_GT (engine.currentGeneration(), beforeWake);
    EXPECT_EQ (engine.input().levels.samplesSinceRestart (engine.currentGeneration()), 0);

    // Let go: the held block's output does not land in the new generation, and from
    // then on every input block has its output block.
    audio.letGo = true;
    audio.waitForBlocks (30);
    audio.finish();
    const auto g = engine.currentGeneration();
    const auto in = engine.input().levels.samplesSinceRestart (g);
    EXPECT_GT (in, 0);
    EXPECT_EQ (engine.output().levels.samplesSinceRestart (g), in);
    EXPECT_EQ (in % 480, 0);

    // With no block inside, the pending work completes at once.
    engine.setAwake (false);
    EXPECT_FALSE (engine.isAllocated());
    EXPECT_FALSE (engine.releasePending());
    engine.prepare (44100.0, 1, 5, true);
    EXPECT_EQ (engine.sampleRate(), 44100.0);
}

TEST (AnalysisEngineThreaded, ASleepThatTimedOutIsFinishedByALaterCall)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    Feeder audio (engine);
    audio.waitForBlocks (5);
    audio.hold();
    engine.setAwake (false);
    EXPECT_TRUE (engine.releasePending());
    audio.letGo = true;
    audio.waitForBlocks (5); // asleep: the blocks pass by
    engine.setAwake (false);
    EXPECT_FALSE (engine.releasePending());
    EXPECT_FALSE (engine.isAllocated());
    EXPECT_FALSE (engine.input().meters.hasWorker());
    audio.finish();
}

// Everything the message thread and a host thread do while the audio runs.
TEST (AnalysisEngineThreaded, ReadersAndPreparationsRunBesideTheAudio)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    Feeder audio (engine);
    std::atomic<bool> hostDone { false };
    std::thread host ([&] {
        for (int i = 0; i < 6; ++i)
        {
            engine.prepare (i % 2 == 0 ? 44100.0 : 48000.0, 2, 3, true);
            std::this_thread::sleep_for (std::chrono::milliseconds (15));
        }
        hostDone = true;
    });

    std::vector<float> mono;
    for (int round = 0; ! hostDone.load() || round < 12; ++round)
    {
        engine.setAwake (round % 4 != 3);
        engine.setOutputLatency (round * 10);
        if (round % 3 == 0)
            engine.reset();
        const auto s = engine.snapshot();
        EXPECT_EQ (s["change"]["level_change_db"]["median"].isVoid() || s["change"]["level_change_db"]["median"].isDouble(), true);
        engine.copyRecentInputMono (mono, 1);
        EXPECT_FALSE (mono.empty());
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    host.join();
    engine.setAwake (true);
    audio.waitForBlocks (10);
    audio.finish();
    EXPECT_GT ((double) engine.snapshot()["since_reset_s"], 0.0);
}
}
