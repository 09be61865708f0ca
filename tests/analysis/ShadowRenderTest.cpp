#include "discovery/CrashPedal.h"
#include "tests/analysis/ShadowTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

// The shadow renderer on the message thread: synchronous measurements, edits of the
// private copy, the hold hook, the message-thread mode, and plug-ins that spin a
// nested message loop in the middle of a job.
namespace dorvel::testing
{
TEST (ShadowRender, HoldsOnlySuspectsTheLiveChainDoesNotRunNow)
{
    ScratchFolder data;
    CrashPedal pedal (data.file());
    auto running = registerScript (scripts::gain().named ("Running"));
    ShadowRig rig;
    rig.add (running);
    auto& shadow = rig.renderer();
    const auto held = juce::String (ShadowRender::holdText);

    const auto elsewhere = missingPlugin ("Elsewhere");
    EXPECT_EQ (shadow.holdFor (running.description()), ""); // no crash pedal
    shadow.setCrashPedal (&pedal);
    EXPECT_EQ (shadow.crashPedal(), &pedal);
    EXPECT_EQ (shadow.holdFor (running.description()), ""); // no suspect

    struct Case
    {
        bool restoreOnly;
        juce::PluginDescription plugin;
        juce::String expected;
    };
    const Case cases[] = {
        { false, running.description(), held },
        { false, elsewhere, held },
        { true, elsewhere, held },             // held at restores, not running live
        { true, running.description(), "" }, // held at restores, but the live chain runs it
    };
    juce::String error;
    ASSERT_FALSE (shadow.measure (*rig.chain, musicClip (48000.0, 4800), error).isVoid()) << error; // learns what runs live
    for (const auto& c : cases)
    {
        pedal.writeSuspects ({ { c.plugin.fileOrIdentifier, { 1, "2026-01-01T00:00:00Z", c.plugin.name, c.restoreOnly, {} } } });
        EXPECT_EQ (shadow.holdFor (c.plugin), c.expected) << c.plugin.name << " " << (int) c.restoreOnly;
    }
    shadow.setCrashPedal (nullptr);
}

TEST (ShadowRender, MeasuresOnTheCallingThreadAndStaysUsableAfterAPluginThrows)
{
    auto thrower = registerScript (scripts::gain (0.5f).named ("Thrower"));
    ShadowRig rig;
    rig.add (thrower);
    auto& shadow = rig.renderer();
    int idle = 0;
    shadow.onIdle = [&] { ++idle; };

    juce::String error;
    const auto result = shadow.measure (*rig.chain, musicClip(), error);
    ASSERT_EQ (error, "");
    ASSERT_TRUE (result.isObject());
    EXPECT_EQ (at (result, "slots").size(), 1);
    EXPECT_FALSE ((bool) at (result, "stale"));
    EXPECT_GT ((double) at (at (result, "timing_ms"), "message_thread"), 0.0);
    EXPECT_EQ (idle, 1);

    // An exception from the render reaches the caller, and the renderer is free afterwards.
    thrower->throwAt (Stage::process);
    EXPECT_THROW (shadow.measure (*rig.chain, musicClip(), error), std::runtime_error);
    EXPECT_TRUE (shadow.isIdle());
    EXPECT_EQ (idle, 2);
    thrower->clearThrows();
    EXPECT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isObject()) << error;

    // A clip without a complete transport says so once, in both lists.
    auto bare = musicClip();
    bare.segments = { Clip::Segment {} };
    const auto degraded = texts (at (shadow.measure (*rig.chain, bare, error), "degraded"));
    EXPECT_EQ (degraded, juce::StringArray (ShadowRender::transportText));
}

TEST (ShadowRender, EditsChangeOnlyTheCopyAndTheNextJobReappliesTheLiveSettings)
{
    // A plug-in whose settings live in its parameters alone (an empty state).
    PluginScript values;
    values.name = "Values";
    values.emptyState = true;
    values.params = { ParamScript::linear ("Amount", 0.25f) };
    auto script = registerScript (values);
    ShadowRig rig;
    rig.add (script);
    auto& shadow = rig.renderer();
    juce::String error;
    ASSERT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isObject()) << error;
    auto* twin = ScriptedPlugin::from (shadow.privateCopy()->chain.instanceAt (0));
    ASSERT_NE (twin, nullptr);

    float seenByEdit = -1.0f;
    const auto result = shadow.measureWith (*rig.chain, musicClip(), [&] (RackChain& copy)
    {
        copy.instanceAt (0)->getHostedParameter (0)->setValue (0.75f);
        seenByEdit = copy.instanceAt (0)->getHostedParameter (0)->getValue();
        return juce::String();
    }, error);
    ASSERT_TRUE (result.isObject()) << error;
    EXPECT_FLOAT_EQ (seenByEdit, 0.75f);
    EXPECT_FLOAT_EQ (rig.chain->instanceAt (0)->getHostedParameter (0)->getValue(), 0.25f); // live untouched

    // The next job puts the copy back to the live values.
    ASSERT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isObject()) << error;
    EXPECT_FLOAT_EQ (shadow.privateCopy()->chain.instanceAt (0)->getHostedParameter (0)->getValue(), 0.25f);

    // A failing edit refuses the job with its text.
    EXPECT_TRUE (shadow.measureWith (*rig.chain, musicClip(), [] (RackChain&) { return juce::String ("preset not found: X"); },
                                     error)
                     .isVoid());
    EXPECT_EQ (error, "preset not found: X");
    EXPECT_TRUE (shadow.isIdle());
    ASSERT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isObject()) << error;
    EXPECT_FLOAT_EQ (shadow.privateCopy()->chain.instanceAt (0)->getHostedParameter (0)->getValue(), 0.25f);
}

TEST (ShadowRender, TheEnvironmentSwitchRendersInMessageThreadSlices)
{
    const ScopedEnv onMessage ("DORVEL_MEASURE_ON_MESSAGE_THREAD", std::string ("1"));
    std::atomic<int> off { 0 };
    auto script = scripts::gain().named ("Where");
    script.onProcess = [&] (ScriptedPlugin&, const juce::AudioBuffer<float>&)
    {
        if (! juce::MessageManager::existsAndIsCurrentThread())
            off.fetch_add (1);
    };
    auto where = registerScript (script);
    ShadowRig rig;
    rig.add (where);
    auto& shadow = rig.renderer();
    EXPECT_TRUE (shadow.rendersOnMessageThread());

    Outcome out;
    juce::String error;
    ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
    ASSERT_TRUE (out.arrived());
    ASSERT_EQ (out.error, "");
    EXPECT_EQ (off.load(), 0);
    EXPECT_GT (where->counts().processCalls, 200);
    const auto timing = at (out.result, "timing_ms");
    EXPECT_GE ((double) at (timing, "message_thread") + 0.2, (double) at (timing, "render"));

    // A work item runs there too.
    bool ran = false;
    Outcome work;
    ASSERT_TRUE (shadow.startWork ([&] (const std::atomic<bool>&) { ran = juce::MessageManager::existsAndIsCurrentThread(); },
                                   work.done(), error));
    ASSERT_TRUE (work.arrived());
    EXPECT_TRUE (ran);
}

TEST (ShadowRender, CancelAndShutdownFromANestedMessageLoopAreFinishedByTheInterruptedCaller)
{
    // A plug-in whose state restore spins the message loop, in which the posted call runs.
    std::function<void()> posted;
    auto script = scripts::gain().named ("Spinner");
    script.onSetState = [&] (ScriptedPlugin&, const juce::MemoryBlock&)
    {
        if (! posted)
            return;
        auto call = std::move (posted);
        posted = nullptr;
        juce::MessageManager::callAsync (call);
        pumpMessages (5);
    };
    auto spinner = registerScript (script);

    // A cancel while the copy is being made becomes the answer.
    {
        ShadowRig rig;
        rig.add (spinner);
        auto& shadow = rig.renderer();
        posted = [&] { shadow.cancel ("stopped while prepared"); };
        juce::String error;
        EXPECT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isVoid());
        EXPECT_EQ (error, "stopped while prepared");
        EXPECT_TRUE (shadow.isIdle());
        posted = nullptr;
        EXPECT_TRUE (shadow.measure (*rig.chain, musicClip(), error).isObject()) << error;
    }

    // A shutdown while an asynchronous job is begun: refused, and the renderer is closed.
    {
        ShadowRig rig;
        rig.add (spinner);
        auto& shadow = rig.renderer();
        posted = [&] { shadow.shutdown(); };
        Outcome out;
        juce::String error;
        EXPECT_FALSE (shadow.start (*rig.chain, musicClip(), out.done(), error));
        EXPECT_EQ (error, "the capture measurement was cancelled: the rack is closing");
        EXPECT_EQ (out.calls, 0);
        EXPECT_FALSE (shadow.hasShadow());
        EXPECT_TRUE (shadow.isClosing());
    }

    // In message-thread slices: a cancel from inside a slice ends the job once, after the slice.
    {
        const ScopedEnv onMessage ("DORVEL_MEASURE_ON_MESSAGE_THREAD", std::string ("1"));
        std::function<void()> duringBlock;
        auto blockScript = scripts::gain().named ("Block Spinner");
        blockScript.onProcess = [&] (ScriptedPlugin&, const juce::AudioBuffer<float>&)
        {
            if (! duringBlock)
                return;
            juce::MessageManager::callAsync (std::move (duringBlock));
            duringBlock = nullptr;
            pumpMessages (5);
        };
        auto blockSpinner = registerScript (blockScript);
        ShadowRig rig;
        rig.add (blockSpinner);
        auto& shadow = rig.renderer();
        duringBlock = [&] { shadow.cancel ("stopped in a slice"); };
        Outcome out;
        juce::String error;
        ASSERT_TRUE (shadow.start (*rig.chain, musicClip(), out.done(), error));
        ASSERT_TRUE (out.arrived());
        pumpMessages (20);
        EXPECT_EQ (out.calls, 1);
        EXPECT_EQ (out.error, "stopped in a slice");
        EXPECT_TRUE (shadow.isIdle());
    }
}

TEST (ShadowRender, ARendererDestroyedInsideItsCompletionIsNotTouchedAgain)
{
    const ScopedEnv onMessage ("DORVEL_MEASURE_ON_MESSAGE_THREAD", std::string ("1"));
    auto plain = registerScript (scripts::gain());
    ShadowRig rig;
    rig.add (plain);
    int calls = 0;
    juce::String error;
    ASSERT_TRUE (rig.renderer().start (*rig.chain, musicClip(), [&] (const juce::var&, const juce::String&)
    {
        ++calls;
        rig.shadow.reset();
    }, error));
    ASSERT_TRUE (pumpUntil ([&] { return calls > 0; }));
    pumpMessages (20);
    EXPECT_EQ (calls, 1);
    EXPECT_EQ (rig.shadow, nullptr);

    // And one destroyed inside `onIdle` after a cancel.
    rig.shadow = std::make_unique<ShadowRender> (rig.formats);
    Outcome out;
    ASSERT_TRUE (rig.renderer().startWork ([] (const std::atomic<bool>&) {}, out.done(), error));
    rig.renderer().onIdle = [&] { rig.shadow.reset(); };
    rig.renderer().cancel ("gone");
    EXPECT_EQ (out.error, "gone");
    EXPECT_EQ (rig.shadow, nullptr);
}
}
