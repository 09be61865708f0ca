#pragma once

#include <juce_core/juce_core.h>

#include <deque>

namespace dorvel
{
// Who is acting on the rack, one value for the whole host process ("ai" until
// someone says otherwise): the constructor remembers the current source and
// makes the given one current; the destructor puts the remembered one back, so
// markers nest and the innermost decides. Set on the message thread around
// synchronous calls.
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

// The rack's short memory of what was done to it and by whom: one line per
// applied change, newest last. Message thread only.
class ActivityLog
{
public:
    static constexpr int maxEntries = 12;

    struct Entry
    {
        juce::int64 seq = 0; // unique within the rack, rising
        juce::String tool;   // "manual_edit" and "bypass" for changes noticed outside the tools
        juce::String label;  // shown to the user; never empty
        int slot = -1;
        juce::uint64 uid = 0;
        juce::String source; // "ai", "ui", "user" or "rack"
        juce::int64 atMs = 0; // milliseconds since the epoch
        juce::uint64 step = 0; // the undo step the change belongs to; 0 for none
    };

    // Adds an entry now. An empty label adds nothing (answer 0). A change with a
    // step that repeats the newest entry (same step, uid, tool and label)
    // replaces it, so calls that join one undo step leave one line. Answers the
    // new entry's seq.
    juce::int64 add (const juce::String& tool, const juce::String& label, int slot, juce::uint64 uid,
                     const juce::String& source, juce::uint64 step);

    // Oldest first.
    const std::deque<Entry>& entries() const noexcept { return list; }

    // Drops the entries; the sequence numbers go on, so a reader that keeps the
    // last seq it saw never takes a new entry for an old one.
    void clear();

    // [{"seq", "tool", "label", "slot", "uid", "source", "step", "at_ms"}...], oldest first.
    juce::var toVar() const;

private:
    std::deque<Entry> list;
    juce::int64 nextSeq = 1;
};
}
