/*
 * Checks how a stretch of a clip is chosen and rendered block by block through a plug-in chain.
 * sectionFor turns seconds into a sample range, and SectionRender works towards the end of that
 * range in calls to step, which take a budget of blocks and return true once the render is
 * complete. A render begins with a pre-roll on a stopped transport, goes on through the clip from
 * its first sample, and ends with the section. Plug-ins are added to the rig and the rig is
 * prepared before the render is built; a logging plug-in shows what the chain was given.
 */
#include "analysis/AnalysisEngine.h"
#include "analysis/OfflineRender.h"
#include "analysis/SlotTaps.h"
#include "tests/analysis/RenderTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel::testing
{
TEST (OfflineRender, SectionsAreWholeBlocksWithinTheClip)
{
    const auto clip = noiseClip (44100.0, 441000); // 10 s
    struct Case
    {
        double start, length;
        juce::int64 wantStart, wantLength;
    };
    const double nan = std::nan ("");
    // Starts are rounded down to a multiple of 512. 2.7 s is sample 119070, inside block 232, so
    // the section starts at 232 * 512 = 118784. 9.99 s is sample 440559 and goes back to 860 * 512
    // = 440320, which leaves 680 samples of the clip. 1.0e300 is finite but far outside
    // juce::int64, where a plain cast would be undefined, so it has to be limited first.
    const Case cases[] = {
        { 2.7, 0.0, 118784, 441000 - 118784 }, // 232 blocks of 512
        { 0.0, 0.0, 0, 441000 },               // 0 s: to the clip's end
        { 0.0, 1.0, 0, 44100 },
        { -1.0, 2.0, 0, 88200 },
        { 9.99, 5.0, 440320, 680 },
        { 20.0, 1.0, 441000, 0 },              // past the clip: empty, at its end
        { 1.0e300, 1.0, 441000, 0 },
        { 0.0, 1.0e300, 0, 441000 },
        { nan, nan, 0, 441000 },               // not finite: 0
        { HUGE_VAL, 1.0, 0, 44100 },
    };
    for (const auto& c : cases)
    {
        const auto s = OfflineRender::sectionFor (clip, c.start, c.length);
        EXPECT_EQ (s.start, c.wantStart) << c.start << " " << c.length;
        EXPECT_EQ (s.length, c.wantLength) << c.start << " " << c.length;
    }
    // A clip without audio gives an empty section whatever is asked for.
    EXPECT_EQ (OfflineRender::sectionFor (Clip {}, 1.0, 1.0).length, 0);
}

TEST (OfflineRender, PreRollAtEitherRateOnAStoppedTransportAtZero)
{
    // The pre-roll is 2 s rounded up to whole blocks: 96000 / 512 = 187.5 gives 188, and 88200 /
    // 512 = 172.3 gives 173.
    for (const auto& [rate, blocks] : { std::pair { 48000.0, 188 }, std::pair { 44100.0, 173 } })
    {
        PositionLog log;
        auto logging = registerScript (log.script ("Logger"));
        RenderRig rig;
        rig.add (logging);
        const auto clip = noiseClip (rate, 1024);
        rig.prepare (clip);

        OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip,
                                             OfflineRender::sectionFor (clip, 0.0, 0.0), nullptr);
        // A budget that just covers the pre-roll leaves the clip undone, hence false. The two
        // blocks asked for below are exactly its 1024 samples, and the call that renders the last
        // one already returns true.
        EXPECT_FALSE (render.step (blocks));
        EXPECT_EQ (render.samplesRendered(), blocks * 512);
        const auto seen = log.positions();
        ASSERT_EQ (seen.size(), (size_t) blocks);
        for (const auto& p : seen)
        {
            // The fallback of -1 makes a missing time fail the check instead of passing for 0.
            ASSERT_EQ (p.getTimeInSamples().orFallback (-1), 0);
            ASSERT_FALSE (p.getIsPlaying());
        }
        EXPECT_TRUE (render.step (2));
        EXPECT_EQ (render.samplesRendered(), blocks * 512 + 1024);
        EXPECT_GE (render.preRollMilliseconds(), 0.0);
    }
}

TEST (OfflineRender, BlocksEndAtJumpsAndAtTheSectionStartAndTheHeadStopsAtTheEnd)
{
    PositionLog log;
    auto logging = registerScript (log.script ("Logger"));
    RenderRig rig;
    rig.add (logging);

    auto clip = noiseClip (48000.0, 3000);
    Clip::Segment looped;
    looped.start = 1000;
    looped.hostSample = 96000;
    looped.bpm = 120.0;
    looped.position = hostPosition (96000, 120.0);
    clip.segments[0].hostSample = 480000;
    clip.segments[0].position = hostPosition (480000, 120.0);
    clip.segments.push_back (looped);
    rig.prepare (clip);

    // The section ends at 2536, before the end of the clip. A block stops early at the jump (1000)
    // and at the section start (1536), and the next one counts its 512 samples from there, so no
    // block straddles either border.
    const OfflineRender::Section section { 1536, 1000 };
    OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip, section, nullptr);
    ASSERT_TRUE (render.step (1000));
    auto seen = log.positions();
    // Only this copy loses the pre-roll entries. log.lengths() still has them, which is why it is
    // indexed from 188 below.
    seen.erase (seen.begin(), seen.begin() + 188); // the pre-roll

    // [0, 512), [512, 1000), [1000, 1512), [1512, 1536), [1536, 2048), [2048, 2536)
    const std::vector<std::pair<juce::int64, int>> blocks {
        { 480000, 512 }, { 480512, 488 }, { 96000, 512 }, { 96512, 24 }, { 96536, 512 }, { 97048, 488 }
    };
    ASSERT_EQ (seen.size(), blocks.size());
    ASSERT_EQ (log.lengths().size(), blocks.size() + 188);
    for (size_t i = 0; i < blocks.size(); ++i)
    {
        EXPECT_EQ (*seen[i].getTimeInSamples(), blocks[i].first) << i;
        EXPECT_EQ (log.lengths()[188 + i], blocks[i].second) << i;
        EXPECT_TRUE (seen[i].getIsPlaying()) << i;
        EXPECT_TRUE (seen[i].getPpqPosition().hasValue()) << i;
    }
    EXPECT_EQ (render.samplesRendered(), 188 * 512 + 2536);

    // After the last block the head stands at the section's end, 1536 samples past the jump.
    const auto end = positionOf (rig.playHead);
    EXPECT_EQ (*end.getTimeInSamples(), 96000 + 2536 - 1000);
    EXPECT_FALSE (end.getIsPlaying());
}

TEST (OfflineRender, AnEmptySectionRendersOnlyWhatComesBeforeIt)
{
    PositionLog log;
    auto logging = registerScript (log.script ("Logger"));
    RenderRig rig;
    rig.add (logging);
    const auto clip = noiseClip (48000.0, 700);
    rig.prepare (clip);
    OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip,
                                         OfflineRender::sectionFor (clip, 5.0, 0.0), nullptr);
    EXPECT_TRUE (render.step (100000));
    // The section starts at the clip's end, so all 700 samples come before it, as one block of 512
    // and one of 188.
    EXPECT_EQ (render.samplesRendered(), 188 * 512 + 700);
    EXPECT_EQ (log.lengths().size(), 188u + 2u);
}

TEST (OfflineRender, APluginThatThrowsWhileRenderingThrowsOutOfStep)
{
    auto throwing = registerScript (scripts::gain().named ("Thrower"));
    RenderRig rig;
    rig.add (throwing);
    rig.chain->setLetPluginExceptionsThrough (true);
    const auto clip = noiseClip (48000.0, 4096);
    rig.prepare (clip);
    OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip,
                                         OfflineRender::sectionFor (clip, 0.0, 0.0), nullptr);
    // Uses up the pre-roll first, so that the exception comes in the first block of the clip.
    EXPECT_FALSE (render.step (188));
    throwing->throwAt (Stage::process, Throw::stdException, 1);
    EXPECT_THROW (render.step (1), std::runtime_error);

    // The chain let go of its lock on the way out: the render goes on.
    EXPECT_TRUE (render.step (100));
}

// The same render in steps of one block and in one go gives the same figures: the
// blocks, the short-term points and the taps do not depend on the budget.
TEST (OfflineRender, TheBudgetDoesNotChangeTheResult)
{
    auto latent = registerScript (scripts::latent (100, 0.0));
    auto gain = registerScript (scripts::gain (0.5f));
    auto clip = noiseClip (48000.0, 48000 * 5);
    Clip::Segment jump;
    // 100'000 is 195 * 512 + 160, so the jump cuts a block short and shifts the ones after it.
    jump.start = 100'000;
    jump.hostSample = 7;
    clip.segments.push_back (jump);

    auto renderAll = [&] (int budget)
    {
        // A rig and taps of its own for each run, so no measurement carries over from the run
        // before.
        RenderRig rig;
        rig.add (latent);
        rig.add (gain);
        rig.prepare (clip);
        SlotTaps taps;
        OfflineRender::SectionRender render (*rig.chain, rig.engine, rig.playHead, clip,
                                             OfflineRender::sectionFor (clip, 0.5, 0.0), &taps);
        int calls = 0;
        while (! render.step (budget))
            ++calls;
        // One block at a time, the pre-roll and 5 s of audio need more than 600 calls. The large
        // budget may finish in its first call, which leaves the count at 0, so -1 is the bound
        // there.
        EXPECT_GT (calls, budget == 1 ? 400 : -1);
        return juce::JSON::toString (taps.toVar()) + juce::JSON::toString (rig.engine.snapshot());
    };
    EXPECT_EQ (renderAll (1), renderAll (100000));
}
}
