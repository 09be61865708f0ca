#include "rack/RackPreset.h"

#include "rack/Base64Block.h"

namespace dorvel::RackPreset
{
namespace
{
    bool isObject (const juce::var& v)
    {
        return v.getDynamicObject() != nullptr && ! v.isArray();
    }
}

juce::var slotVar (const juce::PluginDescription& description, const juce::String& presetName, bool bypassed,
                   const juce::MemoryBlock* state, const juce::var& params, bool presetEdited,
                   const juce::var& exactValues)
{
    juce::DynamicObject::Ptr slot = new juce::DynamicObject();

    juce::String plugin;
    if (auto xml = description.createXml())
        plugin = xml->toString (juce::XmlElement::TextFormat().singleLine());
    slot->setProperty ("plugin", plugin);
    slot->setProperty ("preset_name", presetName);
    if (presetEdited)
        slot->setProperty ("preset_edited", true);
    slot->setProperty ("bypassed", bypassed);
    if (isObject (params))
        slot->setProperty ("params", params);
    if (isObject (exactValues))
        slot->setProperty ("exact_params", exactValues);
    slot->setProperty ("state_b64", state != nullptr ? base64Block::encode (*state) : juce::String());
    return juce::var (slot.get());
}
}
