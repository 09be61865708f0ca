#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace dorvel
{
// The Audio Unit calls the rack makes straight to a hosted Audio Unit, past the
// framework's parameter objects: a parameter's info (range and flags), its value
// strings, the value the unit itself holds, and setting a property (the offline
// render flag). This machine has no AudioToolbox, so these calls go through this
// one interface; nothing else in the rack talks to an Audio Unit directly.
//
// Contract
// - `AudioToolboxStandIn::of (instance)` is the only way in. It asks the instance
//   for its Audio Unit client (`getExtensions` / `visitAudioUnitClient`) and, when
//   there is one with a non-null handle, answers the interface behind that handle.
//   On this platform an Audio Unit handle (`AudioUnit`) IS a pointer to an
//   `AudioToolboxStandIn`; make one with `toHandle` and read one with `fromHandle`.
//   Any instance without an Audio Unit client (every VST3) answers null: "not an
//   Audio Unit".
// - Every call answers an OSStatus: `noErr` (0) on success, a negative Audio Unit
//   error otherwise; on failure the out-values are left as the caller set them.
// - Calls run on the caller's thread, straight into the unit, with no lock of ours.
//   The pointer is valid only while the instance lives.
class AudioToolboxStandIn
{
public:
    using OSStatus = juce::int32;
    using PropertyID = juce::uint32;
    using ParameterID = juce::uint32;
    using Scope = juce::uint32;
    using Element = juce::uint32;

    static constexpr OSStatus noErr = 0;
    static constexpr OSStatus invalidPropertyError = -10879;
    static constexpr OSStatus invalidParameterError = -10878;
    static constexpr OSStatus invalidElementError = -10877;
    static constexpr OSStatus invalidScopeError = -10866;

    static constexpr Scope globalScope = 0;

    static constexpr PropertyID parameterInfoProperty = 4;
    static constexpr PropertyID parameterValueStringsProperty = 16;
    static constexpr PropertyID offlineRenderProperty = 37;

    // Bits of `ParameterInfo::flags`.
    static constexpr juce::uint32 meterReadOnlyFlag = 1u << 15;
    static constexpr juce::uint32 isReadableFlag = 1u << 30;
    static constexpr juce::uint32 isWritableFlag = 1u << 31;

    // What the parameter-info property tells about one parameter.
    struct ParameterInfo
    {
        float minValue = 0.0f;
        float maxValue = 0.0f;
        float defaultValue = 0.0f;
        juce::uint32 flags = 0;
    };

    // What the value-strings property hands back: an array that may itself be null,
    // whose entries are each a string, a null entry or an object of another type.
    struct ValueStrings
    {
        struct Entry
        {
            enum class Kind { text, null, other };
            Kind kind = Kind::text;
            juce::String text; // only for Kind::text
        };

        bool isNull = false;
        std::vector<Entry> entries;

        static ValueStrings ofTexts (const juce::StringArray& texts)
        {
            ValueStrings v;
            for (auto& t : texts)
                v.entries.push_back ({ Entry::Kind::text, t });
            return v;
        }
    };

    virtual ~AudioToolboxStandIn() = default;

    // The parameter-info property (global scope, the parameter id as element).
    virtual OSStatus getParameterInfo (ParameterID, ParameterInfo& info) = 0;

    // The value-strings property (global scope, the parameter id as element).
    virtual OSStatus getParameterValueStrings (ParameterID, ValueStrings& strings) = 0;

    // The value the unit holds for a parameter, in its own units (min..max of its info).
    virtual OSStatus getParameter (ParameterID, Scope, Element, float& value) = 0;

    // Sets a property from `size` bytes at `data`.
    virtual OSStatus setProperty (PropertyID, Scope, Element, const void* data, juce::uint32 size) = 0;

    // The unit behind a hosted instance, or null when it is not an Audio Unit.
    static AudioToolboxStandIn* of (const juce::AudioPluginInstance& instance);

    static AudioUnit toHandle (AudioToolboxStandIn* unit) noexcept { return reinterpret_cast<AudioUnit> (unit); }
    static AudioToolboxStandIn* fromHandle (AudioUnit handle) noexcept
    {
        return reinterpret_cast<AudioToolboxStandIn*> (handle);
    }
};
}
