#pragma once

#include "tests/support/Scratch.h"
#include "tests/support/HostedScript.h"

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
    s.params = scripts::everyKind();
    s.params.insert (s.params.end(), {
        ParamScript::frequency ("Low Cut", 20.0),
        ParamScript::linear ("Cutoff", 0.5f),
        ParamScript::linear ("Band 1 Level"),
        ParamScript::linear ("Band 2 Level"),
        ParamScript::linear ("Band 3 Level"),
        ParamScript::decibels ("Gain", -24.0, 24.0, 0.0),
        ParamScript::offOn ("Lock").keepingAuValue(),
    });
    return s;
}
}
