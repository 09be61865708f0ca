#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <vector>

namespace dorvel
{
// The system's registry of installed Audio Unit components: finding a component by
// its type, subtype and manufacturer codes (AudioComponentFindNext), reading its
// version (AudioComponentGetVersion) and name (AudioComponentCopyName), and opening a
// bare instance of it (AudioComponentInstanceNew, AudioUnitInitialize and the
// parameter properties, down to AudioComponentInstanceDispose). This machine has no
// AudioToolbox: the system registry here holds no components, and tests install a
// scripted one. Nothing else in the product asks for components directly.
//
// Contract: every call answers an OSStatus, `noErr` on success and a negative error
// otherwise; on failure the out-values are left as they were. Components are named by
// their position in the registry; -1 is "none". The registry's calls may run on any
// thread; an opened unit is used by one thread at a time.
class AudioComponentStandIn
{
public:
    using OSStatus = juce::int32;
    static constexpr OSStatus noErr = 0;
    static constexpr OSStatus invalidComponentError = -2147450879; // badComponentInstance
    static constexpr OSStatus invalidPropertyError = -10879;
    static constexpr OSStatus invalidParameterError = -10878;

    // A component description; a code of 0 matches any code (flags and mask unused).
    struct Description
    {
        juce::uint32 type = 0, subtype = 0, manufacturer = 0, flags = 0, mask = 0;
    };

    // What the parameter-info property tells about one parameter.
    struct ParameterInfo
    {
        float minValue = 0.0f, maxValue = 0.0f, defaultValue = 0.0f;
        juce::uint32 unit = 0;  // the unit code
        juce::uint32 flags = 0; // the parameter flags
    };

    // One opened instance; destroying it disposes of it.
    class Unit
    {
    public:
        virtual ~Unit() = default;
        virtual OSStatus initialize() = 0;
        virtual OSStatus uninitialize() = 0;
        // The parameter list of the global scope.
        virtual OSStatus parameterList (std::vector<juce::uint32>& ids) = 0;
        virtual OSStatus parameterInfo (juce::uint32 id, ParameterInfo& info) = 0;
        // The value-strings list of a parameter; an error when it has none.
        virtual OSStatus parameterValueStrings (juce::uint32 id, juce::StringArray& strings) = 0;
        // The unit's text for one value of a parameter; an error when it gives none.
        virtual OSStatus stringFromValue (juce::uint32 id, float value, juce::String& text) = 0;
    };

    virtual ~AudioComponentStandIn() = default;

    // The first component after `previous` (-1: from the start) that matches.
    virtual int findNext (int previous, const Description& description) const = 0;
    virtual OSStatus getVersion (int component, juce::uint32& version) const = 0;
    virtual OSStatus copyName (int component, juce::String& name) const = 0;
    virtual OSStatus newInstance (int component, std::unique_ptr<Unit>& unit) const = 0;

    // The registry in use: the system's (empty here) unless a test installed another.
    static const AudioComponentStandIn& current();

    // Installs a registry for the lifetime of this object (tests). Not nested across threads.
    class ScopedOverride
    {
    public:
        explicit ScopedOverride (const AudioComponentStandIn& registry);
        ~ScopedOverride();
        ScopedOverride (const ScopedOverride&) = delete;
        ScopedOverride& operator= (const ScopedOverride&) = delete;

    private:
        const AudioComponentStandIn* previous;
    };

    // A four-character code from exactly four bytes, the first in the highest byte.
    static juce::uint32 fourCharCode (const char* fourBytes) noexcept;

    // The type, subtype and manufacturer codes of an Audio Unit identifier: its text
    // after the last "/" holds three codes parted by commas, each of exactly four
    // bytes in UTF-8. False, and `codes` left as it was, for any other text.
    // The scanner asks the component itself and is more lenient: with
    // `firstFourCharacters` each code needs only four characters and longer ones
    // are cut to their first four, each character taken as one byte.
    enum class CodeRule { exactlyFourBytes, firstFourCharacters };
    static bool codesOfIdentifier (const juce::String& identifier, Description& codes,
                                   CodeRule rule = CodeRule::exactlyFourBytes);
};

// A registry that holds the components it is given (the scripted registry of tests;
// an empty one is the system registry of this machine).
class ListedAudioComponents : public AudioComponentStandIn
{
public:
    struct Component
    {
        Description description;
        juce::uint32 version = 0;
        bool versionReadable = true;
        juce::String name;
        bool nameReadable = true;
        // Opens an instance; null means the component cannot be opened.
        std::function<std::unique_ptr<Unit>()> open;
    };

    ListedAudioComponents() = default;
    explicit ListedAudioComponents (std::vector<Component> list) : components (std::move (list)) {}

    int findNext (int previous, const Description& description) const override;
    OSStatus getVersion (int component, juce::uint32& version) const override;
    OSStatus copyName (int component, juce::String& name) const override;
    OSStatus newInstance (int component, std::unique_ptr<Unit>& unit) const override;

    std::vector<Component> components;
};
}
