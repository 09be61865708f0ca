#include "host/RackProject.h"

namespace dorvel::host
{
juce::String rackProjectJson (const juce::Array<juce::PluginDescription>& chain, double outputGainDb, double pan)
{
    juce::Array<juce::var> slots;
    for (const auto& d : chain)
    {
        auto* slot = new juce::DynamicObject();
        slot->setProperty ("plugin", d.createXml()->toString (juce::XmlElement::TextFormat().singleLine()));
        slot->setProperty ("preset_name", "");
        slot->setProperty ("bypassed", false);
        slot->setProperty ("state_b64", "");
        slots.add (juce::var (slot));
    }

    auto* project = new juce::DynamicObject();
    project->setProperty ("version", slots.size() >= 9 ? 2 : 1);
    project->setProperty ("name", "session");
    project->setProperty ("output_gain_db", outputGainDb);
    project->setProperty ("pan", pan);
    project->setProperty ("slots", slots);
    project->setProperty ("instance_name", "Rack");
    return juce::JSON::toString (juce::var (project), true, 15);
}

juce::MemoryBlock projectStateBlock (const juce::String& json)
{
    juce::MemoryOutputStream out;
    out.writeString (json);
    return out.getMemoryBlock();
}

juce::String describeBundle (const juce::File& bundle, juce::PluginDescription& description)
{
    if (! bundle.exists())
        return "plug-in bundle not found: " + bundle.getFullPathName();
    if (! bundle.hasFileExtension (".vst3"))
        return "not a VST3 bundle (the name must end in .vst3): " + bundle.getFullPathName();

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    try
    {
        format.findAllTypesForFile (found, bundle.getFullPathName());
    }
    catch (...)
    {
        return "the plug-in in " + bundle.getFullPathName() + " threw while its types were listed";
    }
    if (found.isEmpty())
        return "no plug-in types found in " + bundle.getFullPathName();
    description = *found[0];
    return {};
}
}
