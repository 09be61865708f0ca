#pragma once

#include "analysis/ShadowRender.h"
#include "tests/analysis/RenderTestSupport.h"
#include "tests/support/MessageThread.h"

#include <atomic>
#include <cstdlib>

// What the shadow renderer's tests share: a live chain over the test formats with
// a renderer beside it, clips, completions that count their calls, and plug-ins
// that hang, sleep or look at where they run.
namespace dorvel::testing
{
// `samples` of noise at `rate` whose one segment carries a complete host transport.
inline Clip musicClip (double rate = 48000.0, int samples = 24000)
{
    auto clip = noiseClip (rate, samples);
    clip.bpm = 120.0;
    Clip::Segment segment;
    segment.hostSample = 0;
    segment.bpm = 120.0;
    segment.position = hostPosition (0, 120.0, rate);
    clip.segments = { segment };
    return clip;
}

// A live chain and a renderer made over the same format manager.
struct ShadowRig : ChainRig
{
    ShadowRig() : shadow (std::make_unique<ShadowRender> (formats)) {}
    ~ShadowRig() { shadow.reset(); }

    ShadowRender& renderer() { return *shadow; }

    std::unique_ptr<ShadowRender> shadow;
};

// Records what a job's `onDone` was called with, and how often.
struct Outcome
{
    ShadowRender::Done done()
    {
        return [this] (const juce::var& r, const juce::String& e)
        {
            ++calls;
            result = r;
            error = e;
        };
    }

    bool arrived (int timeoutMs = 60000) { return pumpUntil ([this] { return calls > 0; }, timeoutMs); }

    int calls = 0;
    juce::var result;
    juce::String error;
};

// Holds whoever passes until it is opened; counts who waits inside.
struct Gate
{
    void pass()
    {
        inside.fetch_add (1);
        while (! open.load())
            juce::Thread::sleep (1);
        inside.fetch_sub (1);
    }

    bool someoneInside (int timeoutMs = 60000)
    {
        return pumpUntil ([this] { return inside.load() > 0; }, timeoutMs);
    }

    std::atomic<bool> armed { false };
    std::atomic<bool> open { false };
    std::atomic<int> inside { 0 };
};

// A unity plug-in that stops in every block while the gate is armed.
inline PluginScript hanging (Gate& gate, const juce::String& name = "Hang")
{
    auto s = scripts::gain().named (name);
    s.onProcess = [&gate] (ScriptedPlugin&, const juce::AudioBuffer<float>&)
    {
        if (gate.armed.load())
            gate.pass();
    };
    return s;
}

// A live chain whose one plug-in (and its twin in the copy) hangs in every block
// until the gate opens; the gate opens before anything goes.
struct HangingRig
{
    HangingRig()
    {
        gate.armed = true;
        hang = registerScript (hanging (gate));
        rig.add (hang);
    }
    ~HangingRig()
    {
        gate.open = true;
        rig.shadow.reset();
    }

    Gate gate;
    ScriptHandle hang;
    ShadowRig rig;
};

// A unity plug-in that sleeps `ms` in each of its first `blocks` blocks (-1: all).
inline PluginScript sleeping (int ms, int blocks = -1, const juce::String& name = "Slow")
{
    auto s = scripts::gain().named (name);
    auto left = std::make_shared<std::atomic<int>> (blocks);
    s.onProcess = [ms, left] (ScriptedPlugin&, const juce::AudioBuffer<float>&)
    {
        if (left->load() == 0)
            return;
        left->fetch_sub (1);
        juce::Thread::sleep (ms);
    };
    return s;
}

inline juce::var at (const juce::var& v, const char* key) { return v.getProperty (key, {}); }

inline juce::StringArray texts (const juce::var& list)
{
    juce::StringArray out;
    if (auto* a = list.getArray())
        for (auto& v : *a)
            out.add (v.toString());
    return out;
}

}
