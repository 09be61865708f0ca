#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <optional>

namespace dorvel
{
// The host track that the rack sits on: its name (cleaned, at most 100
// characters) and colour. Values the host reports win over restored ones: once the
// host has reported the track, a restore no longer changes it.
//
// Any thread; every access takes the mutex.
class TrackInfo
{
public:
    static constexpr int maxNameLength = 100;

    struct Value
    {
        juce::String name;
        juce::uint32 colour = 0; // ARGB
        bool hasColour = false;
        bool hostReported = false;
    };

    // The host's report: a missing name or colour keeps the current one. Answers
    // whether anything changed.
    bool updateFromHost (const std::optional<juce::String>& name, const std::optional<juce::uint32>& colour);

    // The name as the rack keeps it: decoded as UTF-8 with every invalid sequence,
    // surrogate and lead byte 0xF8-0xFF as U+FFFD, controls and blanks as single
    // spaces, trimmed, cut to 100 characters and trimmed again.
    static juce::String clean (const juce::String& name);

    // Void when there is no name and no colour; else {"name"[, "colour": "#rrggbb"]}.
    juce::var toVar() const;

    // A restored track object; a non-object clears the track. Nothing changes once
    // the host has reported the track. Answers whether anything changed.
    bool restore (const juce::var& saved);

    juce::String name() const;
    Value value() const;

private:
    // Takes the new values under the held mutex; true when anything changed.
    bool assignLocked (const juce::String& name, bool hasColour, juce::uint32 colour);

    mutable std::mutex mutex;
    Value current;
};
}
