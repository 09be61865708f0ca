/*
 * Calls the measure tool with JSON arguments and checks the JSON it answers, while the rig's
 * renderer counts renders and can be told to fail. A test makes its own CaptureRig, plays audio
 * into `ring` where a capture is wanted, and then calls. Whether an answer was rendered or reused
 * shows in two places that must agree: the "reused" property and `syncRenders`. The later tests go
 * through the seam straight to the clip hash, the reuse key, the classifier and the wording of a
 * failed measurement, since these have edge cases a whole call would hide.
 */
#include "tests/dispatch/CaptureTestSupport.h"

#include "rack/Clock.h"
#include "tests/support/ToolDispatcherTestSeam.h"

#include <gtest/gtest.h>

// measure and audition_presets through call, JSON in and out, with the stand-in
// renderer: the argument checks, frozen captures, reuse of an answer and the ways
// it is lost, the clip taken for a render, and the audition's comparisons.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Takes a new frozen capture through the tool and returns its id. `more` is pasted in before
    // the closing brace, so it must start with a comma, as in `, "classify": false`.
    juce::String freeze (CaptureRig& rig, const juce::String& more = {})
    {
        const auto result = resultOf (rig.call ("measure", R"({"of": "capture", "freeze": true)" + more + "}"));
        return result["capture_id"].toString();
    }

    // Starts with the quote that closes the id, so a caller joins `unknown or expired capture_id
    // "`, the bare id and this tail.
    const juce::String expiredTail = R"(": the rack keeps the last 4; measure {of: "capture", freeze: true} freezes what it holds now)";
}

TEST (MeasureTool, RefusesBadArgumentsWithItsOwnTexts)
{
    CaptureRig rig;
    const juce::String noCapture = ToolDispatcher::noCaptureText;
    // Must run before playInto: the arguments are valid, and the empty ring alone causes this
    // refusal.
    EXPECT_EQ (errorOf (rig.call ("measure", R"({"of": "capture"})")), noCapture);
    playInto (rig.ring);

    const juce::String seconds = "seconds must be a whole number of seconds between 1 and 30";
    // Audio is in the ring by now, so each text comes from the argument check. A null `of` is
    // refused, while a missing one means live, which is why seconds alone gets the live text. A
    // blank capture_id counts as malformed, but " cap-9-ff " is trimmed and then looked up, so the
    // error quotes it without its spaces.
    const std::pair<const char*, juce::String> cases[] {
        { R"({"of": 5})", R"(of must be "live" or "capture")" },
        { R"({"of": "later"})", R"(of must be "live" or "capture")" },
        { R"({"of": null})", R"(of must be "live" or "capture")" },
        { R"({"seconds": 4})", R"(seconds is for measure {of: "capture"}; a live measure reads its own window)" },
        { R"({"of": "capture", "seconds": 0})", seconds },
        { R"({"of": "capture", "seconds": 31})", seconds },
        { R"({"of": "capture", "seconds": 2.5})", seconds },
        { R"({"of": "capture", "seconds": true})", seconds },
        { R"({"of": "capture", "seconds": "abc"})", seconds },
        { R"({"of": "capture", "reset": true})",
          "reset is for a live measure; a capture measurement already covers the whole of what it renders" },
        { R"({"of": "capture", "freeze": 1})", "freeze must be true or false" },
        { R"({"of": "capture", "capture_id": "  "})", "capture_id must be the capture_id a measure with freeze: true answered" },
        { R"({"of": "capture", "capture_id": {}})", "capture_id must be the capture_id a measure with freeze: true answered" },
        { R"({"of": "capture", "freeze": true, "capture_id": "cap-1-a"})",
          "freeze takes a new capture; pass capture_id alone to render a frozen one again" },
        { R"({"of": "capture", "capture_id": " cap-9-ff "})", "unknown or expired capture_id \"cap-9-ff" + expiredTail },
    };
    for (const auto& [arguments, text] : cases)
        EXPECT_EQ (errorOf (rig.call ("measure", arguments)), text) << arguments;
    // A refused freeze froze nothing.
    EXPECT_TRUE (seam (*rig.dispatcher).frozenCaptures().empty());
    // The checks run ahead of the renderer: no refused call above reached it.
    EXPECT_EQ (rig.renderer.syncRenders, 0);

    // From here the arguments are good and the render itself fails. An error from the renderer is
    // passed on word for word; a void result without one gets the tool's own text.
    rig.renderer.syncError = "a plugin threw while the capture rendered";
    EXPECT_EQ (errorOf (rig.call ("measure", R"({"of": "capture"})")), "a plugin threw while the capture rendered");
    // Cleared so that the next error can come from the void result alone.
    rig.renderer.syncError = {};
    rig.renderer.voidResult = true;
    EXPECT_EQ (errorOf (rig.call ("measure", R"({"of": "capture"})")), "the capture could not be rendered");
}

TEST (MeasureTool, AcceptsTheLenientFormsOfItsArguments)
{
    // The clock stands still, so the capture's age reads 0 however slowly the calls run.
    const ScopedManualClock clock;
    CaptureRig rig;
    playInto (rig.ring);
    // `of` is trimmed and its case ignored, seconds may be a number in a string, and reset or
    // freeze may be present as long as they are false.
    for (const auto* arguments : { R"({"of": " Capture "})", R"({"of": "capture", "seconds": "12"})",
                                   R"({"of": "capture", "reset": false, "freeze": false})" })
    {
        const auto result = resultOf (rig.call ("measure", arguments));
        EXPECT_EQ (result["revision"], juce::var (1)) << arguments;
        // Asking for 12 seconds is no error when the ring holds less: the answer reports the 1.0
        // second there was.
        EXPECT_EQ (oneLineJson (result["capture"]), R"({"seconds": 1.0, "age_s": 0.0})");
    }
    // Without a capture_id nothing is reused, so three calls make three renders.
    EXPECT_EQ (rig.renderer.syncRenders, 3);
}

TEST (MeasureTool, ALiveMeasureWakesTheAnalysisAndAddsItsParts)
{
    CaptureRig rig;
    // Both are switched off first; otherwise the checks below would pass even if the call woke
    // nothing.
    rig.analysis.setAwake (false);
    rig.chain->slotMeters().setArmed (false);
    const auto result = resultOf (rig.call ("measure"));
    EXPECT_TRUE (rig.analysis.isAwake());
    EXPECT_TRUE (rig.chain->slotMeters().isArmed());
    EXPECT_TRUE (result.hasProperty ("guard"));
    EXPECT_TRUE (result.hasProperty ("slots"));
    EXPECT_FALSE (result.hasProperty ("source_guess"));
    EXPECT_EQ (oneLineJson (result["capture"]), R"({"seconds": 0.0, "age_s": 0.0})");

    // Nothing heard yet: no guess, and the reason.
    const auto classified = resultOf (rig.call ("measure", R"({"of": "live", "classify": true, "reset": true})"));
    EXPECT_EQ (oneLineJson (classified["source_guess"]), "[]");
    EXPECT_EQ (classified["source_guess_note"].toString(), "input silent or not enough audio yet");
}

TEST (MeasureTool, TheFifthFreezePushesOutTheFirst)
{
    CaptureRig rig;
    playInto (rig.ring);
    juce::StringArray ids;
    // Counts from 1 because the number inside the id does: the first freeze answers "cap-1-" and
    // then lower-case hex digits.
    for (int i = 1; i <= 5; ++i)
    {
        ids.add (freeze (rig));
        EXPECT_TRUE (ids[i - 1].startsWith ("cap-" + juce::String (i) + "-")) << ids[i - 1];
        EXPECT_TRUE (ids[i - 1].fromLastOccurrenceOf ("-", false, false).containsOnly ("0123456789abcdef"));
    }
    EXPECT_EQ (seam (*rig.dispatcher).frozenCaptures().size(), 4u);
    EXPECT_EQ (errorOf (rig.call ("measure", R"({"of": "capture", "capture_id": ")" + ids[0] + "\"}")),
               "unknown or expired capture_id \"" + ids[0] + expiredTail);
    // The second id is now the oldest one held. That it still renders shows that the fifth freeze
    // dropped one capture and no more.
    const auto second = resultOf (rig.call ("measure", R"({"of": "capture", "capture_id": ")" + ids[1] + "\"}"));
    EXPECT_EQ (second["capture_id"].toString(), ids[1]);
    EXPECT_EQ (keysOf (second["frozen"]), (juce::StringArray { "seconds", "sample_rate", "channels", "tempo_bpm",
                                                                "position_s", "input_hash", "newer_audio" }));
}

TEST (MeasureTool, AFrozenCaptureIsReusedUntilTheRackOrTheQuestionChanges)
{
    ScopedManualClock clock;
    CaptureRig rig;
    // Gives the chain a parameter that the last of the losses below can move.
    rig.add (registerScript (scripts::gain()));
    // Twenty blocks make two seconds, so seconds 1 and seconds 2 are both within the frozen clip.
    playInto (rig.ring, 20);
    const auto id = freeze (rig, R"(, "classify": false)");
    // The replace calls below search this text for `"seconds": 1` and `"classify": false` exactly
    // as spelled here. With other spacing they would change nothing, and the call would be reused
    // where a loss is expected.
    const auto again = R"({"of": "capture", "classify": false, "seconds": 1, "capture_id": ")" + id + "\"}";

    const auto first = rig.call ("measure", again);
    const auto renders = rig.renderer.syncRenders;
    const auto reused = rig.call ("measure", again);
    EXPECT_EQ (rig.renderer.syncRenders, renders);
    // A clone, because copies of a juce::var share one object and setting "reused" would alter
    // `first` too. The comparison is of text, so the reused answer must equal the first one with
    // "reused" as its last property.
    auto expected = first.clone();
    expected["result"].getDynamicObject()->setProperty ("reused", true);
    EXPECT_EQ (oneLineJson (reused), oneLineJson (expected));

    // "newer_audio" turns true once the host plays after the freeze.
    clock.advance (500);
    // Sample 96000 is where the twenty blocks ended, so this block continues the same playback.
    // The clock is moved on first, which puts the block later than the freeze.
    playInto (rig.ring, 1, 48000.0, 96000);
    EXPECT_EQ (rig.call ("measure", again)["result"]["frozen"]["newer_audio"], juce::var (true));

    // Each entry makes its change, if it has one outside the arguments, and returns the arguments
    // to call with. The first asks for the same length, yet "1" and "1.0" give different keys, as
    // the key holds seconds as written.
    const std::pair<const char*, std::function<juce::String()>> losses[] {
        { "a different seconds text", [&] { return again.replace ("\"seconds\": 1", "\"seconds\": 1.0"); } },
        { "another classify", [&] { return again.replace ("\"classify\": false", "\"classify\": true"); } },
        { "a new revision", [&] { rig.dispatcher->bumpRevision(); return again; } },
        { "a parameter moved", [&] {
             rig.chain->instanceAt (0)->getParameters()[0]->setValueNotifyingHost (0.123f);
             return again;
         } },
    };
    for (const auto& [why, change] : losses)
    {
        // The previous entry may have replaced the remembered answer, so this call restores it,
        // and the next one proves that reuse works before the change is made.
        rig.call ("measure", again);
        ASSERT_EQ (rig.call ("measure", again)["result"]["reused"], juce::var (true)) << why;
        const auto before = rig.renderer.syncRenders;
        const auto answer = rig.call ("measure", change());
        EXPECT_FALSE (answer["result"].hasProperty ("reused")) << why;
        EXPECT_EQ (rig.renderer.syncRenders, before + 1) << why;
    }

    // A render that failed leaves the remembered answer alone.
    rig.call ("measure", again);
    const auto rendered = rig.renderer.syncRenders;
    rig.renderer.syncError = "boom";
    // Two seconds has another key, so this call has to render, and fails.
    rig.call ("measure", again.replace ("\"seconds\": 1", "\"seconds\": 2"));
    rig.renderer.syncError = {};
    EXPECT_TRUE ((bool) rig.call ("measure", again)["result"]["reused"]);
    // The one extra render is the failed one, which the renderer counts as well; the call after it
    // added none.
    EXPECT_EQ (rig.renderer.syncRenders, rendered + 1);
}

TEST (MeasureTool, AShorterRenderOfAFrozenCaptureTakesItsLastSeconds)
{
    CaptureRig rig;
    playInto (rig.ring, 10, 48000.0, 0);
    // The first ten blocks end at sample 48000, or 1.0 s. Starting at 480000 puts the host at 10.0
    // s, and that gap splits the segments.
    playInto (rig.ring, 10, 48000.0, 480000); // the host jumped: a second segment
    const auto joined = resultOf (rig.call ("measure", R"({"of": "capture", "freeze": true, "classify": false})"));
    EXPECT_EQ (oneLineJson (joined["segments"]),
               R"([{"at_s": 0.0, "seconds": 1.0, "position_s": 0.0, "tempo_bpm": 120.0}, )"
               R"({"at_s": 1.0, "seconds": 1.0, "position_s": 10.0, "tempo_bpm": 120.0}])");
    EXPECT_EQ (joined["joined"], juce::var (true));
    EXPECT_EQ (joined["frozen"]["seconds"], juce::var (2.0));

    const auto id = joined["capture_id"].toString();
    const auto tail = resultOf (rig.call ("measure", R"({"of": "capture", "seconds": 1, "classify": false, "capture_id": ")" + id + "\"}"));
    EXPECT_EQ (rig.renderer.renderedSamples.back(), 48000);
    // With the first segment cut away, `at_s` counts from the start of the shorter clip and is 0.0
    // again, while `position_s` stays the host's 10.0.
    EXPECT_EQ (oneLineJson (tail["segments"]), R"([{"at_s": 0.0, "seconds": 1.0, "position_s": 10.0, "tempo_bpm": 120.0}])");
    EXPECT_EQ (tail["joined"], juce::var (false));
    // The frozen audio itself, not what the ring holds now.
    EXPECT_EQ (ToolDispatcherTestSeam::clipHash (rig.renderer.lastClip),
               ToolDispatcherTestSeam::clipHash ([&] {
                   // Builds the expected clip by hand: the frozen one has 96000 samples per
                   // channel, and its last second is the 48000 from index 48000 on.
                   Clip last = seam (*rig.dispatcher).frozenCaptures().back().clip;
                   Clip cut;
                   cut.sampleRate = last.sampleRate;
                   cut.audio.setSize (2, 48000);
                   for (int ch = 0; ch < 2; ++ch)
                       cut.audio.copyFrom (ch, 0, last.audio, ch, 48000, 48000);
                   return cut;
               }()));
}

TEST (MeasureTool, ClipHashIsFnvOverRateLayoutAndSamples)
{
    // Writes the same samples to each channel, so a one-channel and a two-channel clip differ in
    // layout and not in content.
    const auto clipOf = [] (double rate, int channels, std::vector<float> samples) {
        Clip clip;
        clip.sampleRate = rate;
        clip.audio.setSize (channels, (int) samples.size());
        for (int ch = 0; ch < channels; ++ch)
            for (size_t i = 0; i < samples.size(); ++i)
                clip.audio.setSample (ch, (int) i, samples[i]);
        return clip;
    };
    // The digests are fixed, so a change in what is hashed, or in which order, fails here. A clip
    // without channels or samples still has a digest.
    EXPECT_EQ (ToolDispatcherTestSeam::clipHash (clipOf (48000.0, 0, {})), "9dacd7a4d146617a");
    EXPECT_EQ (ToolDispatcherTestSeam::clipHash (clipOf (48000.0, 2, { 0.5f })), "c544881132782c19");
    EXPECT_EQ (ToolDispatcherTestSeam::clipHash (clipOf (44100.0, 1, { 0.25f, -0.25f })), "4b902fbb3e3c2ca3");
    auto changed = clipOf (44100.0, 1, { 0.25f, -0.25f });
    // Only a few float steps from -0.25, so the hash has to cover the exact sample value and not a
    // rounded one.
    changed.audio.setSample (0, 1, -0.2500001f);
    EXPECT_NE (ToolDispatcherTestSeam::clipHash (changed), "4b902fbb3e3c2ca3");
}

TEST (MeasureTool, ReuseKeysReadTheArgumentsAsGiven)
{
    // A key is the trimmed id, seconds as written and classify as 1 or 0, joined with "|"; absent
    // seconds leave the middle empty and absent classify counts as 1. A call that freezes, or
    // names no capture, gets an empty key.
    const std::pair<const char*, const char*> cases[] {
        { R"({"capture_id": " cap-1-a ", "seconds": 8})", "cap-1-a|8|1" },
        { R"({"capture_id": "cap-1-a", "seconds": 8.0})", "cap-1-a|8.0|1" },
        { R"({"capture_id": "cap-1-a", "classify": false})", "cap-1-a||0" },
        { R"({"capture_id": "cap-1-a", "freeze": true})", "" },
        { R"({"seconds": 8})", "" },
    };
    for (const auto& [arguments, key] : cases)
        EXPECT_EQ (ToolDispatcherTestSeam::reuseKeyFor (json (arguments)), key) << arguments;
    EXPECT_EQ (ToolDispatcherTestSeam::keyFor ("cap-1-a", juce::var ("text")), "");
}

TEST (MeasureTool, ClassifyingAClipNeedsASecondOfSound)
{
    Clip clip;
    clip.sampleRate = 48000.0;
    // 40000 samples at 48 kHz are about 0.83 s, short of the second needed.
    clip.audio.setSize (2, 40000);
    clip.audio.clear();
    // Lives on the stack, so pass its address and never wrap it in a juce::var: the var would
    // count references and delete it.
    juce::DynamicObject result;
    EXPECT_EQ (oneLineJson (ToolDispatcherTestSeam::classifyClip (clip, &result)), "[]");
    EXPECT_EQ (result.getProperty ("source_guess_note").toString(), "input silent or not enough audio yet");

    // Denormal samples are silence, and cost no more than silence.
    clip.audio.setSize (2, 96000);
    // 1.0e-39 is below the smallest normal float, about 1.18e-38. The clip now lasts two seconds,
    // so its level decides and not its length.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (clip.audio.getWritePointer (ch), 1.0e-39f, 96000);
    EXPECT_EQ (oneLineJson (ToolDispatcherTestSeam::classifyClip (clip, nullptr)), "[]");
}

TEST (MeasureTool, UnmeasuredKeepsTheCardUnlessTheCallWasCancelled)
{
    const auto card = ToolDispatcher::ok (jsonObject ({ { "name", "Gain" } }));
    EXPECT_EQ (oneLineJson (ToolDispatcherTestSeam::unmeasured (card.clone(), "the render broke")),
               R"({"ok": true, "result": {"name": "Gain", "measured": "could not measure: the render broke"}})");
    // The closing text as the reason turns the good card into an error; other reasons, as above,
    // become the "measured" text inside it.
    EXPECT_EQ (ToolDispatcherTestSeam::unmeasured (card.clone(), ToolDispatcher::closingText)["error"].toString(),
               ToolDispatcher::closingText);
    // A card that had already failed takes on the new reason, "y", in place of its own.
    EXPECT_EQ (ToolDispatcherTestSeam::unmeasured (ToolDispatcher::fail ("x"), "y")["error"].toString(), "y");
}
}
