/*
 * Answers nothing for every instance and leaves the instance untouched.
 */
#include "rack/OfflineRenderProperty.h"

namespace dorvel::offlinerender
{
std::optional<juce::int32> set (juce::AudioPluginInstance&, juce::uint32)
{
    return std::nullopt;
}
}
