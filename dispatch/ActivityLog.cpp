/*
 * Keeps a short list of changes to the rack and the process-wide name of who is acting. The name
 * sits behind a spin lock, while the list has no lock and relies on the message thread. The two
 * are not linked here: add takes its source as an argument.
 */
#include "dispatch/ActivityLog.h"

#include "rack/Clock.h"
#include "rack/OnMessageThread.h"

namespace dorvel
{
namespace
{
    juce::SpinLock sourceLock;

    // Callers must hold sourceLock while they use the reference.
    juce::String& sourceValue()
    {
        static juce::String value ("ai");
        return value;
    }
}

ActivitySource::ActivitySource (const juce::String& source)
{
    const juce::SpinLock::ScopedLockType hold (sourceLock);
    previous = sourceValue();
    sourceValue() = source;
}

ActivitySource::~ActivitySource()
{
    const juce::SpinLock::ScopedLockType hold (sourceLock);
    sourceValue() = previous;
}

juce::String ActivitySource::current()
{
    const juce::SpinLock::ScopedLockType hold (sourceLock);
    return sourceValue();
}

juce::int64 ActivityLog::add (const juce::String& tool, const juce::String& label, int slot, juce::uint64 uid,
                              const juce::String& source, juce::uint64 step)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ActivityLog::add");
    if (label.isEmpty())
        return 0;

    // Step 0 never merges. A replaced entry's number is not reused: if entry 7 is repeated, 8
    // takes its place and readers see a new seq.
    if (step != 0 && ! list.empty())
    {
        const auto& last = list.back();
        if (last.step == step && last.uid == uid && last.tool == tool && last.label == label)
            list.pop_back();
    }

    Entry entry;
    entry.seq = nextSeq++;
    entry.tool = tool;
    entry.label = label;
    entry.slot = slot;
    entry.uid = uid;
    entry.source = source;
    entry.atMs = clock::epochMs();
    entry.step = step;
    list.push_back (std::move (entry));

    while ((int) list.size() > maxEntries)
        list.pop_front();
    return list.back().seq;
}

void ActivityLog::clear()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ActivityLog::clear");
    list.clear();
}

juce::var ActivityLog::toVar() const
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ActivityLog::toVar");
    juce::Array<juce::var> rows;
    for (const auto& e : list)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("seq", e.seq);
        row->setProperty ("tool", e.tool);
        row->setProperty ("label", e.label);
        row->setProperty ("slot", e.slot);
        // A juce::var has no unsigned 64-bit type, so values above the signed maximum appear
        // negative.
        row->setProperty ("uid", (juce::int64) e.uid);
        row->setProperty ("source", e.source);
        row->setProperty ("step", (juce::int64) e.step);
        row->setProperty ("at_ms", e.atMs);
        rows.add (juce::var (row));
    }
    return rows;
}
}
