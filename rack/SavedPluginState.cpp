#include "rack/SavedPluginState.h"

#include "rack/Base64Block.h"
#include "rack/UntrustedText.h"

namespace dorvel
{
namespace
{
    constexpr juce::uint32 binaryXmlMagic = 0x21324356; // "VC2!", as juce::AudioProcessor::copyXmlToBinary writes it

    juce::String refused (const juce::String& why) { return why; }

    // The length of the text that starts at `text`: up to the first zero byte or
    // `size`; -1 when it is not valid UTF-8 (the framework's string functions
    // read past the end of invalid sequences).
    long validUtf8Length (const char* text, size_t size)
    {
        size_t at = 0;
        while (at < size && text[at] != 0)
        {
            juce::uint32 codePoint = 0;
            const auto length = utf8SequenceAt (text, size, at, codePoint);
            if (length == 0)
                return -1;
            at += (size_t) length;
        }
        return (long) at;
    }

    // The framework's base64 form is "<byte count>.<characters>"; it sizes the
    // block from the count before it decodes anything.
    juce::String base64Problem (const juce::String& name, const juce::String& encoded)
    {
        const auto text = encoded.trim();
        const auto dot = text.indexOfChar ('.');
        if (dot < 0)
            return {}; // the framework skips a block without a count
        const auto count = text.substring (0, dot);
        const auto claim = base64Block::claimOf (text);
        if (! claim.plainCount || count.length() > 10)
            return refused ("its " + name + " block has no plain byte count");
        if (! claim.fits)
            return refused ("its " + name + " block claims " + count + " bytes but holds "
                            + juce::String ((juce::int64) claim.capacity));
        return {};
    }
}

bool readsFrameworkVst3State (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description)
{
    // The format the manager would make the instance with.
    for (auto* format : formats.getFormats())
        if (format != nullptr && format->getName() == description.pluginFormatName
            && format->fileMightContainThisPluginType (description.fileOrIdentifier))
            return dynamic_cast<juce::VST3PluginFormat*> (format) != nullptr;
    return false;
}

juce::String vst3StateProblem (const void* data, size_t size)
{
    if (data == nullptr || size <= 8 || juce::ByteOrder::littleEndianInt (data) != binaryXmlMagic)
        return refused ("it is not a VST3 state");

    const auto* bytes = static_cast<const char*> (data);
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (length == 0 || length > size - 8)
        return refused ("it claims " + juce::String ((juce::int64) length) + " bytes of XML but holds "
                        + juce::String ((juce::int64) (size - 8)));

    const auto textLength = validUtf8Length (bytes + 8, length);
    if (textLength < 0)
        return refused ("its XML is not valid UTF-8");

    const auto text = juce::String::fromUTF8 (bytes + 8, (int) textLength);
    if (! isPlainXml (text, maxXmlDepth))
        return refused ("its XML is not plain or is nested more than " + juce::String (maxXmlDepth) + " deep");

    const auto xml = juce::parseXML (text);
    if (xml == nullptr)
        return refused ("its XML cannot be read");

    for (auto* name : { "IComponent", "IEditController" })
        if (auto* block = xml->getChildByName (name))
            if (auto problem = base64Problem (name, block->getAllSubText()); problem.isNotEmpty())
                return problem;
    return {};
}
}
