/*
 * Runs audition_presets both directly and through the queue. A direct call does its renders before
 * it returns, while a queued one goes a step further each time the test calls finish() or end() on
 * the renderer. Either way the first render carries no edit and is the baseline for the later
 * ones. Tests steer the renderer through its fields, which keep their values until they are set
 * again.
 */
#include "tests/dispatch/CaptureTestSupport.h"

#include "discovery/PresetLibrary.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// audition_presets with the stand-in renderer: matching the names, the entries and
// their comparison with the baseline, the refusals, and the queued form that holds
// the renderer between its renders and notices a rack that changed meanwhile.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A rack with "Many Kinds" (programs Init, Bright, Dark) in slot 0 and a played second.
    struct AuditionRig : CaptureRig
    {
        AuditionRig()
        {
            add (registerScript (scripts::manyKinds()));
            playInto (ring);
        }

        // The order of these members matters: roots takes its paths from presets, so the folder is
        // built first and removed last. Both exist before the constructor's body adds the plug-in.
        ScratchFolder presets;
        ScopedPresetRoots roots { PresetRoots { presets / "home", presets / "root" } };
    };

    PresetRef preset (const char* name, const char* category = "", bool loadable = true)
    {
        PresetRef p;
        p.name = name;
        p.category = category;
        p.source = "user";
        p.loadable = loadable;
        return p;
    }
}

// nextPreset either returns an edit to render with or writes an error into the entry. In both
// cases the entry repeats the name as it was sent, so 5 stays a number although it is matched as
// text.
TEST (AuditionTool, NamesMatchByTextCaseOrFolder)
{
    ToolDispatcherTestSeam::Audition audition;
    audition.slot = 0;
    audition.presetList = { preset ("Warm", "Dark"), preset ("warm", "Bright"), preset ("Locked", "", false), preset ("5") };
    const std::pair<juce::var, const char*> cases[] {
        { "WARM", "Dark" },           // the first match in the plug-in's order
        { "bright/Warm", "Bright" },  // the folder picks among equal names
        { 5, "" },                    // a number is matched by its text
        { "Locked", "not loadable" },
        { "Cold", "no such preset" },
    };
    for (const auto& [name, expected] : cases)
    {
        audition.names = { name };
        // This index says which name is next, so it goes back to 0 for each new one-name list.
        audition.next = 0;
        juce::var entry;
        const auto edit = audition.nextPreset (entry);
        EXPECT_EQ (entry["preset"], name);
        const juce::String text (expected);
        if (text == "not loadable" || text == "no such preset")
        {
            // Without an edit no render is spent on this name. The two texts tell a preset that
            // exists but cannot be loaded from one that is not there.
            EXPECT_FALSE ((bool) edit);
            EXPECT_EQ (entry["error"].toString(), text);
        }
        else
        {
            EXPECT_TRUE ((bool) edit) << name.toString();
            EXPECT_FALSE (entry.hasProperty ("error"));
        }
    }
}

TEST (AuditionTool, ComparesEachPresetWithTheChainAsItIs)
{
    AuditionRig rig;
    // Read before the call, because an audition must leave the revision, the chain's state and the
    // undo list as they were.
    const auto revision = rig.dispatcher->revision();
    const auto state = rig.chain->stateFingerprint();
    const auto result = resultOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["bright", "Nope", "Dark"]})"));
    // "bright" comes back as the caller wrote it, and "Nope" gets an error in its own place
    // without stopping the names after it.
    EXPECT_EQ (oneLineJson (result),
               R"({"slot": 0, "plugin": "Many Kinds", "rendered_s": 8.0, "presets": [)"
               R"({"preset": "bright", "against_now": {"level_db": -6.0, "tone_db": {"sub": 0.0, "low": 0.0, "low_mid": 0.0, )"
               R"("mid": 0.0, "presence": 0.0, "brilliance": 0.0, "air": 0.0}, "crest_db": 0.0, "width_db": 0.0, "true_peak_dbtp": -16.0}}, )"
               R"({"preset": "Nope", "error": "no such preset"}, )"
               R"({"preset": "Dark", "against_now": {"level_db": -6.0, "tone_db": {"sub": 0.0, "low": 0.0, "low_mid": 0.0, )"
               R"("mid": 0.0, "presence": 0.0, "brilliance": 0.0, "air": 0.0}, "crest_db": 0.0, "width_db": 0.0, "true_peak_dbtp": -16.0}}], )"
               R"("note": "Heard on the capture through the whole chain with only this slot's preset changed; the rack itself is unchanged.", )"
               R"("revision": )" + juce::String (revision) + "}");
    // The baseline, "bright" and "Dark"; the unknown name costs no render.
    EXPECT_EQ (rig.renderer.syncRenders, 3);
    EXPECT_EQ (rig.dispatcher->revision(), revision);
    EXPECT_EQ (rig.chain->stateFingerprint(), state);
    EXPECT_TRUE (rig.undoStack->undoList().empty());

    // A narrow signal has no width to compare.
    rig.renderer.width = -50.0;
    const auto narrow = resultOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["Init"]})"));
    EXPECT_FALSE (narrow["presets"][0]["against_now"].hasProperty ("width_db"));
}

// Bands are added as power, not as decibels: two of -10 dB give 10 * log10 (0.1 + 0.1), about
// -6.99 dB. The 100 Hz band is alone in the second region and stays at -3. Regions without a band
// read -120, a floor in place of the logarithm of zero.
TEST (AuditionTool, RegionsSumTheBandsThatFallInThem)
{
    const auto side = jsonObject ({ { "bands_db", juce::Array<juce::var> { -10.0, -10.0, -3.0, 0.0 } } });
    const auto centres = juce::var (juce::Array<juce::var> { 20.0, 63.0, 100.0 }); // shorter list: the last band counts nowhere
    const auto levels = ToolDispatcherTestSeam::regionsOf (side, centres);
    EXPECT_NEAR (levels[0], -10.0 + 10.0 * std::log10 (2.0), 1e-9);
    EXPECT_NEAR (levels[1], -3.0, 1e-9);
    for (size_t r = 2; r < levels.size(); ++r)
        EXPECT_EQ (levels[r], -120.0);
}

TEST (AuditionTool, RefusesWithItsOwnTexts)
{
    AuditionRig rig;
    // Puts a placeholder for a plug-in that is not installed into slot 1, so a held slot is tested
    // apart from slot 5, where there is nothing.
    rig.chain->insertSlot (rig.chain->placeholderSlot (missingPlugin ("Tape"), jsonObject ({}), "not installed", false));
    // Taking the text from the dispatcher checks that the tool gives the shared refusal. If it
    // were empty, the row for slot 1 would prove little.
    const auto held = seam (*rig.dispatcher).missingPluginError (1);
    ASSERT_TRUE (held.isNotEmpty());
    const juce::String slotText = "slot is required and must be 0 or greater";
    const juce::String presetsText = "presets takes 1 to 4 preset names";
    // A missing, negative or non-numeric slot shares one text. Lists of 0 and 5 names lie just
    // outside the range of 1 to 4, and a lone string is not taken for a list of one.
    const std::pair<const char*, juce::String> cases[] {
        { R"({"presets": ["Init"]})", slotText },
        { R"({"slot": -1, "presets": ["Init"]})", slotText },
        { R"({"slot": "first", "presets": ["Init"]})", slotText },
        { R"({"slot": 1, "presets": ["Init"]})", held },
        { R"({"slot": 5, "presets": ["Init"]})", "no plugin in slot 5" },
        { R"({"slot": 0, "presets": []})", presetsText },
        { R"({"slot": 0, "presets": ["a", "b", "c", "d", "e"]})", presetsText },
        { R"({"slot": 0, "presets": "Init"})", presetsText },
        { R"({"slot": 0, "presets": ["Init"], "seconds": 31})", "seconds must be a whole number of seconds between 1 and 30" },
        { R"({"slot": 0, "presets": ["Init"], "capture_id": "cap-1-0"})",
          R"(unknown or expired capture_id "cap-1-0": the rack keeps the last 4; measure {of: "capture", freeze: true} freezes what it holds now)" },
    };
    for (const auto& [arguments, text] : cases)
        EXPECT_EQ (errorOf (rig.call ("audition_presets", arguments)), text) << arguments;
    // None of these refusals may cost a render, not even the baseline.
    EXPECT_EQ (rig.renderer.syncRenders, 0);

    // Must be cleared after this call, or the next one would fail at its baseline and never reach
    // the fingerprint check.
    rig.renderer.syncError = "the capture is empty";
    EXPECT_EQ (errorOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["Init"]})")),
               "could not render the capture: the capture is empty");
    rig.renderer.syncError = {};

    // A preset render that heard another rack than the baseline is no comparison.
    rig.renderer.presetFingerprint = "00000000000000bb";
    EXPECT_EQ (errorOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["Init"]})")), ToolDispatcher::rackChangedText);

    // This rig cannot render captures. It still gets a plug-in in slot 0, so the refusal is about
    // the renderer and not about an empty slot.
    DispatcherRig bare;
    bare.add (registerScript (scripts::gain()));
    EXPECT_EQ (errorOf (bare.call ("audition_presets", R"({"slot": 0, "presets": ["Init"]})")), "this rack cannot render its capture");
}

// The sample counts show which audio was rendered: one second is 48000 samples, the whole frozen
// capture 96000. Each list starts with the baseline, which must be as long as the presets compared
// with it.
TEST (AuditionTool, RendersAFrozenCaptureOrItsLastSeconds)
{
    AuditionRig rig;
    playInto (rig.ring, 10, 48000.0, 48000); // two seconds in all
    const auto id = resultOf (rig.call ("measure", R"({"of": "capture", "freeze": true, "classify": false})"))["capture_id"].toString();
    playInto (rig.ring, 30, 48000.0, 500000); // more audio after the freeze
    // Drops what was recorded so far, so the list below holds this audition's renders alone.
    rig.renderer.renderedSamples.clear();
    resultOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["Init", "Dark"], "seconds": 1, "capture_id": ")" + id + "\"}"));
    EXPECT_EQ (rig.renderer.renderedSamples, (std::vector<int> { 48000, 48000, 48000 }));
    rig.renderer.renderedSamples.clear();
    resultOf (rig.call ("audition_presets", R"({"slot": 0, "presets": ["Init"], "capture_id": ")" + id + "\"}"));
    EXPECT_EQ (rig.renderer.renderedSamples, (std::vector<int> { 96000, 96000 }));
}

// Each finish() ends one render and starts the next before it returns, so the test can inspect the
// job in between. The audition keeps its turn until its last preset, and the capture queued behind
// it becomes the fourth start.
TEST (AuditionTool, AQueuedAuditionHoldsTheRendererBetweenItsRenders)
{
    AuditionRig rig;
    rig.queue ("audition", "audition_presets", R"({"slot": 0, "presets": ["Bright", "Gone", "Dark"], "seconds": 1})");
    rig.queue ("capture", "measure", R"({"of": "capture", "classify": false})");
    ASSERT_TRUE (rig.renderer.running());
    EXPECT_FALSE ((bool) rig.renderer.job->edit); // the baseline
    rig.renderer.finish();
    ASSERT_TRUE (rig.renderer.running());
    EXPECT_TRUE ((bool) rig.renderer.job->edit); // "Bright"
    rig.renderer.finish();
    ASSERT_TRUE (rig.renderer.running()); // "Gone" was skipped: "Dark"
    // Two renders are done, yet nothing is answered: the result is sent once, with the full list.
    EXPECT_TRUE (rig.answers.empty());
    rig.renderer.finish();

    const auto result = resultOf (rig.answerOf ("audition"));
    EXPECT_EQ (result["revision"], juce::var ((juce::int64) rig.dispatcher->revision()));
    EXPECT_EQ (result["presets"][1]["error"].toString(), "no such preset");
    EXPECT_EQ (result["presets"][2]["against_now"]["level_db"], juce::var (-6.0));
    // Only now the capture behind it.
    ASSERT_TRUE (rig.renderer.running());
    rig.renderer.finish();
    EXPECT_TRUE ((bool) rig.answerOf ("capture")["ok"]);
    EXPECT_EQ (rig.renderer.starts, 4);
}

// In all four cases one error answers the whole audition and no partial list is sent.
TEST (AuditionTool, AQueuedAuditionEndsWhenTheRackChangesUnderIt)
{
    AuditionRig rig;
    // The slot's plug-in is replaced between two renders.
    rig.queue ("replaced", "audition_presets", R"({"slot": 0, "presets": ["Bright"]})");
    rig.renderer.finish();
    juce::String error;
    auto fresh = rig.chain->createSlot (registerScript (scripts::manyKinds()).description ("VST3"), error);
    // The "Bright" render is already under way here, so the change is noticed when that render
    // ends. A new instance made from the same script still counts as another rack.
    ASSERT_TRUE (rig.chain->insertSlot (std::move (fresh), rig.chain->uidAt (0)));
    rig.renderer.finish();
    EXPECT_EQ (errorOf (rig.answerOf ("replaced")), ToolDispatcher::rackChangedText);

    // The same slot, but its parameters moved: the preset render is not compared.
    rig.renderer.presetFingerprint = "00000000000000bb";
    rig.queue ("moved", "audition_presets", R"({"slot": 0, "presets": ["Bright", "Dark"]})");
    rig.renderer.finish();
    rig.renderer.finish();
    EXPECT_EQ (errorOf (rig.answerOf ("moved")), ToolDispatcher::rackChangedText);
    // "Dark" is not started after the mismatch, because the baseline no longer fits the rack.
    EXPECT_FALSE (rig.renderer.running());
    // The audition must also release the queue, or later calls would wait behind it.
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());

    // A baseline that saw the rack change while it rendered is no baseline.
    rig.renderer.presetFingerprint = {};
    rig.queue ("stale", "audition_presets", R"({"slot": 0, "presets": ["Bright"]})");
    // An ordinary result with only the stale mark added. The fingerprint was reset above, so the
    // mark alone causes the refusal.
    auto stale = rig.renderer.resultFor (0);
    stale.getDynamicObject()->setProperty ("stale", true);
    rig.renderer.finish (stale);
    EXPECT_EQ (errorOf (rig.answerOf ("stale")), ToolDispatcher::rackChangedText);
    EXPECT_FALSE (rig.renderer.running());

    // A caller that stopped waiting while it rendered.
    rig.queue ("cancelled", "audition_presets", R"({"slot": 0, "presets": ["Bright"]})");
    rig.renderer.finish();
    rig.renderer.end ({}, ToolDispatcher::notWantedText);
    EXPECT_EQ (errorOf (rig.answerOf ("cancelled")), ToolDispatcher::notWantedText);
    EXPECT_FALSE (seam (*rig.dispatcher).isRenderBusy());
}
}
