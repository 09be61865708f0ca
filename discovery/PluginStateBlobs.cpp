/*
 * Turns a hosted plug-in's saved state into named byte pieces and builds a new state around one
 * replaced piece. Reading asks the instance for its state and splits it by format name: a property
 * list for an Audio Unit, an XML document for a VST3. Writing runs the other way and ends in
 * setStateInformation. The two functions at the end take apart and rebuild the binary parameter
 * section that an Audio Unit piece can hold. Nothing is kept between calls.
 */
#include "discovery/PluginStateBlobs.h"

#include "discovery/PropertyListStandIn.h"
#include "rack/Base64Block.h"
#include "rack/UntrustedText.h"

#include <cstring>

namespace dorvel
{
namespace
{
    const juce::String audioUnitFormat ("AudioUnit");
    const juce::String vst3Format ("VST3");
    const juce::String vst3StateTag ("VST3PluginState");
    const juce::String componentKey ("IComponent");

    juce::MemoryBlock stateOf (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock state;
        instance.getStateInformation (state);
        return state;
    }

    // A class-info key as the platform hands it out: its UTF-8 text, or the empty
    // text when that needs more than 255 bytes.
    juce::String keyText (const std::string& utf8)
    {
        // Longer keys come out as the empty text, so two of them in one dictionary can no longer
        // be told apart by key.
        if (utf8.size() > 255)
            return {};
        return juce::String::fromUTF8 (utf8.data(), static_cast<int> (utf8.size()));
    }
}

std::vector<StateBlob> PluginStateBlobs::blobsOfState (const juce::String& formatName, const void* state, size_t size)
{
    std::vector<StateBlob> blobs;
    if (state == nullptr || size == 0)
        return blobs;

    if (formatName == audioUnitFormat)
    {
        plist::Value top;
        if (! plist::read (state, size, top) || top.kind != plist::Value::Kind::dictionary)
            return blobs;
        // Entries of other kinds, such as the text entry "name", are passed over, so the list can
        // be shorter than the dictionary.
        for (auto& e : top.entries)
            if (e.key.kind == plist::Value::Kind::string && e.value.kind == plist::Value::Kind::data)
                blobs.push_back ({ keyText (e.key.text), e.value.bytes });
        return blobs;
    }

    if (formatName == vst3Format)
    {
        // The framework's getXmlFromBinary, guarded against damaged text and deep nesting.
        if (auto xml = xmlFromUntrustedBinary (state, size))
            if (auto* component = xml->getChildByName (componentKey))
            {
                StateBlob blob { componentKey, {} };
                // Text that does not decode adds no blob, so a VST3 state yields one piece or
                // none.
                if (base64Block::decode (component->getAllSubText(), blob.data))
                    blobs.push_back (std::move (blob));
            }
    }
    return blobs;
}

bool PluginStateBlobs::stateWithBlob (const juce::String& formatName, const juce::MemoryBlock& currentState,
                                      const juce::String& key, const juce::MemoryBlock& bytes,
                                      const juce::String& presetName, juce::MemoryBlock& newState)
{
    // Emptied before the checks, so a refusal by one of them leaves no bytes of an earlier state
    // behind.
    newState.reset();

    if (formatName == audioUnitFormat)
    {
        plist::Value top;
        if (! plist::read (currentState.getData(), currentState.getSize(), top)
            || top.kind != plist::Value::Kind::dictionary)
            return false;
        // The dictionary just read is changed in place, which carries the plug-in's other entries
        // over into the new state.
        top.set (key.toStdString(), plist::Value::data (bytes));
        if (presetName.isNotEmpty())
            top.set ("name", plist::Value::string (presetName.toStdString()));
        return plist::writeBinary (top, newState);
    }

    if (formatName == vst3Format)
    {
        // The new document holds the component part only.
        if (key != componentKey)
            return false;
        juce::XmlElement state (vst3StateTag);
        state.createNewChildElement (componentKey)->addTextElement (bytes.toBase64Encoding());
        // Adds the binary header that the framework looks for when it turns state bytes back into
        // XML.
        juce::AudioProcessor::copyXmlToBinary (state, newState);
        return true;
    }
    return false;
}

std::vector<StateBlob> PluginStateBlobs::read (juce::AudioPluginInstance& instance)
{
    const auto state = stateOf (instance);
    return blobsOfState (instance.getPluginDescription().pluginFormatName, state.getData(), state.getSize());
}

bool PluginStateBlobs::write (juce::AudioPluginInstance& instance, const juce::String& key,
                              const juce::MemoryBlock& bytes, const juce::String& presetName)
{
    const auto format = instance.getPluginDescription().pluginFormatName;
    if (format != audioUnitFormat && format != vst3Format)
        return false;

    // Stays empty for a VST3, whose new document is built without looking at the old state.
    juce::MemoryBlock current;
    if (format == audioUnitFormat)
        current = stateOf (instance);

    juce::MemoryBlock next;
    if (! stateWithBlob (format, current, key, bytes, presetName, next))
        return false;
    // The framework takes the size as an int; a larger block would reach the plug-in with a wrong
    // length.
    if (next.getSize() > static_cast<size_t> (std::numeric_limits<int>::max()))
        return false;

    instance.setStateInformation (next.getData(), static_cast<int> (next.getSize()));
    return true;
}

bool parseAuParams (const StateBlob& blob, AuParamPairs& pairs)
{
    // In 64 bits the length check below cannot wrap: the largest count, 4294967295, needs
    // 34359738372 bytes.
    const auto size = static_cast<juce::uint64> (blob.data.getSize());
    if (blob.key != "data" || size < 12)
        return false;

    const auto* p = static_cast<const juce::uint8*> (blob.data.getData());
    for (int i = 0; i < 8; ++i)
        if (p[i] != 0)
            return false;

    const auto count = static_cast<juce::uint64> (juce::ByteOrder::bigEndianInt (p + 8));
    // A section of 28 bytes must state a count of 2, since 12 + 8 x 2 = 28. The loop below relies
    // on this to stay inside the block.
    if (size != 12 + 8 * count)
        return false;

    // Cleared only after the last check, so a false answer leaves the caller's pairs as they were.
    pairs.clear();
    pairs.reserve (static_cast<size_t> (count));
    for (juce::uint64 i = 0; i < count; ++i)
    {
        const auto* pair = p + 12 + 8 * i;
        // The value is an IEEE float in big-endian order, copied bit for bit: the bytes 3F 00 00
        // 00 become 0.5.
        const auto bits = juce::ByteOrder::bigEndianInt (pair + 4);
        float value;
        std::memcpy (&value, &bits, 4);
        pairs.emplace_back (juce::ByteOrder::bigEndianInt (pair), value);
    }
    return true;
}

juce::MemoryBlock buildAuParams (const StateBlob& blob, const std::vector<float>& values)
{
    AuParamPairs pairs;
    if (! parseAuParams (blob, pairs))
        pairs.clear();

    juce::MemoryBlock result;
    juce::MemoryOutputStream out (result, false);
    out.writeIntBigEndian (0);
    out.writeIntBigEndian (0);
    out.writeIntBigEndian (static_cast<int> (pairs.size()));
    for (auto& [id, old] : pairs)
    {
        // The index is the parameter id, not the position in the section. With ids 0 and 5 and
        // three values, id 0 takes values[0] and id 5 keeps its old value.
        const float value = id < values.size() ? values[id] : old;
        juce::uint32 bits;
        std::memcpy (&bits, &value, 4);
        out.writeIntBigEndian (static_cast<int> (id));
        out.writeIntBigEndian (static_cast<int> (bits));
    }
    // The stream allocates ahead of what is written; flushing cuts the block back to the written
    // length, which parseAuParams needs to match exactly.
    out.flush();
    return result;
}
}
