#include "analysis/LevelWindow.h"
#include "analysis/Meters.h"
#include "analysis/Microdynamics.h"
#include "analysis/Spectrum.h"
#include "analysis/StereoAndTransients.h"
#include "tests/analysis/SignalSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Holds a spin lock on a thread of its own until told to let go.
    class LockHolder
    {
    public:
        explicit LockHolder (juce::SpinLock& lock)
            : thread ([this, &lock]
                      {
                          const juce::SpinLock::ScopedLockType held (lock);
                          holding = true;
                          while (! letGo)
                              std::this_thread::yield();
                      })
        {
            while (! holding)
                std::this_thread::yield();
        }

        ~LockHolder()
        {
            letGo = true;
            thread.join();
        }

    private:
        std::atomic<bool> holding { false }, letGo { false };
        std::thread thread;
    };

    // Runs the push on an "audio" thread; it must come back while the lock is held.
    void expectReturns (const std::function<void()>& push)
    {
        auto done = std::async (std::launch::async, push);
        ASSERT_EQ (done.wait_for (std::chrono::seconds (10)), std::future_status::ready)
            << "push waited for a lock held by another thread";
    }
}

TEST (AnalysersThreaded, EveryPushReturnsWhileAnotherThreadHoldsTheLock)
{
    const auto block = sineSegments ({ { -6.0, 0.1 } }); // 4800 samples: one level frame, two FFT hops

    LevelWindow window;
    window.prepare (48000.0, 3.0);
    Spectrum spectrum;
    spectrum.prepare (48000.0, 3, 0);
    TransientDetector transients;
    transients.prepare (3, 48000.0);
    Microdynamics micro;
    micro.prepare (48000.0, 3.0);
    Meters meters;
    meters.prepare (48000.0, 2);
    meters.setAwake (false);

    {
        LockHolder held (window.ringLock());
        expectReturns ([&] { window.push (block, 1); });
    }
    EXPECT_EQ (window.droppedFrames(), 1);
    {
        LockHolder held (spectrum.spectrumLock());
        expectReturns ([&] { spectrum.push (block); });
    }
    EXPECT_EQ (spectrum.droppedBlocks(), 1);
    {
        LockHolder held (transients.detectorLock());
        expectReturns ([&] { transients.push (block); });
    }
    EXPECT_EQ (transients.droppedBlocks(), 1);
    {
        LockHolder held (micro.microLock());
        expectReturns ([&] { micro.push (block); });
    }
    EXPECT_EQ (micro.droppedBlocks(), 2);
    {
        // The meter's push takes no lock at all: the block is queued.
        LockHolder held (meters.meterLock());
        expectReturns ([&] { meters.push (block); });
    }
    EXPECT_EQ (meters.droppedBlocks(), 0);
    EXPECT_EQ (meters.queuedSamples(), 2 * 4800);
}

TEST (AnalysersThreaded, MeterPushReaderDrainAndWorkerRunTogether)
{
    Meters meters;
    meters.prepare (48000.0, 2);
    const auto tone = sineSegments ({ { -23.0, 0.01 } }); // one 480-sample host block

    std::atomic<bool> stop { false };
    std::thread audio ([&]
                       {
                           for (int i = 0; i < 1500; ++i) // 15 s of audio as fast as it goes
                               meters.push (tone);
                           stop = true;
                       });
    std::thread reader ([&]
                        {
                            while (! stop)
                            {
                                meters.drainNow();
                                (void) meters.snapshot();
                                (void) meters.clipping();
                            }
                        });
    // The message thread toggles sleep while both run.
    for (int i = 0; ! stop; ++i)
    {
        meters.setAwake (i % 2 == 0);
        juce::Thread::sleep (1);
    }
    audio.join();
    reader.join();
    meters.setAwake (true);
    meters.drainNow();

    // However far the drains fell behind, what was measured is the steady tone.
    EXPECT_EQ (meters.queuedSamples(), 0);
    EXPECT_NEAR (meters.snapshot().integratedLufs, -23.0, 0.1);
    meters.stopWorker();
    EXPECT_FALSE (meters.hasWorker());
}

// Audio that comes faster than the library measures it (an offline render) must not
// keep a drain, and with it the lock every reader takes, for ever: a drain takes what
// was queued when it began.
TEST (AnalysersThreaded, ADrainEndsWhileAudioKeepsComingFasterThanItMeasures)
{
    Meters meters;
    meters.prepare (48000.0, 2);
    const auto tone = sineSegments ({ { -23.0, 0.01 } });
    std::atomic<bool> stop { false };
    std::thread audio ([&]
                       {
                           while (! stop)
                               meters.push (tone);
                       });
    // Two drains, each of a full queue at most: seconds even on a slow machine under
    // a sanitizer; a drain that follows the audio never ends.
    auto drains = std::async (std::launch::async, [&]
                              {
                                  for (int i = 0; i < 2; ++i)
                                      meters.drainNow();
                              });
    const auto ended = drains.wait_for (std::chrono::seconds (120)) == std::future_status::ready;
    stop = true; // a drain that never ended can end now
    audio.join();
    drains.wait();
    EXPECT_TRUE (ended) << "a drain was still running after 120 s";
}

TEST (AnalysersThreaded, ReadersRunBesideTheAudioThread)
{
    LevelWindow window;
    window.prepare (48000.0, 3.0);
    Spectrum spectrum;
    spectrum.prepare (48000.0, 3, 0);
    TransientDetector transients;
    transients.prepare (3, 48000.0);
    Microdynamics micro;
    micro.prepare (48000.0, 3.0);
    const auto block = noise (2, 512, 0.5f, 3);

    std::atomic<bool> stop { false };
    std::thread audio ([&]
                       {
                           for (int i = 0; i < 2000; ++i)
                           {
                               window.push (block, 1);
                               spectrum.push (block);
                               transients.push (block);
                               micro.push (block);
                           }
                           stop = true;
                       });
    std::vector<LevelFrame> frames;
    while (! stop)
    {
        window.copyFrames (frames, 1, true, 50);
        (void) window.snapshot (1);
        (void) spectrum.snapshot (true);
        (void) transients.snapshot();
        (void) micro.ldrDb();
    }
    audio.join();
    EXPECT_GT (window.snapshot (1).frames, 0);
    EXPECT_GT (spectrum.snapshot (false).bands[20], -120.0f);
}
}
