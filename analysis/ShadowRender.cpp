#include "analysis/ShadowRender.h"

namespace dorvel
{
ShadowRender::ShadowRender (juce::AudioPluginFormatManager& formatManager) : formats (formatManager) {}

ShadowRender::~ShadowRender() = default;

void ShadowRender::setCrashPedal (CrashPedal* crashPedal)
{
    pedal = crashPedal;
}

void ShadowRender::followAnalysis (bool awake)
{
    awakeNow = awake;
}

void ShadowRender::shutdown()
{
    closed = true;
}
}
