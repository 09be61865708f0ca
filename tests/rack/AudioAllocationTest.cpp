#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "tests/rack/AudioTestSupport.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/HostedRack.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Scratch.h"

#include <malloc.h>
#include <thread>

// The audio path never allocates or frees: this program replaces the C
// allocator (which the C++ one and the framework's buffers end in) with one
// that counts the calls made on a thread while that thread has armed it, and
// that can refuse large allocations on a thread, as a system short of memory
// would. Built without sanitizers only, which bring allocators of their own.
extern "C"
{
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
    void __libc_free (void*);
}

namespace
{
thread_local bool countingHere = false;
thread_local size_t refuseAbove = 0; // 0: refuse nothing
std::atomic<long> counted { 0 };
// A chain whose slots lock is watched: counted allocations and frees made while its
// lock is held (another taker finds it busy) are counted again here.
std::atomic<const dorvel::RackChain*> watchedChain { nullptr };
std::atomic<long> underSlotsLock { 0 };

inline bool refused (size_t size) noexcept
{
    return refuseAbove != 0 && size > refuseAbove;
}

inline void note() noexcept
{
    if (! countingHere)
        return;
    counted.fetch_add (1, std::memory_order_relaxed);
    if (const auto* chain = watchedChain.load())
    {
        const dorvel::RackChain::SlotsTryLock probe (*chain);
        if (! probe.isLocked())
            underSlotsLock.fetch_add (1, std::memory_order_relaxed);
    }
}
}

extern "C"
{
void* malloc (size_t size)
{
    note();
    return refused (size) ? nullptr : __libc_malloc (size);
}

void* calloc (size_t count, size_t size)
{
    note();
    return refused (count * size) ? nullptr : __libc_calloc (count, size);
}

void* realloc (void* p, size_t size)
{
    note();
    return refused (size) ? nullptr : __libc_realloc (p, size);
}

void free (void* p)
{
    if (p != nullptr)
        note();
    __libc_free (p);
}

void* memalign (size_t alignment, size_t size)
{
    note();
    return refused (size) ? nullptr : __libc_memalign (alignment, size);
}

void* aligned_alloc (size_t alignment, size_t size)
{
    note();
    return refused (size) ? nullptr : __libc_memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    note();
    auto* p = refused (size) ? nullptr : __libc_memalign (alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace dorvel::testing
{
namespace
{
    // Counts the allocations and frees of the calling thread while it lives.
    class CountHere
    {
    public:
        CountHere() : start (counted.load()) { countingHere = true; }
        ~CountHere() { countingHere = false; }
        long count() const { return counted.load() - start; }

    private:
        long start;
    };

    // A chain with every kind of slot: a gain that can put out NaN, a latent
    // slot, a side chain and a mono plug-in (through the render buffer), a
    // placeholder and a bypassed latent slot.
    struct BusyRig
    {
        BusyRig()
            : gain (registerScript (scripts::gain().named ("Spoiler"))),
              latent (registerScript (scripts::latent (100))),
              side (registerScript (scripts::sidechain())),
              mono (registerScript (scripts::mono())),
              later (registerScript (scripts::latent (900).named ("Later")))
        {
            rig.add (gain);
            rig.add (latent);
            rig.add (side);
            rig.add (mono);
            auto& chain = *rig.chain;
            chain.insertSlot (chain.placeholderSlot (gain.description(), {}, "held", false));
            rig.add (latent);
            chain.setBypassed (5, true);
            chain.setPlayHead (&head);
            chain.prepare (48000.0, 128, 2);
            for (int i = 0; i < 40; ++i)
                midi.addEvent (juce::MidiMessage::noteOn (1, 40 + i, 0.5f), i * 10);
        }

        void block (int samples = 300)
        {
            fillRamp (buffer, position);
            position += samples;
            rig.chain->process (buffer, midi);
        }

        ScriptHandle gain, latent, side, mono, later;
        FixedPlayHead head;
        ChainRig rig;
        juce::AudioBuffer<float> buffer { 2, 300 };
        juce::MidiBuffer midi;
        juce::int64 position = 0;
    };
}

TEST (AudioAllocation, TheCounterSeesTheAllocationsOfItsThreadOnly)
{
    long here = 0, elsewhere = 0;
    {
        const CountHere count;
        {
            std::vector<int> numbers (100);
            juce::AudioBuffer<float> block (2, 64);
            std::thread other ([] { std::vector<int> notCounted (100); });
            other.join();
        }
        here = count.count();
    }
    {
        const CountHere count;
        std::thread other ([] { std::vector<int> notCounted (100); });
        other.join();
        elsewhere = count.count();
    }
    EXPECT_GE (here, 4);  // two allocations and two frees at least
    EXPECT_LE (elsewhere, 2); // the thread's own bookkeeping, never the vector on the other thread
}

TEST (AudioAllocation, TheAudioPathNeitherAllocatesNorFrees)
{
    CapturingLogger log;
    BusyRig r;
    auto& chain = *r.rig.chain;
    long total = 0;
    {
        const CountHere count;
        for (int b = 0; b < 20; ++b) // three pieces each, MIDI moved along
        {
            chain.setOutputGainDb (b % 2 == 0 ? -3.0f : 0.0f);
            chain.setRackBypassed (b % 8 < 4);
            if (b % 5 == 4)
                chain.processBypassed (r.buffer);
            else
                r.block();
        }
        r.gain->putOutNaN (1);
        r.block();
        total += count.count();
    }
    EXPECT_TRUE (chain.slots()[0].invalidAudio);

    chain.recoverInvalidAudio (1000);
    chain.setBypassed (1, true);
    // The mono slot hears the mid of the opposite ramps, silence; bypassed, it lets
    // the level through to the guard.
    chain.setBypassed (3, true);
    chain.slotMeters().reset();
    chain.levelGuard().requestRelease (false, 0);
    {
        const CountHere count;
        for (int b = 0; b < 10; ++b)
            r.block();
        {
            const RackChain::SlotsLock busy (chain);
            r.block();
            chain.processBypassed (r.buffer);
        }
        chain.setOutputGainDb (24.0f); // the level guard engages
        for (int b = 0; b < 5; ++b)
            r.block();
        total += count.count();
    }
    EXPECT_EQ (total, 0);
    EXPECT_GT (chain.missedBlocks(), 0u);
    EXPECT_TRUE (chain.levelGuard().active.load());
    EXPECT_GT (r.gain->counts().processCalls, 60);
}

// The capture ring's writer: runs opening and closing, quiet inside a run, transport
// records on every jump and tempo change (more than its 256), stopped blocks, blocks
// longer than the ring and many wraps of it.
TEST (AudioAllocation, TheCaptureWriterNeitherAllocatesNorFrees)
{
    CaptureBuffer ring;
    ring.prepare (1000.0); // a ring of 30000 samples, wrapped every few dozen blocks
    auto loud = steadyBlock (2, 700, 0.5f);
    auto mono = steadyBlock (1, 300, 0.25f);
    auto quiet = steadyBlock (2, 700, 0.0f);
    juce::AudioBuffer<float> cleared (2, 700);
    cleared.clear();
    auto huge = steadyBlock (2, 40000, 0.5f);
    juce::AudioPlayHead::PositionInfo position;
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    position.setPpqPositionOfLastBarStart (0.0);

    long allocations = 0;
    {
        const CountHere count;
        juce::int64 host = 0;
        for (int b = 0; b < 600; ++b)
        {
            host = b % 3 == 0 ? host + 5000 : host + 700; // a jump every third block
            position.setTimeInSamples (host);
            position.setPpqPosition ((double) host / 500.0);
            const auto bpm = b % 7 == 0 ? 90.0 : 120.0;
            position.setBpm (bpm);
            const auto& block = b % 11 == 0 ? mono : b % 13 == 0 ? cleared : b % 17 == 0 ? quiet : loud;
            ring.write (block, b % 50 != 49, bpm, host, b % 19 == 0 ? nullptr : &position);
        }
        ring.write (huge, true, 120.0, -1, &position);
        allocations = count.count();
    }
    EXPECT_EQ (allocations, 0);
    Clip clip;
    ASSERT_TRUE (ring.take (30.0, clip));
    EXPECT_EQ (clip.audio.getNumSamples(), 30000);
    EXPECT_GT (ring.storedSeconds(), 29.0);
}

// The audio thread may wait for the slots lock: the message thread's changes build
// the render buffer before they take it and free the old one after.
TEST (AudioAllocation, ChainChangesNeitherAllocateNorFreeUnderTheSlotsLock)
{
    auto mono = registerScript (scripts::mono());
    ChainRig rig;
    auto& chain = *rig.chain;
    chain.prepare (48000.0, 64, 2);
    rig.add (mono);

    watchedChain.store (&chain);
    const auto before = underSlotsLock.load();
    {
        const CountHere here;
        chain.prepare (48000.0, 512, 2);
        chain.prepare (48000.0, 32, 2);
    }
    watchedChain.store (nullptr);
    EXPECT_EQ (underSlotsLock.load() - before, 0);
    EXPECT_EQ (chain.renderBufferSamples(), 32);
}

TEST (AudioAllocation, BlocksOfThirtyTwoChannelsOrMoreAreNeverSplitAndNeverAllocate)
{
    auto gain = registerScript (scripts::gain (0.5f));
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (gain);
    chain.prepare (48000.0, 64, 40);

    juce::AudioBuffer<float> fits (40, 64), tooLong (40, 200);
    for (auto* b : { &fits, &tooLong })
        for (int ch = 0; ch < 40; ++ch)
            juce::FloatVectorOperations::fill (b->getWritePointer (ch), 0.5f, b->getNumSamples());
    juce::MidiBuffer midi;
    long count = 0;
    {
        const CountHere counting;
        chain.process (fits, midi);    // the stereo slot renders through a two-channel view
        chain.process (tooLong, midi); // one piece, longer than the render buffer: passed dry
        count = counting.count();
    }
    EXPECT_EQ (count, 0);
    EXPECT_EQ (fits.getSample (1, 10), 0.25f);
    EXPECT_EQ (fits.getSample (39, 10), 0.5f);
    EXPECT_EQ (tooLong.getSample (0, 199), 0.5f);
    EXPECT_EQ (gain->lastBlock().samples, 64);
    EXPECT_EQ (chain.unrenderableSlots(), 1u);
}

TEST (AudioAllocation, ADryLineThatCannotBeAllocatedIsLoggedOnceAndLeftUnused)
{
    auto latent = registerScript (scripts::latent (64));
    CapturingLogger log;
    ChainRig rig;
    auto& chain = *rig.chain;
    rig.add (latent);
    chain.prepare (48000.0, 128, 2);

    // Short of memory: lines for 20000 samples cannot be had.
    refuseAbove = 64 * 1024;
    latent->setLatency (20000);
    EXPECT_NO_THROW (chain.latencyForHost());
    EXPECT_NO_THROW (chain.latencyForHost());
    EXPECT_NO_THROW (chain.setBypassed (0, true)); // an edit recomputes the latency too
    refuseAbove = 0;

    EXPECT_EQ (chain.latencySamples(), 20000);
    EXPECT_FALSE (rig.slot (0)->dryDelay.hasStorage());
    EXPECT_FALSE (chain.rackDryPath().hasStorage());
    EXPECT_EQ (log.countContaining ("could not allocate memory for the dry path of Latent"), 1);
    EXPECT_EQ (log.countContaining ("could not allocate memory for the rack's dry path"), 1);

    // The bypassed slot passes its input undelayed meanwhile.
    auto block = steadyBlock (2, 128, 0.5f);
    juce::MidiBuffer midi;
    chain.process (block, midi);
    EXPECT_EQ (block.getSample (0, 0), 0.5f);

    // With memory back the lines come.
    chain.latencyForHost();
    EXPECT_EQ (rig.slot (0)->dryDelay.delay(), 20000);
    EXPECT_TRUE (chain.rackDryPath().hasStorage());
}

TEST (AudioAllocationThreaded, TheAudioThreadNeitherAllocatesNorFreesWhileTheChainChanges)
{
    CapturingLogger log;
    BusyRig r;
    auto& chain = *r.rig.chain;
    std::atomic<long> audioCount { 0 };
    std::atomic<bool> first { true };
    AudioThread audio ([&] {
        if (first.exchange (false))
            countingHere = true;
        const auto before = counted.load();
        r.block();
        audioCount.fetch_add (counted.load() - before);
    });

    for (int step = 0; step < 40; ++step)
    {
        switch (step % 5)
        {
            case 0: // a new latency: a new miss-dry line is handed to the audio thread
                chain.insertSlot (r.rig.create (step % 10 == 0 ? r.later : r.latent), chain.uidAt (1));
                break;
            case 1: chain.moveSlot (0, 3); break;
            case 2: r.gain->putOutNaN (1); break;
            case 3: chain.recoverInvalidAudio (step * 1000); break;
            case 4: chain.setBypassed (2, step % 10 == 4); break;
        }
        pumpMessages (5);
        // Each change meets a whole block of the audio thread, however busy the
        // machine: the block under way when it came, and the next.
        const auto seen = audio.blocksRun();
        ASSERT_TRUE (pumpUntil ([&] { return audio.blocksRun() >= seen + 2; })) << "step " << step;
    }
    audio.stop();
    EXPECT_GT (audio.blocksRun(), 0);
    EXPECT_EQ (audioCount.load(), 0);
}

// The analysis awake on both sides, over more than its 4 s history, so that spectrum
// frames, finished level frames, micro-dynamics blocks and the history's wrap all
// happen inside the counted calls.
TEST (AudioAllocation, TheAnalysisEngineAwakeNeitherAllocatesNorFrees)
{
    AnalysisEngine engine (0);
    engine.prepare (48000.0, 2, 3, true);
    engine.setOutputLatency (64);
    juce::AudioBuffer<float> block (2, 512);
    long count = -1;
    {
        const CountHere counting;
        for (int b = 0; b < 480; ++b) // 5.1 s
        {
            fillNoise (block, b);
            engine.pushInput (block);
            engine.pushOutput (block);
        }
        count = counting.count();
    }
    EXPECT_EQ (count, 0);
    const auto g = engine.currentGeneration();
    EXPECT_EQ (engine.input().levels.samplesSinceRestart (g), 480 * 512);
    EXPECT_GT (engine.output().spectrum.snapshot (false).centroid, 0.0f);
    EXPECT_GT ((int) engine.snapshot()["change"]["level_change_db"]["frames"], 20);
}

// The processor's own callback with its analysis awake: input spread, analysis,
// capture, chain, comparison stages and peaks.
TEST (AudioAllocation, TheProcessorsWholeBlockNeitherAllocatesNorFrees)
{
    auto latent = registerScript (scripts::latent (100));
    ProcessorRig rig;
    rig.add (latent);
    rig->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (rig->analysisEngine().isAwake());
    ASSERT_TRUE (rig->analysisEngine().isAllocated());

    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    // The first calls on a new thread may set things up; later calls must not allocate.
    for (int b = 0; b < 20; ++b)
    {
        fillNoise (block, b);
        rig->processBlock (block, midi);
    }
    long count = -1;
    {
        const CountHere counting;
        for (int b = 0; b < 480; ++b)
        {
            fillNoise (block, b);
            if (b % 10 == 9)
                rig->processBlockBypassed (block, midi);
            else
                rig->processBlock (block, midi);
        }
        count = counting.count();
    }
    EXPECT_EQ (count, 0);
    EXPECT_GT ((double) rig->analysisEngine().snapshot()["since_reset_s"], 5.0);
}

// The whole call a host makes to the built bundle: the host's VST3 hosting, the
// rack's VST3 wrapper, the rack's audio path and, for each slot, the rack's VST3
// hosting and the fixture's wrapper. Host and fixtures are built from the same
// patched framework as the rack, so every allocation counted is the rack's side.
TEST (AudioAllocation, AHostsProcessCallOfTheBuiltRackNeitherAllocatesNorFrees)
{
    const ScopedEnv noHub ("DORVEL_NO_HUB", "1");
    const auto fixtures = juce::File (DORVEL_FIXTURE_PLUGIN_DIR);
    const auto gain = fixtures.getChildFile (fixtures::gainBundle);
    const auto latent = fixtures.getChildFile (fixtures::latencyBundle);

    struct Case
    {
        int channels, blockSize;
        bool metersArmed;
    };
    for (const auto [channels, blockSize, metersArmed] : { Case { 2, 512, false }, Case { 1, 64, false }, Case { 2, 256, true } })
    {
        SCOPED_TRACE (juce::String (channels) + " channels, " + juce::String (blockSize) + " samples"
                      + (metersArmed ? ", meters armed" : ""));
        const ScopedEnv meters ("DORVEL_ARM_METERS", metersArmed ? "1" : "0");
        HostedPlugin rack;
        juce::var params (new juce::DynamicObject());
        params.getDynamicObject()->setProperty ("Gain", -6.0);
        ASSERT_EQ (loadRack (rack, juce::File (DORVEL_SONIVANE_BUNDLE), { gain, latent, gain }, params, 48000.0,
                             blockSize, channels),
                   "");
        // The rack prepares its slots on its message thread and then reports their latency.
        ASSERT_TRUE (pumpUntil ([&] { return rack.host.latencySamples() == fixtures::defaultLatencySamples; }));
        pumpMessages (300);

        juce::AudioBuffer<float> block (channels, blockSize);
        juce::MidiBuffer midi;
        long count = -1;
        float inputRms = 0.0f, outputRms = 0.0f;
        std::thread audio ([&] {
            auto play = [&] (juce::int64 seed) {
                fillNoise (block, seed);
                inputRms = block.getRMSLevel (0, 0, blockSize);
                rack.instance().processBlock (block, midi);
                outputRms = block.getRMSLevel (0, 0, blockSize);
            };
            // The first calls on a new thread may set things up; a host's later calls must not allocate.
            for (int b = 0; b < 20; ++b)
                play (b);
            const CountHere counting;
            for (int b = 0; b < 100; ++b)
                play (b);
            count = counting.count();
        });
        audio.join();

        EXPECT_EQ (count, 0);
        // The slots ran: two gains of -6 dB each.
        EXPECT_NEAR (juce::Decibels::gainToDecibels (outputRms / inputRms), -12.0f, 1.0f);
    }
}
}

namespace dorvel::testing
{
// A system short of memory makes the host's calls throw deep inside the rack;
// none of it may reach the host, which would end the whole session, and the
// rack answers normally once memory is back.
TEST (AudioAllocation, HostCallsShortOfMemoryThrowNothingIntoTheHost)
{
    const ScopedEnv noHub ("DORVEL_NO_HUB", "1");
    CapturingLogger log;
    ProcessorRig rig;
    rig->prepareToPlay (48000.0, 256);

    // A project of 2 MiB: the host's bytes are kept as they came.
    juce::MemoryBlock project (2u << 20);
    for (size_t i = 0; i < project.getSize(); ++i)
        project[i] = (char) ('a' + i % 26);
    rig->setStateInformation (project.getData(), (int) project.getSize());

    refuseAbove = 1u << 20;
    juce::MemoryBlock saved;
    EXPECT_NO_THROW (rig->getStateInformation (saved));
    EXPECT_NO_THROW (rig->setStateInformation (project.getData(), (int) project.getSize()));
    EXPECT_NO_THROW (rig->prepareToPlay (48000.0, 1 << 20)); // two channels of 4 MiB each
    refuseAbove = 0;
    EXPECT_EQ (log.countContaining ("getStateInformation threw"), 1);
    EXPECT_EQ (log.countContaining ("setStateInformation threw"), 1);
    EXPECT_EQ (log.countContaining ("prepareToPlay threw"), 1);

    rig->getStateInformation (saved);
    EXPECT_TRUE (saved == project);
    rig->prepareToPlay (48000.0, 256);
    const auto block = rig.play (256, 0.25f);
    EXPECT_FLOAT_EQ (block.getSample (0, 255), 0.25f);
}
}

namespace dorvel::testing
{
// Short of memory at preparation: the capture ring stays unprepared and says so
// once, the rack plays on, and the next preparation gets its ring.
TEST (AudioAllocation, ARingTooLargeForMemoryIsLoggedAndLeftUnprepared)
{
    const ScopedEnv noHub ("DORVEL_NO_HUB", "1");
    ProcessorRig rig;
    CapturingLogger logger;
    refuseAbove = 4u << 20; // the ring wants 30 s of stereo: about 11 MiB at 48 kHz
    EXPECT_NO_THROW (rig->prepareToPlay (48000.0, 64));
    refuseAbove = 0;
    EXPECT_FALSE (rig->capture().isPrepared());
    EXPECT_EQ (logger.countContaining ("[RackProcessor] not enough memory for the capture ring"), 1);
    rig.play (64);
    rig->prepareToPlay (48000.0, 64);
    EXPECT_TRUE (rig->capture().isPrepared());
    rig.play (64);
}
}
