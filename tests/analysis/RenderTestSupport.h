#pragma once

#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/OfflinePlayHead.h"
#include "analysis/OfflineRender.h"
#include "tests/analysis/HostTransport.h"
#include "tests/rack/ChainTestSupport.h"

#include <mutex>
#include <vector>

// What the render and tap tests share: clips of known material, a host transport,
// a private chain with its engine and play head, and a plug-in that notes the
// transport and the length of every block it renders.
namespace dorvel::testing
{
// `samples` of stereo noise whose level changes every 1234 samples (so that level
// frames differ from each other), with one segment that knows no transport.
inline Clip noiseClip (double rate, int samples, juce::int64 seed = 17)
{
    Clip clip;
    clip.sampleRate = rate;
    clip.audio.setSize (2, samples);
    juce::Random random (seed);
    const float levels[] = { 0.05f, 0.5f, 0.2f, 0.35f };
    for (int i = 0; i < samples; ++i)
    {
        const auto level = levels[(i / 1234) % 4];
        clip.audio.setSample (0, i, level * (random.nextFloat() * 2.0f - 1.0f));
        clip.audio.setSample (1, i, level * (random.nextFloat() * 2.0f - 1.0f));
    }
    clip.segments = { Clip::Segment {} };
    return clip;
}

// A private chain over the test formats, with the engine and play head a render uses.
struct RenderRig : ChainRig
{
    ~RenderRig() { chain->setPlayHead (nullptr); }

    void prepare (const Clip& clip) { OfflineRender::prepare (*chain, engine, playHead, clip); }

    AnalysisEngine engine { 0 };
    OfflinePlayHead playHead;
};

// Notes what its plug-ins saw: the play head's position and the length of each block.
class PositionLog
{
public:
    // A unity-gain plug-in that logs; keep the log alive while the script is registered.
    PluginScript script (const juce::String& name)
    {
        auto s = scripts::gain().named (name);
        s.onProcess = [this] (ScriptedPlugin& plugin, const juce::AudioBuffer<float>& block)
        {
            juce::AudioPlayHead::PositionInfo position;
            if (auto* head = plugin.getPlayHead())
                if (auto p = head->getPosition())
                    position = *p;
            const std::lock_guard<std::mutex> lock (mutex);
            seen.push_back (position);
            sizes.push_back (block.getNumSamples());
            if (keepAudio)
                for (int i = 0; i < block.getNumSamples(); ++i)
                    audio.push_back ({ block.getSample (0, i), block.getSample (1, i) });
        };
        return s;
    }

    std::vector<juce::AudioPlayHead::PositionInfo> positions() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return seen;
    }

    std::vector<int> lengths() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return sizes;
    }

    std::vector<std::pair<float, float>> samples() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return audio;
    }

    bool keepAudio = false;

private:
    mutable std::mutex mutex;
    std::vector<juce::AudioPlayHead::PositionInfo> seen;
    std::vector<int> sizes;
    std::vector<std::pair<float, float>> audio;
};
}
