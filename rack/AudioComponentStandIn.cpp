/*
 * Keeps one process-wide pointer to the component registry in use, and implements a registry that
 * answers from a plain list. Callers take current(), walk the matches by passing each index
 * findNext returns back as previous, and hand that index to the version, name and open calls.
 * codesOfIdentifier turns identifier text into the codes to search with.
 */
#include "rack/AudioComponentStandIn.h"

#include <atomic>

namespace dorvel
{
namespace
{
    const ListedAudioComponents& systemRegistry()
    {
        static const ListedAudioComponents none;
        return none;
    }

    // Not owned, so a registry must outlive its override. Null means none is installed, and
    // current() falls back to the system one.
    std::atomic<const AudioComponentStandIn*> installed { nullptr };

    bool codeMatches (juce::uint32 wanted, juce::uint32 actual) noexcept { return wanted == 0 || wanted == actual; }
}

const AudioComponentStandIn& AudioComponentStandIn::current()
{
    if (auto* r = installed.load (std::memory_order_acquire))
        return *r;
    return systemRegistry();
}

AudioComponentStandIn::ScopedOverride::ScopedOverride (const AudioComponentStandIn& registry)
    : previous (installed.exchange (&registry, std::memory_order_acq_rel))
{
}

// Puts back what the constructor found, so nested overrides must end in reverse order of creation.
AudioComponentStandIn::ScopedOverride::~ScopedOverride() { installed.store (previous, std::memory_order_release); }

juce::uint32 AudioComponentStandIn::fourCharCode (const char* b) noexcept
{
    // The cast to uint8 comes first so that a byte above 0x7f is not sign-extended over the higher
    // ones; "aufx" gives 0x61756678.
    return ((juce::uint32) (juce::uint8) b[0] << 24) | ((juce::uint32) (juce::uint8) b[1] << 16)
         | ((juce::uint32) (juce::uint8) b[2] << 8) | (juce::uint32) (juce::uint8) b[3];
}

bool AudioComponentStandIn::codesOfIdentifier (const juce::String& identifier, Description& codes, CodeRule rule)
{
    juce::StringArray texts;
    texts.addTokens (identifier.fromLastOccurrenceOf ("/", false, false), ",", {});
    if (texts.size() != 3)
        return false;

    // Codes gather here first, so a bad third one leaves the caller's Description unchanged.
    juce::uint32 found[3];
    for (int i = 0; i < 3; ++i)
    {
        if (rule == CodeRule::firstFourCharacters)
        {
            if (texts[i].length() < 4)
                return false;
            char four[4];
            // Only the low 8 bits of each character survive, so U+0141 becomes 0x41.
            for (int c = 0; c < 4; ++c)
                four[c] = (char) (juce::uint8) texts[i][c];
            found[i] = fourCharCode (four);
            continue;
        }
        const auto utf8 = texts[i].toStdString();
        if (utf8.size() != 4)
            return false;
        found[i] = fourCharCode (utf8.data());
    }
    codes.type = found[0];
    codes.subtype = found[1];
    codes.manufacturer = found[2];
    return true;
}

int ListedAudioComponents::findNext (int previous, const Description& d) const
{
    // With previous 1 the search starts at 2; any negative previous starts at 0.
    for (int i = juce::jmax (0, previous + 1); i < (int) components.size(); ++i)
    {
        const auto& c = components[(size_t) i].description;
        if (codeMatches (d.type, c.type) && codeMatches (d.subtype, c.subtype)
            && codeMatches (d.manufacturer, c.manufacturer))
            return i;
    }
    return -1;
}

AudioComponentStandIn::OSStatus ListedAudioComponents::getVersion (int component, juce::uint32& version) const
{
    if (component < 0 || component >= (int) components.size() || ! components[(size_t) component].versionReadable)
        return invalidComponentError;
    version = components[(size_t) component].version;
    return noErr;
}

AudioComponentStandIn::OSStatus ListedAudioComponents::copyName (int component, juce::String& name) const
{
    if (component < 0 || component >= (int) components.size() || ! components[(size_t) component].nameReadable)
        return invalidComponentError;
    name = components[(size_t) component].name;
    return noErr;
}

AudioComponentStandIn::OSStatus ListedAudioComponents::newInstance (int component, std::unique_ptr<Unit>& unit) const
{
    if (component < 0 || component >= (int) components.size() || ! components[(size_t) component].open)
        return invalidComponentError;
    auto opened = components[(size_t) component].open();
    if (opened == nullptr)
        return invalidComponentError;
    // Assigned only now, so a unit the caller already holds survives a failed open.
    unit = std::move (opened);
    return noErr;
}
}
