#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace dorvel
{
// Who is acting on the rack, process-wide ("ai" until someone says otherwise): the
// constructor remembers the current source and sets the given one; the destructor
// puts the remembered one back. Set on the message thread for the span of a call.
class ActivitySource
{
public:
    explicit ActivitySource (const juce::String& source);
    ~ActivitySource();

    static juce::String current();

    ActivitySource (const ActivitySource&) = delete;
    ActivitySource& operator= (const ActivitySource&) = delete;

private:
    juce::String previous;
};

// The newest actions on the rack, as the page and the chat show them. Message
// thread only.
class ActivityLog
{
public:
    static constexpr int maxEntries = 12;

    struct Entry
    {
        juce::uint64 seq = 0;
        juce::String tool;
        juce::String label;
        int slot = -1;
        juce::uint64 uid = 0;
        juce::String source; // "ai", "ui", "user" or "rack"
        juce::uint64 step = 0;
        juce::int64 atMs = 0; // milliseconds since the epoch
    };

    // Records an action by the current ActivitySource, now. An empty label is not
    // recorded; an entry whose step equals the newest entry's step, uid, tool and
    // label replaces it; entries without a step are always appended. Answers the
    // entry's sequence number, 0 when nothing was recorded.
    juce::uint64 add (const juce::String& tool, const juce::String& label, int slot = -1, juce::uint64 uid = 0,
                      juce::uint64 step = 0);

    // Oldest first.
    const std::vector<Entry>& entries() const noexcept { return list; }

    // Drops the entries; the sequence numbers go on.
    void clear();

    // [{"seq", "tool", "label", "slot", "uid", "source", "step", "at_ms"}...], oldest first.
    juce::var toVar() const;

private:
    std::vector<Entry> list;
    juce::uint64 nextSeq = 1;
};
}
