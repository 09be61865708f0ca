#pragma once

#include "dispatch/ProbeRun.h"
#include "rack/Clock.h"
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <cmath>

// Test-format plug-ins whose sound follows their parameters, for describe_plugin
// and its probe runs, and a rig whose probe cache lives in a scratch data folder.
namespace dorvel::testing
{
inline float valueOf (ScriptedPlugin& plugin, int index)
{
    return plugin.getParameters()[index]->getValue();
}

inline float decibels (float normalised, float minDb, float maxDb)
{
    return minDb + normalised * (maxDb - minDb);
}

// An equaliser: "Band 1 Gain" .. "Band 8 Gain" (-12..12 dB), then "Band 1 Active"
// (off). Only band 1 does anything, and only while it is active: a band gain
// alone measures nothing.
inline PluginScript equaliserScript()
{
    PluginScript s;
    s.name = "Probe EQ";
    for (int band = 1; band <= 8; ++band)
        s.withParam (ParamScript::decibels ("Band " + juce::String (band) + " Gain", -12.0, 12.0, 0.0));
    s.withParam (ParamScript::offOn ("Band 1 Active"));
    s.afterProcess = [] (ScriptedPlugin& p, juce::AudioBuffer<float>& buffer) {
        if (valueOf (p, 8) >= 0.5f)
            buffer.applyGain (juce::Decibels::decibelsToGain (decibels (valueOf (p, 0), -12.0f, 12.0f)));
    };
    return s;
}

// A compressor without memory: each 10 ms of each channel is turned down above
// the threshold by the ratio, then made up. "Makeup" (0..12 dB), "Ratio"
// (1..8, numeric texts), "Threshold" (-40..0 dB, at 0 dB it does nothing).
inline PluginScript compressorScript()
{
    PluginScript s;
    s.name = "Probe Compressor";
    s.withParam (ParamScript::decibels ("Makeup", 0.0, 12.0, 0.0));
    s.withParam (ParamScript::linear ("Ratio", 0.5f));
    s.withParam (ParamScript::decibels ("Threshold", -40.0, 0.0, 0.0));
    s.afterProcess = [] (ScriptedPlugin& p, juce::AudioBuffer<float>& buffer) {
        const auto makeup = juce::Decibels::decibelsToGain (decibels (valueOf (p, 0), 0.0f, 12.0f));
        const auto ratio = 1.0f + 7.0f * valueOf (p, 1);
        const auto threshold = decibels (valueOf (p, 2), -40.0f, 0.0f);
        constexpr int chunk = 480;
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int start = 0; start < buffer.getNumSamples(); start += chunk)
            {
                const auto n = juce::jmin (chunk, buffer.getNumSamples() - start);
                const auto level = juce::Decibels::gainToDecibels (buffer.getRMSLevel (ch, start, n), -200.0f);
                auto gain = makeup;
                if (level > threshold)
                    gain *= juce::Decibels::decibelsToGain ((threshold + (level - threshold) / ratio) - level);
                buffer.applyGain (ch, start, n, gain);
            }
    };
    return s;
}

// Louder by 1 dB for every 900 blocks each instance has processed: it never
// sounds the same twice at the same settings.
inline PluginScript driftingScript()
{
    PluginScript s;
    s.name = "Probe Drift";
    for (auto* name : { "Alpha", "Beta", "Gamma", "Kappa", "Omega" })
        s.withParam (ParamScript::linear (name));
    s.afterProcess = [] (ScriptedPlugin& p, juce::AudioBuffer<float>& buffer) {
        buffer.applyGain (juce::Decibels::decibelsToGain ((float) p.counts().processCalls / 900.0f));
    };
    return s;
}

// A plug-in that drops out by itself now and then (a demo does), whatever "Colour" is set to.
inline PluginScript dropOutScript()
{
    PluginScript s;
    s.name = "Probe Dropout";
    s.withParam (ParamScript::linear ("Colour", 0.2f));
    // Whatever its settings: silent through four renders (one reading) in every
    // twelve, so one of any three readings in a row falls silent and the next sounds.
    s.afterProcess = [] (ScriptedPlugin& p, juce::AudioBuffer<float>& buffer) {
        if ((p.counts().resets / 4) % 3 == 1)
            buffer.clear();
    };
    return s;
}

// Parameters that change nothing: the plug-in passes audio through as it is.
inline PluginScript inertScript (const juce::String& name, std::vector<ParamScript> params)
{
    PluginScript s;
    s.name = name;
    s.params = std::move (params);
    return s;
}

// A dispatcher rig (with or without a renderer) whose data directory, and so
// whose probe cache, is a scratch folder of its own.
struct ProbeRig
{
    explicit ProbeRig (bool withRenderer = false) : rig (withRenderer) {}

    juce::String know (const ScriptHandle& script) { return rig.know (script); }

    juce::var describe (const juce::String& id, bool probe = true, const juce::String& more = {})
    {
        return rig.call ("describe_plugin", "{\"plugin_id\": " + juce::JSON::toString (id)
                                                + (probe ? ", \"probe\": true" : "") + more + "}");
    }

    juce::File measuredFolder() const { return data.file().getChildFile ("Measured"); }

    int cacheFiles() const
    {
        return measuredFolder().getNumberOfChildFiles (juce::File::findFiles, "*.json");
    }

    ScratchFolder data;
    ScopedEnv dataDir { "DORVEL_DATA_DIR", data.file().getFullPathName().toStdString() };
    DispatcherRig rig;
};

// The parameter results of a probe answer, by name.
inline juce::var probeResult (const juce::var& answer, const juce::String& name)
{
    for (const auto& row : *answer["result"]["measured"]["params"].getArray())
        if (row["name"].toString() == name)
            return row;
    return {};
}

inline juce::StringArray measuredNames (const juce::var& answer)
{
    juce::StringArray names;
    if (const auto* rows = answer["result"]["measured"]["params"].getArray())
        for (const auto& row : *rows)
            names.add (row["name"].toString());
    return names;
}
}
