/*
 * Holds a track's name and colour behind one mutex, fed by the host or by saved state. Once the
 * host has reported, restore no longer applies. Both paths clean the name and then call
 * assignLocked, whose answer tells the caller whether the value changed; toVar writes the form
 * that restore reads.
 */
#include "rack/TrackInfo.h"

#include "rack/SafeJson.h"

#include <vector>

namespace dorvel
{
namespace
{
    constexpr juce::juce_wchar replacement = 0xfffd;

    bool sameColour (bool knownA, juce::uint32 a, bool knownB, juce::uint32 b) noexcept
    {
        // Two unknown colours are equal whatever their stored numbers.
        return knownA == knownB && (! knownA || a == b);
    }
}

juce::String TrackInfo::clean (const juce::String& name)
{
    const auto* bytes = reinterpret_cast<const juce::uint8*> (name.toRawUTF8());
    const auto size = name.getNumBytesAsUTF8();

    std::vector<juce::juce_wchar> points;
    points.reserve (size + 1);

    size_t i = 0;
    while (i < size)
    {
        const juce::uint8 lead = bytes[i];
        juce::juce_wchar point = replacement;

        if (lead < 0x80)
        {
            point = lead;
            ++i;
        }
        else if ((lead & 0xc0) == 0x80 || lead >= 0xf8)
        {
            ++i; // a continuation byte without a lead, or a lead no UTF-8 has
        }
        else
        {
            const int length = lead >= 0xf0 ? 4 : (lead >= 0xe0 ? 3 : 2);
            // The lead's payload bits come first, then six from each following byte: e2 82 ac
            // gives 0x2, 0x82, 0x20ac.
            juce::uint32 value = lead & (length == 4 ? 0x07u : (length == 3 ? 0x0fu : 0x1fu));
            int taken = 1;
            // Stops at a byte that does not continue the sequence and leaves it for the next
            // round: e2 41 becomes one replacement and then A.
            while (taken < length && i + (size_t) taken < size && (bytes[i + (size_t) taken] & 0xc0) == 0x80)
                value = (value << 6) | (bytes[i + (size_t) taken++] & 0x3fu);
            i += (size_t) taken;

            const bool complete = taken == length;
            // Rejects values written longer than needed, such as c0 80 for 0, and those past the
            // end of Unicode.
            const bool inRange = (length == 2 && value >= 0x80) || (length == 3 && value >= 0x800)
                                 || (length == 4 && value >= 0x10000 && value < 0x110000);
            const bool surrogate = value >= 0xd800 && value <= 0xdfff;
            if (complete && inRange && ! surrogate)
                point = (juce::juce_wchar) value;
        }

        if (point <= 32 || point == 127)
            point = ' ';
        points.push_back (point);
    }
    points.push_back (0);

    const juce::String decoded (juce::CharPointer_UTF32 (points.data()));
    // Trimmed first so outer spaces do not use up the length, and again because the cut may end on
    // a space.
    return decoded.trim().substring (0, maxNameLength).trim();
}

bool TrackInfo::updateFromHost (const std::optional<juce::String>& name, const std::optional<juce::uint32>& colour)
{
    const auto cleaned = name ? clean (*name) : juce::String();

    const std::lock_guard<std::mutex> hold (mutex);
    // Set even when nothing changes, so an empty report also shuts out a later restore.
    current.hostReported = true;
    const auto nextName = name ? cleaned : current.name;
    const auto nextHas = colour ? true : current.hasColour;
    const auto nextColour = colour ? *colour : current.colour;

    return assignLocked (nextName, nextHas, nextColour);
}

// The caller holds the mutex; it is not recursive, so it must not be locked again here.
bool TrackInfo::assignLocked (const juce::String& nextName, bool nextHas, juce::uint32 nextColour)
{
    if (nextName == current.name && sameColour (nextHas, nextColour, current.hasColour, current.colour))
        return false;

    current.name = nextName;
    current.hasColour = nextHas;
    current.colour = nextColour;
    return true;
}

juce::var TrackInfo::toVar() const
{
    const auto v = value();
    if (v.name.isEmpty() && ! v.hasColour)
        return {};

    auto* object = new juce::DynamicObject();
    object->setProperty ("name", v.name);
    if (v.hasColour)
        object->setProperty ("colour", "#" + juce::String::toHexString ((int) (v.colour & 0xffffffu)).paddedLeft ('0', 6));
    return juce::var (object);
}

bool TrackInfo::restore (const juce::var& saved)
{
    juce::String nextName;
    bool nextHas = false;
    juce::uint32 nextColour = 0;

    // Saved data that is not an object leaves these defaults, which clear the name and colour
    // below.
    if (SafeJson::isObject (saved))
    {
        nextName = clean (saved.getProperty ("name", {}).toString());
        const auto text = saved.getProperty ("colour", {}).toString();
        if (text.length() == 7 && text[0] == '#' && text.substring (1).containsOnly ("0123456789abcdefABCDEF"))
        {
            nextHas = true;
            // The top byte is not saved and comes back as ff: "#0033cc" is read as 0xff0033cc.
            nextColour = 0xff000000u | (juce::uint32) text.substring (1).getHexValue32();
        }
    }

    const std::lock_guard<std::mutex> hold (mutex);
    // Checked under the lock that also covers the assignment, so a host report cannot slip in
    // between.
    if (current.hostReported)
        return false;
    return assignLocked (nextName, nextHas, nextColour);
}

juce::String TrackInfo::name() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return current.name;
}

TrackInfo::Value TrackInfo::value() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return current;
}
}
