#include "rack/ParamAccess.h"
#include "tests/dispatch/RealCaptureSupport.h"
#include "tests/fixtures/sdk-programs/ProgramsFixtureInfo.h"

#include <gtest/gtest.h>

// A VST3 plug-in built on the SDK, with the flags such plug-ins set: a hidden
// program-change list whose programs set other values, a read-only meter written
// from its processing, a hidden read-only "Latency" and a named list. Read through
// the parameter access and through the tools, with the rack's own renderer.
namespace dorvel
{
using namespace dorvel::testing;
namespace programs = fixtures::programs;

namespace
{
    double number (const juce::var& v) { return (double) v; }

    const juce::var* rowNamed (const juce::var& rows, const juce::String& name)
    {
        if (auto* list = rows.getArray())
            for (const auto& row : *list)
                if (row["name"].toString() == name)
                    return &row;
        return nullptr;
    }

    const juce::StringArray toneNames { "Flat", "Warm", "Bright", "Scooped", "Mid Push" };

    // A chain of the programs fixture (one slot unless said), known to the scanner's list.
    struct ProgramsRig : RealCaptureRig
    {
        explicit ProgramsRig (int slots = 1) : RealCaptureRig (slots, fixtures::programsBundle)
        {
            const auto description = fixtureDescription (fixtures::programsBundle);
            scanner->knownList().addType (description);
            pluginId = description.fileOrIdentifier;
        }

        juce::AudioProcessorParameter& parameter (int id) { return *chain->instanceAt (0)->getParameters()[id]; }

        // Plays a steady 0.1 through the live chain on this thread and answers the
        // last block's gain in dB.
        double liveGainDb()
        {
            juce::AudioBuffer<float> block (2, blockSize);
            for (int i = 0; i < 8; ++i)
            {
                for (int ch = 0; ch < 2; ++ch)
                    juce::FloatVectorOperations::fill (block.getWritePointer (ch), 0.1f, blockSize);
                juce::MidiBuffer midi;
                chain->process (block, midi);
            }
            return juce::Decibels::gainToDecibels (block.getSample (0, blockSize - 1) / 0.1f, -200.0f);
        }

        juce::String pluginId;
    };
}

TEST (Vst3Params, TheFixtureListsItsSettingsAndNamesItsPositions)
{
    const auto instance = loadFixture (fixtures::programsBundle);
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    ASSERT_EQ (parameters.size(), 5);

    EXPECT_EQ (ParamAccess::positionsOf (*parameters[programs::toneStack], nullptr), toneNames);
    EXPECT_EQ (ParamAccess::positionsOf (*parameters[programs::currentProgram], nullptr),
               (juce::StringArray { "Zero", "Plus Six", "Minus Six" }));
    EXPECT_TRUE (ParamAccess::positionsOf (*parameters[programs::gain], nullptr).isEmpty());

    // Hidden ones are no settings; the output is a meter.
    const auto rows = ParamAccess::snapshot (*instance, nullptr);
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[0].name, "Gain");
    EXPECT_EQ (rows[1].name, "Tone Stack");
    EXPECT_EQ (rows[2].name, "Gain Reduction");
    EXPECT_FALSE (rows[0].meter);
    EXPECT_FALSE (rows[1].meter);
    EXPECT_TRUE (rows[2].meter);

    // The exact values the rack saves hold neither the program nor the outputs.
    juce::StringArray saved;
    for (const auto& [index, value] : ParamAccess::readExact (*instance))
        saved.add (parameters[index]->getName (128));
    EXPECT_EQ (saved, (juce::StringArray { "Gain", "Tone Stack" }));
}

TEST (Vst3Params, SavedValuesSetAgainNeverWriteTheProgramOrAnOutput)
{
    // Values saved before the program and the meters were left out of saving.
    const auto instance = loadFixture (fixtures::programsBundle);
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    const auto saved = json (R"({"#0": "norm:0.6250000", "#2": "norm:0.9000000", "#3": "norm:0.5000000",
                                 "#4": "norm:1.0000000"})");

    EXPECT_EQ (ParamAccess::reapplySaved (*instance, saved), (juce::StringArray { "Gain" }));
    EXPECT_EQ (parameters[programs::currentProgram]->getValue(), 0.0f);
    EXPECT_EQ (parameters[programs::gainReduction]->getValue(), 0.0f);
    EXPECT_EQ (parameters[programs::latency]->getValue(), 0.0f);
}

TEST (Vst3Params, TheCardNamesPositionsAndGivesMetersNoRole)
{
    ProgramsRig rig;
    const auto card = resultOf (rig.call ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (rig.pluginId) + "}"));
    const auto& rows = card["params"];
    EXPECT_EQ (namesOf (rows), (juce::StringArray { "Gain", "Tone Stack", "Gain Reduction" }));
    EXPECT_EQ (number (card["param_count"]), 3.0);

    const auto* tone = rowNamed (rows, "Tone Stack");
    ASSERT_NE (tone, nullptr);
    juce::StringArray values;
    if (auto* list = (*tone)["values"].getArray())
        for (const auto& v : *list)
            values.add (v.toString());
    EXPECT_EQ (values, toneNames) << oneLineJson (*tone);

    const auto* gain = rowNamed (rows, "Gain");
    const auto* reduction = rowNamed (rows, "Gain Reduction");
    ASSERT_TRUE (gain != nullptr && reduction != nullptr);
    EXPECT_EQ ((*gain)["role"].toString(), "gain");
    EXPECT_FALSE (reduction->hasProperty ("role")) << oneLineJson (*reduction);
}

TEST (Vst3Params, SetParamsTakesPositionNamesAndRefusesOutputsAndHiddenOnes)
{
    ProgramsRig rig;
    struct Case
    {
        const char* params;
        const char* applied; // "" when refused
        const char* refusal; // a part of the refusal
    };
    const Case cases[] = {
        { R"({"Tone Stack": "mid push"})", "Tone Stack", "" },
        { R"({"Tone Stack": "Warm"})", "Tone Stack", "" },
        { R"({"Tone Stack": "Loud"})", "", "it takes one of: Flat, Warm, Bright, Scooped, Mid Push" },
        { R"({"Gain Reduction": 3})", "", "\"Gain Reduction\" is read-only" },
        { R"({"Latency": 0})", "", "\"Latency\" is read-only" },
        { R"({"Current Program": "Plus Six"})", "", "load one of its presets with load_preset" },
        { R"({"#4": "norm:1"})", "", "hidden program choice" },
    };
    for (const auto& c : cases)
    {
        const auto result = resultOf (rig.call ("set_params", juce::String ("{\"slot\": 0, \"params\": ") + c.params + "}"));
        const auto label = juce::String (c.params) + " -> " + oneLineJson (result);
        if (*c.applied != 0)
        {
            EXPECT_EQ (result["applied"].size(), 1) << label;
            EXPECT_EQ (result["rejected"].size(), 0) << label;
        }
        else
        {
            EXPECT_EQ (result["applied"].size(), 0) << label;
            ASSERT_EQ (result["rejected"].size(), 1) << label;
            EXPECT_TRUE (result["rejected"][0].toString().contains (c.refusal)) << label;
        }
    }
    EXPECT_EQ (rig.parameter (programs::toneStack).getCurrentValueAsText(), "Warm");
    EXPECT_EQ (rig.parameter (programs::currentProgram).getValue(), 0.0f);
    EXPECT_EQ (rig.parameter (programs::gainReduction).getValue(), 0.0f);

    // Nothing hidden is listed; the meter is listed as one.
    const auto listed = resultOf (rig.call ("get_params", R"({"slot": 0})"));
    EXPECT_EQ (namesOf (listed["params"]), (juce::StringArray { "Gain", "Tone Stack", "Gain Reduction" }));
    const auto meters = resultOf (rig.call ("get_params", R"({"slot": 0, "meters": true})"));
    EXPECT_EQ (namesOf (meters["params"]), (juce::StringArray { "Gain Reduction" }));
}

TEST (Vst3Params, MetersMoveWithTheAudioAndCountAsNoChangeThreaded)
{
    ProgramsRig rig;
    const auto fingerprint = rig.chain->paramFingerprint();
    const auto step = rig.undoStack->undoStep();

    // Noise peaking near -12 dBFS: about 8 dB over the fixture's -20 dBFS floor.
    rig.play (1.0);
    auto& reduction = rig.parameter (programs::gainReduction);
    ASSERT_TRUE (pumpUntil ([&] { return reduction.getValue() > 0.2f; }, 20000)) << reduction.getValue();
    const auto first = reduction.getValue();
    ASSERT_TRUE (pumpUntil ([&] { return reduction.getValue() != first; }, 20000));
    EXPECT_NEAR (rig.parameter (programs::latency).getValue(), programs::reportedLatency / programs::maxLatency, 1e-6);

    EXPECT_EQ (rig.chain->paramFingerprint(), fingerprint);
    EXPECT_EQ (rig.undoStack->undoStep(), step);
    EXPECT_EQ (rig.chain->manualEdits().lastUid.load(), 0u);
    const auto meters = resultOf (rig.call ("get_params", R"({"slot": 0, "meters": true})"));
    EXPECT_GT (number (meters["params"][0]["normalized"]), 0.2);

    // A step taken while the meters move is one step, and undoing it finds the
    // rack as the step left it.
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": "3 dB"}})"));
    const auto afterSet = reduction.getValue();
    ASSERT_TRUE (pumpUntil ([&] { return reduction.getValue() != afterSet; }, 20000));
    EXPECT_EQ (rig.undoStack->undoStep(), step + 1);
    resultOf (rig.call ("undo"));
    EXPECT_EQ (rig.parameter (programs::gain).getCurrentValueAsText(), "0.0");

    // What the plug-in reported never went back to it as input: it still passes
    // its audio, in the live chain and in the renderer's copy.
    rig.stop();
    EXPECT_NEAR (rig.liveGainDb(), 0.0, 0.01);
    const auto capture = resultOf (rig.call ("measure", R"({"of": "capture", "classify": false, "seconds": 1})"));
    EXPECT_NEAR (number (capture["output"]["lufs_i"]), number (capture["input"]["lufs_i"]), 0.05);
}

TEST (Vst3Params, AuditionsOfOnePresetAgreeWhateverWasHeardBeforeThreaded)
{
    ProgramsRig rig;
    rig.play (2.0);
    rig.stop();
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": "3 dB"}})"));

    const auto heard = [&] (const char* presets) {
        const auto result = resultOf (
            rig.call ("audition_presets", juce::String ("{\"slot\": 0, \"seconds\": 2, \"presets\": ") + presets + "}"));
        juce::StringArray figures;
        for (const auto& entry : *result["presets"].getArray())
            figures.add (entry["preset"].toString() + " " + juce::String (number (entry["against_now"]["level_db"]), 1));
        return figures.joinIntoString (", ");
    };
    // Against the rack's +3 dB: Plus Six is 3 dB louder, Minus Six 9 dB softer.
    EXPECT_EQ (heard (R"(["Plus Six"])"), "Plus Six 3.0");
    EXPECT_EQ (heard (R"(["Minus Six", "Plus Six"])"), "Minus Six -9.0, Plus Six 3.0");
    EXPECT_EQ (heard (R"(["Plus Six"])"), "Plus Six 3.0");

    // The copy still hears the rack as it is.
    const auto capture = resultOf (rig.call ("measure", R"({"of": "capture", "classify": false, "seconds": 2})"));
    EXPECT_NEAR (number (capture["output"]["lufs_i"]) - number (capture["input"]["lufs_i"]), 3.0, 0.05);
}

TEST (Vst3Params, UndoingAProgramBringsBackTheValuesOfTheStepBefore)
{
    ProgramsRig rig;
    resultOf (rig.call ("set_params", R"({"slot": 0, "params": {"Gain": "3 dB"}})"));
    EXPECT_NEAR (rig.liveGainDb(), 3.0, 0.01);
    resultOf (rig.call ("load_preset", R"({"slot": 0, "preset": "Plus Six"})"));
    EXPECT_NEAR (rig.liveGainDb(), 6.0, 0.01);

    resultOf (rig.call ("undo"));
    EXPECT_NEAR (rig.liveGainDb(), 3.0, 0.01);
    EXPECT_EQ (rig.parameter (programs::gain).getCurrentValueAsText(), "3.0");
}

TEST (Vst3Params, AProjectRestoresTheValuesItSavedNotItsProgram)
{
    juce::MemoryBlock saved;
    {
        ProgramsRig source;
        resultOf (source.call ("load_preset", R"({"slot": 0, "preset": "Plus Six"})"));
        EXPECT_NEAR (source.liveGainDb(), 6.0, 0.01);
        resultOf (source.call ("set_params", R"({"slot": 0, "params": {"Gain": "3 dB"}})"));
        EXPECT_NEAR (source.liveGainDb(), 3.0, 0.01);
        pumpMessages (50);
        ASSERT_NE (source.session->refresh(), nullptr);
        source.session->getState (saved);
    }

    ProgramsRig target (0);
    target.session->setState (saved.getData(), (int) saved.getSize(), false);
    ASSERT_EQ (target.chain->numSlots(), 1) << target.session->restoreSummary();
    EXPECT_NEAR (target.liveGainDb(), 3.0, 0.01);
}
}
