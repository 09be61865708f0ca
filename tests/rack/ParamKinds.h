#pragma once

#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

#include <memory>

namespace dorvel::testing
{
// One scripted plug-in with a parameter of every kind the rack meets, in this
// order (texts read like real plug-ins'):
enum KindsIndex
{
    kFrequency,     // "20.0 Hz" .. "2.40 kHz" .. "20.0 kHz", log scale
    kTime,          // "10.0 ms" .. "250 ms" .. "2.00 s", log scale
    kMix,           // "0%" .. "100%"
    kGain,          // "-24.0 dB" .. "24.0 dB"
    kOutput,        // "-12.0" .. "12.0", label "dB"
    kPower,         // Off / On
    kMode,          // Low / Mid / High
    kAlgorithm,     // "0" / "1" / "2", names none of its positions
    kMidiCc,        // "MIDI CC 74": never listed
    kReduction,     // "Gain Reduction": read-only meter, not automatable
    kLowCut,        // frequency
    kCutoff,        // "0.00" .. "1.00"
    kBand1,         // "Band 1 Level"
    kBand2,         // "Band 2 Level"
    kBand3,         // "Band 3 Level"
    kGainAgain,     // a second parameter named "Gain"
    kStuck,         // "Lock": Off / On; as an Audio Unit it keeps its own value
    kCount
};

inline PluginScript kindsScript (const juce::String& name = "Param Kinds")
{
    PluginScript s;
    s.name = name;
    s.params = {
        ParamScript::frequency ("Frequency", 1000.0),
        ParamScript::time ("Time", 0.25),
        ParamScript::mix ("Mix", 100.0),
        ParamScript::decibels ("Gain", -24.0, 24.0, 0.0),
        ParamScript::decibels ("Output", -12.0, 12.0, 0.0, true),
        ParamScript::offOn ("Power", true),
        ParamScript::lowMidHigh ("Mode", 1),
        ParamScript::indexSwitch ("Algorithm", 3),
        ParamScript::midiCc (74),
        ParamScript::meter ("Gain Reduction"),
        ParamScript::frequency ("Low Cut", 20.0),
        ParamScript::linear ("Cutoff", 0.5f),
        ParamScript::linear ("Band 1 Level"),
        ParamScript::linear ("Band 2 Level"),
        ParamScript::linear ("Band 3 Level"),
        ParamScript::decibels ("Gain", -24.0, 24.0, 0.0),
        ParamScript::offOn ("Lock").keepingAuValue(),
    };
    return s;
}

// A scripted plug-in hosted through the test formats, as the rack hosts one.
struct HostedScript
{
    ScriptHandle handle;
    std::unique_ptr<juce::AudioPluginInstance> instance;

    juce::AudioProcessorParameter& param (int index) const { return *instance->getParameters()[index]; }
    ScriptedPlugin& scripted() const { return *ScriptedPlugin::from (instance.get()); }
};

inline HostedScript host (PluginScript script, const juce::String& formatName = "VST3")
{
    juce::AudioPluginFormatManager formats;
    addTestFormats (formats);

    HostedScript h;
    h.handle = registerScript (std::move (script));
    juce::String error;
    h.instance = formats.createPluginInstance (h.handle.description (formatName), 48000.0, 512, error);
    EXPECT_NE (h.instance, nullptr) << error;
    return h;
}
}
