/*
 * Applies saved normalised values to a plug-in's parameters and tells meters from settable ones.
 * Each saved key becomes a parameter index and each text a number, and a member that fails a test
 * is skipped without stopping the rest. Nothing is kept between calls.
 */
#include "rack/ChainParams.h"

namespace dorvel::chainparams
{
namespace
{
    constexpr const char* digits = "0123456789";
}

int parameterIndexKey (const juce::String& key)
{
    if (! key.startsWithChar ('#'))
        return -1;
    const auto rest = key.substring (1).trim();
    // At most nine digits, so the largest index, 999999999, fits an int. A sign is no digit, so
    // "#-1" gives -1 as a refusal.
    if (rest.isEmpty() || ! rest.containsOnly (digits) || rest.length() > 9)
        return -1;
    return rest.getIntValue();
}

bool isMidiCcMapping (const juce::String& name)
{
    // The prefix is 8 characters long; the length test refuses a bare prefix, whose empty rest
    // would pass containsOnly.
    return name.startsWith ("MIDI CC ") && name.length() > 8 && name.substring (8).containsOnly (digits);
}

juce::StringArray applyExactValues (juce::AudioPluginInstance& instance, const juce::var& exactValues)
{
    juce::StringArray set;
    auto* object = exactValues.getDynamicObject();
    if (object == nullptr || exactValues.isArray())
        return set;

    const auto& params = instance.getParameters();
    for (const auto& member : object->getProperties())
    {
        const auto index = parameterIndexKey (member.name.toString());
        const auto text = member.value.toString();
        if (index < 0 || index >= params.size() || ! text.startsWith ("norm:"))
            continue;

        auto* param = params[index];
        const auto name = param->getName (128);
        const auto value = text.substring (5).trim().getFloatValue();
        // Written as a negated range so that a NaN, which fails both comparisons, is skipped too.
        if (! param->isAutomatable() || isMidiCcMapping (name) || ! (value >= 0.0f && value <= 1.0f))
            continue;
        // Avoids a needless host notification: 0.50005 against a current 0.5 is left alone and not
        // reported.
        if (std::abs (param->getValue() - value) < 0.0001f)
            continue;

        param->setValueNotifyingHost (value);
        set.add (name);
    }
    return set;
}

bool isMeter (const juce::AudioProcessorParameter& param)
{
    using C = juce::AudioProcessorParameter::Category;
    switch (param.getCategory())
    {
        case C::inputMeter:
        case C::outputMeter:
        case C::compressorLimiterGainReductionMeter:
        case C::expanderGateGainReductionMeter:
        case C::analysisMeter:
        case C::otherMeter:
            return true;
        default:
            return ! param.isAutomatable();
    }
}
}
