/*
 * Builds a rack project as text and carries it through the layers of a hosted plug-in's state, in
 * both directions. On the way in, descriptions become JSON, then a NUL-terminated block, then
 * base64 text in an XML element packed as binary. On the way out the same layers come off in
 * reverse, and the framework's trailer is cut before the text is read. The functions share no
 * state, and the reading ones leave their output argument untouched when they return an error.
 */
#include "host/RackProject.h"

#include "host/PluginHost.h"

#include <cstring>

namespace dorvel::host
{
juce::String rackProjectJson (const juce::Array<juce::PluginDescription>& chain, double outputGainDb, double pan)
{
    juce::Array<juce::var> slots;
    for (const auto& d : chain)
    {
        // Reference-counted: the juce::var made at the end of the loop takes ownership, so nothing
        // here deletes it.
        auto* slot = new juce::DynamicObject();
        slot->setProperty ("plugin", d.createXml()->toString (juce::XmlElement::TextFormat().singleLine()));
        slot->setProperty ("preset_name", "");
        slot->setProperty ("bypassed", false);
        slot->setProperty ("state_b64", "");
        slots.add (juce::var (slot));
    }

    auto* project = new juce::DynamicObject();
    // Eight slots still give version 1; the ninth makes it 2.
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

juce::MemoryBlock vst3StateFor (const juce::MemoryBlock& componentState)
{
    juce::XmlElement state ("VST3PluginState");
    // MemoryBlock's own base64 form, which puts the byte count first; only
    // MemoryBlock::fromBase64Encoding reads it back.
    state.createNewChildElement ("IComponent")->addTextElement (componentState.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    return block;
}

juce::String componentStateOf (const juce::MemoryBlock& hostState, juce::MemoryBlock& componentState)
{
    const auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock block;
    if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText()))
        return "the saved state holds no VST3 component state";

    // The framework's plug-in side ends its state with a private trailer: the
    // trailer's data, its size as 64 bits and the marker text.
    static constexpr const char* marker = "JUCEPrivateData";
    const auto markerSize = std::strlen (marker);
    auto size = block.getSize();
    // The length test keeps both reads below inside the block: the marker takes 15 bytes and the
    // size 8, so anything under 23 bytes cannot hold them. A block without the marker is no error
    // and is kept whole.
    if (size >= markerSize + sizeof (juce::uint64)
        && std::memcmp (static_cast<const char*> (block.getData()) + size - markerSize, marker, markerSize) == 0)
    {
        juce::uint64 privateSize = 0;
        // Copied out bytewise because the field may lie at an unaligned address; it is stored
        // little-endian.
        std::memcpy (&privateSize, static_cast<const char*> (block.getData()) + size - markerSize - sizeof (privateSize),
                     sizeof (privateSize));
        privateSize = juce::ByteOrder::swapIfBigEndian (privateSize);
        // Two 64-bit fields are counted: the size just read and eight more bytes besides the data.
        // A private size of 100 gives 100 + 15 + 16 = 131, so a 500-byte block keeps its first
        // 369.
        const auto trailer = privateSize + markerSize + 2 * sizeof (juce::uint64);
        if (trailer > size)
            return "the saved component state has a damaged trailer";
        size -= (size_t) trailer;
    }
    componentState = juce::MemoryBlock (block.getData(), size);
    return {};
}

juce::String projectTextOf (const juce::MemoryBlock& hostState, juce::String& text)
{
    juce::MemoryBlock component;
    if (auto error = componentStateOf (hostState, component); error.isNotEmpty())
        return error;
    text = juce::String::createStringFromData (component.getData(), (int) component.getSize());
    return {};
}

juce::String describeBundle (const juce::File& bundle, juce::PluginDescription& description)
{
    juce::VST3PluginFormat format;
    juce::Array<juce::PluginDescription> types;
    if (auto error = listBundleTypes (format, bundle, types); error.isNotEmpty())
        return error;
    // Index 0 exists because an empty error promises at least one type. The description is copied,
    // so it outlives the local list.
    description = types.getReference (0);
    return {};
}
}
