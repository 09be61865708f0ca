/*
 * Drives scripted plug-ins the way a host would: a script is registered, a real format manager
 * makes an instance from its description, and the instance's answers are compared with what was
 * scripted. The handle that registration returns speaks for the whole script, so its counters add
 * up over the instances made from it, and its commands reach instances that already exist. What
 * belongs to one instance is reached by casting it back to its scripted type. A handle has to be
 * alive when an instance is created, because the identifier is unknown once the handle is gone.
 */
#include "tests/support/MessageThread.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace dorvel::testing
{
namespace
{
    // Declared first in each test that uses it: locals die in reverse order, so instances made
    // later are destroyed before the manager and its formats.
    struct Formats
    {
        Formats()
        {
            manager.addDefaultFormats(); // the real VST3 format first: the test format must coexist with it
            addTestFormats (manager);
        }

        // Creates synchronously at 48 kHz with blocks of 256; tests that process audio choose
        // their own block size with prepareToPlay. On a null result the reason is in lastError. An
        // exception from the script passes straight through and leaves lastError as it was.
        std::unique_ptr<juce::AudioPluginInstance> create (const ScriptHandle& script, const juce::String& format = "VST3")
        {
            // A new string for each call, so the message of an earlier refusal cannot survive a
            // later success.
            juce::String error;
            auto instance = manager.createPluginInstance (script.description (format), 48000.0, 256, error);
            lastError = error;
            return instance;
        }

        juce::AudioPluginFormatManager manager;
        juce::String lastError;
    };

    // Throws instead of returning null so that it can stand inside an expression; a fatal gtest
    // assertion would need a function that returns void. The reference is good only while the
    // instance lives.
    ScriptedPlugin& scripted (juce::AudioPluginInstance& instance)
    {
        auto* p = ScriptedPlugin::from (&instance);
        if (p == nullptr)
            throw std::logic_error ("not a scripted plug-in");
        return *p;
    }

    // Samples count up from 1, so none is zero and a delay or silence shows at once. Channel 0 is
    // positive and the others are its negative, so mixed-up channels show too: ramp (2, 4) holds
    // 1, 2, 3, 4 and -1, -2, -3, -4.
    juce::AudioBuffer<float> ramp (int channels, int samples)
    {
        juce::AudioBuffer<float> b (channels, samples);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < samples; ++i)
                b.setSample (ch, i, (float) (i + 1) * (ch == 0 ? 1.0f : -1.0f));
        return b;
    }

    // Counts what a host would hear. A processor keeps a bare pointer to its listener, and the
    // tests declare the listener after the instance, so it must be removed before the test ends or
    // the instance would outlive it with a dangling pointer.
    struct ChangeListener : juce::AudioProcessorListener
    {
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override { ++parameterChanges; }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& d) override
        {
            // One notification can carry several flags at once, so each is counted by itself.
            latencyChanges += d.latencyChanged ? 1 : 0;
            programChanges += d.programChanged ? 1 : 0;
            stateChanges += d.nonParameterStateChanged ? 1 : 0;
        }
        // Counts only the start of a gesture; the end goes to the base class, which does nothing
        // with it.
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestures; }

        int parameterChanges = 0, latencyChanges = 0, programChanges = 0, stateChanges = 0, gestures = 0;
    };
}

TEST (TestPluginFormat, CreatesScriptedInstancesUnderBothFormatNamesThroughARealManager)
{
    Formats formats;
    auto gain = registerScript (scripts::gain());

    for (auto format : { "VST3", "AudioUnit" })
    {
        SCOPED_TRACE (format);
        auto instance = formats.create (gain, format);
        ASSERT_NE (instance, nullptr) << formats.lastError;
        EXPECT_EQ (instance->getPluginDescription().pluginFormatName, format);
        EXPECT_EQ (instance->getPluginDescription().fileOrIdentifier, "test:Gain");
        EXPECT_EQ (instance->getName(), "Gain");
        EXPECT_EQ (instance->getSampleRate(), 48000.0);
        EXPECT_EQ (gain->latest(), ScriptedPlugin::from (instance.get()));
    }
    // The loop body owns its instance, so each pass destroys what it created: two creations, two
    // destructions, and no latest instance left to point at.
    EXPECT_EQ (gain->counts().created, 2);
    EXPECT_EQ (gain->counts().destroyed, 2);
    EXPECT_EQ (gain->latest(), nullptr);

    // Asynchronous creation arrives on the message thread.
    std::unique_ptr<juce::AudioPluginInstance> async;
    // Kept apart from the pointer, so that a callback bringing null is told from a callback that
    // never came.
    bool called = false;
    formats.manager.createPluginInstanceAsync (gain.description ("AudioUnit"), 44100.0, 512,
                                               [&] (std::unique_ptr<juce::AudioPluginInstance> p, const juce::String&) {
                                                   async = std::move (p);
                                                   called = true;
                                               });
    // The callback needs a running message loop, which this thread provides by pumping. It writes
    // to locals of this test, so it has to arrive before they go out of scope.
    ASSERT_TRUE (pumpUntil ([&] { return called; }));
    ASSERT_NE (async, nullptr);
    EXPECT_EQ (async->getPluginDescription().pluginFormatName, "AudioUnit");

    // Refusals and unknown identifiers come back as messages.
    gain->refuseCreation ("licence missing");
    EXPECT_EQ (formats.create (gain), nullptr);
    EXPECT_EQ (formats.lastError, "licence missing");
    gain->allowCreation();

    auto described = gain.description();
    // The copy keeps its format name and loses only its identifier, so what fails is finding a
    // plug-in under that identifier.
    described.fileOrIdentifier = "test:Nothing";
    juce::String error;
    EXPECT_EQ (formats.manager.createPluginInstance (described, 48000.0, 256, error), nullptr);
    EXPECT_FALSE (error.isEmpty());
}

TEST (TestPluginFormat, RegistrationEndsWithItsHandle)
{
    juce::String identifier;
    {
        auto handle = registerScript (scripts::gain());
        // Copied out of the handle, because the last check needs it after the handle is gone.
        identifier = handle.identifier();
        // A new format object is asked here and another one below: what is registered belongs to
        // the process, not to a format object.
        EXPECT_TRUE (TestPluginFormat ("VST3").fileMightContainThisPluginType (identifier));
    }
    EXPECT_FALSE (TestPluginFormat ("VST3").fileMightContainThisPluginType (identifier));
}

TEST (TestPluginFormat, LayoutsAreAcceptedAndRefusedAsScripted)
{
    Formats formats;
    using Set = juce::AudioChannelSet;
    // A layout to ask for, bus by bus, and whether the plug-in made from the script takes it.
    struct Case
    {
        PluginScript script;
        std::vector<Set> ins, outs;
        bool accepted;
    };
    const std::vector<Case> cases {
        { scripts::gain(), { Set::mono() }, { Set::mono() }, true },
        { scripts::gain(), { Set::stereo() }, { Set::mono() }, false },
        { scripts::gain(), { Set::discreteChannels (4) }, { Set::discreteChannels (4) }, false },
        { scripts::mono(), { Set::stereo() }, { Set::stereo() }, false },
        { scripts::sidechain(), { Set::stereo(), Set::disabled() }, { Set::stereo() }, false },
        { scripts::sidechain(), { Set::mono(), Set::stereo() }, { Set::mono() }, true },
        { scripts::noLayout(), {}, { Set::mono() }, false },
        { scripts::wide (32), { Set::stereo() }, { Set::stereo() }, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.script.name);
        // Lives for one pass and is declared before the instance, so the instance goes first and
        // the registration ends before the next case. That lets the three gain cases use the same
        // identifier in turn.
        auto handle = registerScript (c.script);
        auto instance = formats.create (handle);
        ASSERT_NE (instance, nullptr);
        juce::AudioProcessor::BusesLayout layout;
        // The main bus comes first and a side chain second. An empty list, as in the noLayout
        // case, asks for no input bus at all.
        layout.inputBuses.addArray (c.ins.data(), (int) c.ins.size());
        layout.outputBuses.addArray (c.outs.data(), (int) c.outs.size());
        EXPECT_EQ (instance->setBusesLayout (layout), c.accepted);
    }

    auto sidechain = registerScript (scripts::sidechain());
    auto instance = formats.create (sidechain);
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
    // The side chain's 2 channels come on top of the main bus's 2, so the total is 4 while the
    // main count stays at 2.
    EXPECT_EQ (instance->getTotalNumInputChannels(), 4);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);

    auto wide = registerScript (scripts::wide (32));
    EXPECT_EQ (formats.create (wide)->getTotalNumOutputChannels(), 32);
    auto none = registerScript (scripts::noLayout());
    EXPECT_EQ (formats.create (none)->getTotalNumInputChannels(), 0);
}

TEST (TestPluginFormat, ProcessingAppliesGainAndLatencyAndRecordsTheBlock)
{
    Formats formats;
    auto latent = registerScript (scripts::latent (3, 1.5).withGain (2.0f));
    auto instance = formats.create (latent);
    EXPECT_EQ (instance->getLatencySamples(), 3);
    EXPECT_EQ (instance->getTailLengthSeconds(), 1.5);

    instance->prepareToPlay (48000.0, 8);
    auto block = ramp (2, 8);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 5);
    instance->processBlock (block, midi);
    for (int i = 0; i < 8; ++i)
    {
        // With 3 samples of latency and a gain of 2, outputs 0 to 2 are silent, output 3 is the
        // first ramp sample doubled, 2 * 1 = 2, and output 7 is 2 * 5 = 10. The last three input
        // samples have not come out when the block ends.
        const float expected = i < 3 ? 0.0f : 2.0f * (float) (i - 2);
        EXPECT_EQ (block.getSample (0, i), expected) << i;
        EXPECT_EQ (block.getSample (1, i), -expected) << i;
    }
    auto last = latent->lastBlock();
    EXPECT_EQ (last.channels, 2);
    EXPECT_EQ (last.samples, 8);
    EXPECT_EQ (last.midiEvents, 1);
    EXPECT_EQ (last.firstMidiPosition, 5);

    // Latency changes at run time and the host is told.
    ChangeListener listener;
    instance->addListener (&listener);
    // Given to the script's control, yet it has to reach the instance made earlier and raise
    // exactly one notification there.
    latent->setLatency (5);
    EXPECT_EQ (instance->getLatencySamples(), 5);
    EXPECT_EQ (listener.latencyChanges, 1);
    latent->setTailSeconds (std::numeric_limits<double>::infinity());
    EXPECT_TRUE (std::isinf (instance->getTailLengthSeconds()));
    instance->removeListener (&listener);

    // A mono input feeds both outputs; a side chain is heard only as a record.
    auto sidechain = registerScript (scripts::sidechain());
    auto sc = formats.create (sidechain);
    sc->prepareToPlay (48000.0, 4);
    // Channels 0 and 1 are the main input, 2 and 3 the side chain. The side chain runs down to -4,
    // so the recorded peak of 4 is an absolute value. The main output keeps its 4, which a
    // mixed-in side chain would have changed.
    auto four = ramp (4, 4);
    sc->processBlock (four, midi);
    EXPECT_EQ (sidechain->lastBlock().sideChainPeak, 4.0f);
    EXPECT_EQ (four.getSample (0, 3), 4.0f);

    auto mono = registerScript (scripts::gain().named ("Spread").withBuses (1, 2).withLayoutRule (layouts::onlyInitial()));
    auto spread = formats.create (mono);
    spread->prepareToPlay (48000.0, 4);
    // The buffer is as wide as the larger side, here 2 outputs, and carries the single input in
    // channel 0. Channel 1 starts with -3 at sample 2, so reading +3 there afterwards shows that
    // it was overwritten with the mono input.
    auto two = ramp (2, 4);
    spread->processBlock (two, midi);
    EXPECT_EQ (two.getSample (1, 2), 3.0f);
}

TEST (TestPluginFormat, ParametersGiveScriptedTextsAndReadThemBack)
{
    Formats formats;
    auto many = registerScript (scripts::manyKinds());
    auto instance = formats.create (many);
    auto& params = instance->getParameters();
    ASSERT_EQ (params.size(), 11);

    auto at = [&] (int i) { return params[i]; };
    // Goes from text to normalised value and back, so one check covers both the parsing and the
    // unit and digits chosen for display: "2.4k" returns as "2.40 kHz" and "0.5 s" as "500 ms".
    auto textFor = [&] (int i, const juce::String& t) { return at (i)->getText (at (i)->getValueForText (t), 64); };

    EXPECT_EQ (at (0)->getText (0.0f, 64), "20.0 Hz");
    EXPECT_EQ (at (0)->getText (1.0f, 64), "20.0 kHz");
    EXPECT_EQ (textFor (0, "440 Hz"), "440 Hz");
    EXPECT_EQ (textFor (0, "1.2 kHz"), "1.20 kHz");
    EXPECT_EQ (textFor (0, "2.4k"), "2.40 kHz");
    EXPECT_EQ (at (1)->getText (0.0f, 64), "10.0 ms");
    EXPECT_EQ (at (1)->getText (1.0f, 64), "2.00 s");
    EXPECT_EQ (textFor (1, "250 ms"), "250 ms");
    EXPECT_EQ (textFor (1, "0.5 s"), "500 ms");
    EXPECT_EQ (at (2)->getText (0.5f, 64), "50%");
    EXPECT_EQ (textFor (3, "-6 dB"), "-6.0 dB");
    // The unit sits in the label here, so the text is the bare number; parameter 3 puts "dB" into
    // the text itself.
    EXPECT_EQ (at (4)->getLabel(), "dB");
    EXPECT_EQ (at (4)->getText (1.0f, 64), "12.0");

    EXPECT_EQ (at (5)->getAllValueStrings(), juce::StringArray ({ "Off", "On" }));
    // Case is ignored when a text is read: "off" finds "Off", the first of the two values.
    EXPECT_EQ (at (5)->getValueForText ("off"), 0.0f);
    EXPECT_TRUE (at (6)->isDiscrete());
    EXPECT_EQ (at (6)->getNumSteps(), 3);
    // Steps are spread evenly over 0 to 1, so the middle one of three lies at 1 / (3 - 1) = 0.5.
    EXPECT_EQ (at (6)->getValueForText ("mid"), 0.5f);
    EXPECT_EQ (at (7)->getAllValueStrings(), juce::StringArray ({ "0", "1", "2" }));
    EXPECT_EQ (at (8)->getName (128), "MIDI CC 74");
    EXPECT_FALSE (at (9)->isAutomatable());
    EXPECT_EQ (at (9)->getCategory(), juce::AudioProcessorParameter::compressorLimiterGainReductionMeter);
    // Parameters 9 and 10 both refuse automation, so only the category tells the meter from the
    // ordinary one.
    EXPECT_FALSE (at (10)->isAutomatable());
    EXPECT_EQ (at (10)->getCategory(), juce::AudioProcessorParameter::genericParameter);

    // Numeric ids, as an Audio Unit reports them, unless scripted otherwise.
    auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (at (3));
    ASSERT_NE (hosted, nullptr);
    // Without a scripted id, the id is the parameter's index written as text.
    EXPECT_EQ (hosted->getParameterID(), "3");

    // A plug-in that cannot read a text answers its current value.
    auto deaf = registerScript (PluginScript().named ("Deaf").withParam (ParamScript::mix ("Mix", 30).withoutTextParsing()));
    auto d = formats.create (deaf);
    // Had the text been read, the answer would be 0.8; 0.3 is the 30 percent that the parameter
    // was scripted to hold.
    EXPECT_FLOAT_EQ (d->getParameters()[0]->getValueForText ("80%"), 0.3f);
}

TEST (TestPluginFormat, ProgramsAndStateBlocksRoundTrip)
{
    Formats formats;
    auto many = registerScript (scripts::manyKinds().withStateSize (4096));
    auto instance = formats.create (many);
    ChangeListener listener;
    instance->addListener (&listener);

    ASSERT_EQ (instance->getNumPrograms(), 3);
    EXPECT_EQ (instance->getProgramName (1), "Bright");
    instance->setCurrentProgram (1);
    EXPECT_EQ (instance->getCurrentProgram(), 1);
    EXPECT_EQ (instance->getParameters()[0]->getCurrentValueAsText(), "8.00 kHz");
    EXPECT_EQ (instance->getParameters()[6]->getCurrentValueAsText(), "High");
    EXPECT_EQ (listener.programChanges, 1);
    // The program moves parameters 0 and 6, and each is reported once; the switch itself is
    // counted under programs.
    EXPECT_EQ (listener.parameterChanges, 2);
    instance->removeListener (&listener);

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    EXPECT_EQ (state.getSize(), 4096u);

    auto other = formats.create (many);
    // A new instance starts at program 0 although the first one stands at 1: the current program
    // belongs to the instance, and the state is what carries it across.
    EXPECT_EQ (other->getCurrentProgram(), 0);
    other->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (other->getCurrentProgram(), 1);
    EXPECT_EQ (other->getParameters()[0]->getCurrentValueAsText(), "8.00 kHz");
    // The script's counters cover both instances, one get by the first and one set by the second,
    // while the last check asks the second instance alone. They are read before the next set,
    // which would raise them.
    EXPECT_EQ (many->counts().stateGets, 1);
    EXPECT_EQ (many->counts().stateSets, 1);
    EXPECT_EQ (ScriptedPlugin::from (other.get())->counts().stateSets, 1);

    // Foreign bytes are ignored; so is everything by a plug-in that ignores its state.
    other->setStateInformation ("junk", 4);
    EXPECT_EQ (other->getCurrentProgram(), 1);
    auto ignoring = PluginScript().named ("Stubborn").withParam (ParamScript::mix ("Mix", 30));
    // Has to be set before registration, because registerScript takes the script by value.
    ignoring.ignoresState = true;
    auto stubborn = registerScript (ignoring);
    auto s = formats.create (stubborn);
    juce::MemoryBlock full;
    formats.create (many)->getStateInformation (full);
    s->setStateInformation (full.getData(), (int) full.getSize());
    EXPECT_FLOAT_EQ (s->getParameters()[0]->getValue(), 0.3f);

    // An opaque state is handed back as it was last set.
    auto raw = registerScript (PluginScript().named ("Raw").withRawState (juce::MemoryBlock ("abc", 3)));
    auto r = formats.create (raw);
    juce::MemoryBlock got;
    r->getStateInformation (got);
    EXPECT_EQ (got, juce::MemoryBlock ("abc", 3));
    // Four bytes take the place of three, and the same block is filled again, so anything left
    // over from "abc" would show in the comparison.
    r->setStateInformation ("wxyz", 4);
    r->getStateInformation (got);
    EXPECT_EQ (got, juce::MemoryBlock ("wxyz", 4));
}

TEST (TestPluginFormat, ThrowsAtEachStageOnCommand)
{
    Formats formats;
    auto gain = registerScript (scripts::gain());
    auto instance = formats.create (gain);
    juce::AudioBuffer<float> block (2, 16);
    juce::MidiBuffer midi;
    juce::MemoryBlock state;

    // Each closure is run three times below, so it has to be repeatable. The creating one drops
    // its result, so an instance it does make is destroyed at once.
    const std::vector<std::pair<Stage, std::function<void()>>> stages {
        { Stage::create, [&] { formats.create (gain); } },
        { Stage::prepare, [&] { instance->prepareToPlay (48000.0, 16); } },
        { Stage::reset, [&] { instance->reset(); } },
        { Stage::release, [&] { instance->releaseResources(); } },
        { Stage::process, [&] { instance->processBlock (block, midi); } },
        { Stage::getState, [&] { instance->getStateInformation (state); } },
        { Stage::setState, [&] { instance->setStateInformation ("x", 1); } },
        { Stage::tail, [&] { instance->getTailLengthSeconds(); } },
    };

    for (auto& [stage, call] : stages)
    {
        SCOPED_TRACE (stageName (stage));
        gain->throwAt (stage, Throw::stdException);
        try
        {
            call();
            ADD_FAILURE() << "did not throw";
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ (juce::String (e.what()), scriptedFailureText (stage));
        }

        // Replaces the order given above for this stage and asks for a single throw; the third
        // call shows that no throw is left pending.
        gain->throwAt (stage, Throw::nonStd, 1);
        EXPECT_THROW (call(), NonStdThrow);
        EXPECT_NO_THROW (call()); // only once
    }

    // Prepare, reset, release, process and the state calls are counted even when they throw: two
    // throwing calls and one that passes make 3. Creation counts only successes: the instance at
    // the top and the one creation that passed make 2, and only the second of these is destroyed
    // by now.
    const auto counts = gain->counts();
    EXPECT_EQ (counts.created, 2); // the throwing creations made nothing
    EXPECT_EQ (counts.destroyed, 1);
    EXPECT_EQ (counts.prepares, 3);
    EXPECT_EQ (counts.resets, 3);
    EXPECT_EQ (counts.releases, 3);
    EXPECT_EQ (counts.processCalls, 3);
    EXPECT_EQ (counts.stateGets, 3);
    EXPECT_EQ (counts.stateSets, 3);
}

TEST (TestPluginFormat, PutsOutNaNOnCommand)
{
    Formats formats;
    auto gain = registerScript (scripts::gain());
    auto instance = formats.create (gain);
    instance->prepareToPlay (48000.0, 16);
    juce::MidiBuffer midi;

    // Processes exactly one block per call and so uses up one of the blocks ordered below.
    // Processing works in place, hence the new ramp each time: a NaN from an earlier block cannot
    // be mistaken for a new one.
    auto hasNaN = [&] {
        auto block = ramp (2, 16);
        instance->processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 16; ++i)
                if (std::isnan (block.getSample (ch, i)))
                    return true;
        return false;
    };

    EXPECT_FALSE (hasNaN());
    gain->putOutNaN (2);
    EXPECT_TRUE (hasNaN());
    EXPECT_TRUE (hasNaN());
    EXPECT_FALSE (hasNaN());
    gain->putOutNaN (-1);
    // With -1 the NaNs do not stop after a block or two: && goes on only after a true, so three
    // blocks in a row must hold one.
    EXPECT_TRUE (hasNaN() && hasNaN() && hasNaN());
}

TEST (TestPluginFormat, AudioUnitInstancesCarryTheAudioToolboxStandIn)
{
    Formats formats;
    // The script already has parameters 0 to 10, so the two added here are number 11 ("Locked")
    // and number 12 ("Named").
    auto many = registerScript (scripts::manyKinds()
                                    .withParam (ParamScript::mix ("Locked", 20).keepingAuValue())
                                    .withParam (ParamScript::linear ("Named").withId ("cutoff")));
    auto vst3 = formats.create (many, "VST3");
    auto au = formats.create (many, "AudioUnit");
    EXPECT_EQ (AudioToolboxStandIn::of (*vst3), nullptr);
    auto* unit = AudioToolboxStandIn::of (*au);
    ASSERT_NE (unit, nullptr);
    EXPECT_EQ (unit, scripted (*au).audioUnit());

    using AT = AudioToolboxStandIn;
    AT::ParameterInfo info;
    EXPECT_EQ (unit->getParameterInfo (9, info), AT::noErr); // the meter
    // Compares the whole flag word, so a meter that was also marked writable would fail.
    EXPECT_EQ (info.flags, AT::isReadableFlag);
    EXPECT_EQ (unit->getParameterInfo (6, info), AT::noErr);
    // The unit counts a stepped parameter in indices, 0 to 2 for three steps, where the host side
    // uses 0 to 1.
    EXPECT_EQ (info.maxValue, 2.0f);

    AT::ValueStrings strings;
    EXPECT_EQ (unit->getParameterValueStrings (6, strings), AT::noErr);
    ASSERT_EQ (strings.entries.size(), 3u);
    EXPECT_EQ (strings.entries[2].text, "High");
    EXPECT_NE (unit->getParameterValueStrings (7, strings), AT::noErr); // index only
    EXPECT_NE (unit->getParameterInfo (12, info), AT::noErr);           // id "cutoff" is not a number
    EXPECT_NE (unit->getParameterInfo (99, info), AT::noErr);

    // Held values follow the host unless the unit keeps its own.
    float held = -1.0f;
    // The host's 1.0 is the last of the three steps, which the unit holds as 2.0.
    au->getParameters()[6]->setValue (1.0f);
    EXPECT_EQ (unit->getParameter (6, AT::globalScope, 0, held), AT::noErr);
    EXPECT_EQ (held, 2.0f);
    // This unit parameter keeps its own value: it was scripted at 20 percent, and after the host's
    // 0.9 it still holds 0.2.
    au->getParameters()[11]->setValueNotifyingHost (0.9f);
    EXPECT_EQ (unit->getParameter (11, AT::globalScope, 0, held), AT::noErr);
    EXPECT_FLOAT_EQ (held, 0.2f);
    // The same parameter asked for in scope 1 instead of the global scope is refused.
    EXPECT_NE (unit->getParameter (11, 1, 0, held), AT::noErr);

    // A drifted value reaches the host side through a state round trip.
    scripted (*au).audioUnit()->setHeldValue (2, 0.25f);
    EXPECT_EQ (unit->getParameter (2, AT::globalScope, 0, held), AT::noErr);
    EXPECT_EQ (held, 0.25f);
    juce::MemoryBlock state;
    // The state carries the values the unit holds, so setting it back brings the host side into
    // line: parameter 2 takes the drifted 0.25, and "Locked" shows the unit's 0.2 rather than the
    // host's 0.9.
    au->getStateInformation (state);
    au->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_FLOAT_EQ (au->getParameters()[2]->getValue(), 0.25f);
    EXPECT_FLOAT_EQ (au->getParameters()[11]->getValue(), 0.2f);

    // The offline-render property: accepted, then refused; every set is recorded.
    const juce::uint32 one = 1;
    EXPECT_EQ (unit->setProperty (AT::offlineRenderProperty, AT::globalScope, 0, &one, sizeof (one)), AT::noErr);
    many->setOfflineRenderAnswer (-10879);
    const juce::uint32 zero = 0;
    EXPECT_EQ (unit->setProperty (AT::offlineRenderProperty, AT::globalScope, 0, &zero, sizeof (zero)), -10879);
    // The refused 0 leaves the accepted 1 in force, but the attempt is still recorded with its
    // bytes and its answer.
    EXPECT_EQ (scripted (*au).audioUnit()->offlineRender(), std::optional<juce::uint32> (1));
    auto sets = scripted (*au).audioUnit()->propertySets();
    ASSERT_EQ (sets.size(), 2u);
    EXPECT_EQ (sets[1].property, AT::offlineRenderProperty);
    EXPECT_EQ (sets[1].data, juce::MemoryBlock (&zero, sizeof (zero)));
    EXPECT_EQ (sets[1].answer, -10879);
}

TEST (TestPluginFormat, Vst3InstancesTakePresetsThroughTheirClient)
{
    Formats formats;
    auto refusing = scripts::gain();
    refusing.acceptsVst3Presets = false;
    auto gain = registerScript (refusing);
    auto instance = formats.create (gain, "VST3");

    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& c) override { answer = c.setPreset (juce::MemoryBlock ("preset", 6)); }
        // Empty until a VST3 client is visited, so a visit that never happened is told from an
        // answer of false.
        std::optional<bool> answer;
    } visitor;
    instance->getExtensions (visitor);
    EXPECT_EQ (visitor.answer, std::optional<bool> (false));
    // A refused preset is recorded all the same.
    ASSERT_EQ (scripted (*instance).presetsHanded().size(), 1u);
}

TEST (TestPluginFormat, HandEditsAndStateChangesReachTheHost)
{
    Formats formats;
    auto gain = registerScript (scripts::gain());
    auto instance = formats.create (gain);
    ChangeListener listener;
    instance->addListener (&listener);
    scripted (*instance).editByHand (0, 0.75f);
    scripted (*instance).editByHand (1, 0.5f, false);
    scripted (*instance).reportStateChange();
    // The first edit comes with a gesture and the second is made without one, so two parameter
    // changes go with a single gesture.
    EXPECT_EQ (listener.gestures, 1);
    EXPECT_EQ (listener.parameterChanges, 2);
    EXPECT_EQ (listener.stateChanges, 1);
    instance->removeListener (&listener);
}
}
