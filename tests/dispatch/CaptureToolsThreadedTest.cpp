#include "analysis/Spectrum.h"
#include "tests/dispatch/RealCaptureSupport.h"
#include "tests/fixtures/sdkmono/SdkMonoInfo.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// measure and audition_presets end to end: the rack's renderer on its worker, a
// chain of fixture VST3 bundles and a capture ring that a second thread fills as
// the host plays.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    double number (const juce::var& v) { return (double) v; }
}

TEST (CaptureToolsThreaded, QueuedCapturesClassifyOnTheWorkerWhileWritesAreServed)
{
    RealCaptureRig rig (2);
    rig.play (2.0);
    for (const auto* name : { "a", "b", "c" })
        rig.queue (name, "measure", R"({"of": "capture", "seconds": 2})");

    // The message thread goes on serving writes while the captures render.
    int writes = 0;
    ASSERT_TRUE (pumpUntil (
        [&] {
            const auto mix = juce::String (50 + (writes++ % 50));
            resultOf (rig.call ("set_params", R"({"slot": 1, "params": {"Mix": )" + mix + "}}"));
            return rig.order.size() == 3;
        },
        60000));
    rig.stop();

    EXPECT_EQ (rig.order, (juce::StringArray { "a", "b", "c" }));
    for (const auto* name : { "a", "b", "c" })
    {
        const auto result = resultOf (rig.answerOf (name));
        EXPECT_TRUE (result["source_guess"].isArray()) << name;
        EXPECT_TRUE (result["output"].isObject());
        EXPECT_EQ (result["slots"].size(), 2);
        const auto& timing = result["timing_ms"];
        EXPECT_TRUE (timing.hasProperty ("classify"));
        EXPECT_LE (number (timing["message_thread"]), number (timing["total"]));
        EXPECT_EQ (number (result["rendered_s"]), 2.0);
    }
    EXPECT_GT (writes, 0);
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());
}

TEST (CaptureToolsThreaded, AMinusSixPresetHeardOnNoiseLeavesTheRackAsItWas)
{
    ScratchFolder presets;
    const ScopedPresetRoots roots (PresetRoots { presets / "home", presets / "root" });
    const auto folder = (presets / "home/Library/Audio/Presets").getChildFile (fixtures::manufacturerName).getChildFile (fixtures::gainName);
    ASSERT_TRUE (folder.createDirectory());
    // Gain -6 dB (-60..12 dB), nothing else changed.
    ASSERT_TRUE (folder.getChildFile ("Down Six.vpreset").replaceWithText (R"(<Preset Gain="0.75"/>)"));

    RealCaptureRig rig (1);
    rig.play (3.0);
    rig.stop();
    const auto revision = rig.dispatcher->revision();
    const auto params = rig.chain->paramFingerprint();
    const auto presetName = rig.chain->slots()[0].presetName;

    const auto check = [] (const juce::var& answer) {
        const auto result = resultOf (answer);
        const auto& heard = result["presets"][0];
        EXPECT_EQ (heard["preset"].toString(), "down six");
        const auto& against = heard["against_now"];
        EXPECT_EQ (number (against["level_db"]), -6.0) << oneLineJson (against);
        for (const auto* region : { "sub", "low", "low_mid", "mid", "presence", "brilliance", "air" })
            EXPECT_EQ (number (against["tone_db"][region]), 0.0) << region;
        EXPECT_EQ (oneLineJson (result["presets"][1]), R"({"preset": "Louder", "error": "no such preset"})");
    };
    const auto arguments = R"({"slot": 0, "presets": ["down six", "Louder"], "seconds": 3})";
    rig.queue ("queued", "audition_presets", arguments);
    ASSERT_TRUE (rig.waitFor (1));
    check (rig.answerOf ("queued"));
    check (rig.call ("audition_presets", arguments));

    EXPECT_EQ (rig.dispatcher->revision(), revision);
    EXPECT_EQ (rig.chain->paramFingerprint(), params);
    EXPECT_EQ (rig.chain->slots()[0].presetName, presetName);

    // The next capture hears the chain as it is: unity gain.
    const auto capture = resultOf (rig.call ("measure", R"({"of": "capture", "classify": false})"));
    EXPECT_NEAR (number (capture["output"]["lufs_i"]), number (capture["input"]["lufs_i"]), 0.05);
}

// A mono EQ in the stereo rack hears the mid of uncorrelated noise and puts it on
// both sides: the channels lose 3 dB while the mono mix, on which the bands are
// measured, keeps its level. The tone change shows the EQ's band and nothing else.
TEST (CaptureToolsThreaded, AMonoEqCollapsingTheImageChangesTheToneOnlyAtItsBand)
{
    RealCaptureRig rig ({ sdkfixtures::monoEqBundle });
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Mid Gain": "6.0"}})"));
    rig.play (3.0);
    rig.stop();
    rig.queue ("capture", "measure", R"({"of": "capture", "seconds": 3})");
    ASSERT_TRUE (rig.waitFor (1));
    const auto result = resultOf (rig.answerOf ("capture"));
    const auto& bands = result["slots"][0]["bands_delta_db"];
    ASSERT_EQ (bands.size(), Spectrum::numBands) << oneLineJson (result["slots"]);
    const auto& centres = Spectrum::bandCentersHz();
    for (int b = 0; b < Spectrum::numBands; ++b)
    {
        const auto hz = centres[(size_t) b];
        if (hz <= 250.0f || hz >= 5000.0f)
        {
            EXPECT_NEAR (number (bands[b]), 0.0, 1.0) << hz << " Hz: " << oneLineJson (bands);
        }
        if (hz == 1000.0f)
        {
            EXPECT_GT (number (bands[b]), 4.0) << oneLineJson (bands);
        }
    }
}

TEST (CaptureToolsThreaded, ClosingTheRackWhileARenderRunsAnswersEachCallOnce)
{
    RealCaptureRig rig (2);
    rig.play (3.0);
    rig.stop();
    rig.queue ("running", "measure", R"({"of": "capture", "seconds": 3})");
    rig.queue ("waiting", "audition_presets", R"({"slot": 0, "presets": ["Any"]})");
    ASSERT_TRUE (seam (*rig.dispatcher).isRenderBusy());
    rig.dispatcher.reset();

    EXPECT_EQ (rig.order, (juce::StringArray { "running", "waiting" }));
    // The worker winds down; nothing is answered a second time meanwhile.
    EXPECT_TRUE (pumpUntil ([&] { return rig.shadow->isIdle(); }, 20000));
    pumpMessages (100);
    EXPECT_EQ (rig.order.size(), 2);
    for (const auto* name : { "running", "waiting" })
        EXPECT_EQ (errorOf (rig.answerOf (name)), ToolDispatcher::closingText) << name;
}
}
