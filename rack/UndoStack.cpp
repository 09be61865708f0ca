/*
 * Keeps two lists of chain snapshots and moves steps between them. A push captures the chain,
 * appends it to the undo list, sets the redo list aside and trims the oldest entries, holding on
 * to both so that discard can reverse that push. undo and redo share one routine: it takes the
 * entry off its list, captures the chain as it is now, restores the entry and files the new
 * capture under the same id on the other list. Captures and restores can lead back into this
 * stack, so generationCount and lastId are compared before and after them.
 */
#include "rack/UndoStack.h"

#include <unordered_set>

namespace dorvel
{
UndoStack::UndoStack (RackChain& c, int entries, juce::uint64 bytes)
    : chain (c), maxEntries (entries), maxBytes (bytes)
{
}

void UndoStack::push (const juce::String& label)
{
    lastPushed = 0;
    // Read before the capture, because a `clear` that runs during it raises the count and
    // pushCaptured then records nothing.
    const auto generationBefore = generationCount;
    auto snapshot = ChainSnapshot::capture (chain, undoEntries.empty() ? nullptr : &undoEntries.back().before);
    pushCaptured (label, std::move (snapshot), generationBefore);
}

void UndoStack::pushCaptured (const juce::String& label, ChainSnapshot snapshot, juce::uint64 generationRead)
{
    lastPushed = 0;
    if (generationRead != generationCount)
        return;

    undoEntries.push_back ({ ++lastId, label, std::move (snapshot) });
    lastPushed = lastId;

    // Replaces what an earlier push had set aside, so only the latest accepted push can be
    // reversed in full.
    displacedRedo = std::move (redoEntries);
    redoEntries.clear();
    droppedBy = lastId;

    trimmed.clear();
    trim (&trimmed);
}

bool UndoStack::contains (juce::uint64 id) const
{
    if (id == 0)
        return false;
    for (auto& e : undoEntries)
        if (e.id == id)
            return true;
    return false;
}

void UndoStack::discard (juce::uint64 id)
{
    // 0 stands for no push in droppedBy, so it must not get as far as the comparison below.
    if (id == 0)
        return;

    for (auto it = undoEntries.begin(); it != undoEntries.end(); ++it)
    {
        if (it->id == id)
        {
            undoEntries.erase (it);
            break;
        }
    }

    if (id != droppedBy)
        return;

    // With a limit of 50, push 51 trims entry 1; discarding 51 puts 1 back in front of 2, which
    // keeps the ids ascending.
    undoEntries.insert (undoEntries.begin(), std::make_move_iterator (trimmed.begin()),
                        std::make_move_iterator (trimmed.end()));
    trimmed.clear();

    // A redo entry made since belongs to a newer history than the displaced one.
    if (redoEntries.empty())
    {
        redoEntries = std::move (displacedRedo);
        displacedRedo.clear();
        droppedBy = 0;
    }
}

void UndoStack::clear()
{
    ++generationCount;
    undoEntries.clear();
    redoEntries.clear();
    displacedRedo.clear();
    trimmed.clear();
    droppedBy = 0;
    warnings.clear();
    lastRestored.reset();
}

juce::String UndoStack::undo()
{
    return step (true);
}

juce::String UndoStack::redo()
{
    // The undo list grows by a redo; it is held to its limits afterwards,
    // whatever the redo did. What that drops cannot come back.
    struct TrimAfter
    {
        UndoStack& stack;
        ~TrimAfter() { stack.trim (nullptr); }
    };

    if (redoEntries.empty())
        return step (false);
    // Trims in its destructor, so the limits hold again even when the step throws.
    const TrimAfter trimAfter { *this };
    return step (false);
}

juce::String UndoStack::step (bool isUndo)
{
    lastRestored.reset();
    auto& source = isUndo ? undoEntries : redoEntries;
    if (source.empty())
        return {};

    // Moved out before any plug-in is called, so a push or clear made meanwhile cannot invalidate
    // it.
    auto entry = std::move (source.back());
    source.pop_back();
    const auto generationBefore = generationCount;
    const auto lastIdBefore = lastId;

    ChainSnapshot now;
    juce::StringArray problems;
    bool failed = false;
    try
    {
        // Blocks the chain still shares with the target are then the same
        // objects, which makes the comparison in the restore cheap.
        now = ChainSnapshot::capture (chain, &entry.before);
        // After a clear during the capture, the restore is skipped and the chain is left alone.
        if (generationCount != generationBefore)
            failed = true;
        else
            problems = ChainSnapshot::restore (chain, entry.before, now, &failed);
    }
    catch (...)
    {
        putBack (std::move (entry), isUndo, generationBefore, lastIdBefore);
        throw;
    }

    if (failed || generationCount != generationBefore)
    {
        warnings.clear();
        putBack (std::move (entry), isUndo, generationBefore, lastIdBefore);
        return {};
    }

    warnings = problems;
    lastRestored = entry.before;
    auto& other = isUndo ? redoEntries : undoEntries;
    other.push_back ({ entry.id, entry.label, std::move (now) });
    return entry.label;
}

void UndoStack::putBack (Entry entry, bool isUndo, juce::uint64 generationBefore, juce::uint64 lastIdBefore)
{
    // A history that was cleared meanwhile has no place for it.
    if (generationCount != generationBefore)
        return;

    if (isUndo)
    {
        // Placed by id, not at the back: if step 5 failed while a push added 6, the loop stops at
        // 6 and 5 goes in before it.
        auto it = undoEntries.begin();
        while (it != undoEntries.end() && it->id <= entry.id)
            ++it;
        undoEntries.insert (it, std::move (entry));
        return;
    }

    // A push meanwhile emptied the redo list for good.
    if (lastId != lastIdBefore)
        return;
    auto it = redoEntries.begin();
    while (it != redoEntries.end() && it->id >= entry.id)
        ++it;
    redoEntries.insert (it, std::move (entry));
}

std::optional<ChainSnapshot> UndoStack::restoredSnapshot() const
{
    return warnings.isEmpty() ? lastRestored : std::nullopt;
}

juce::uint64 UndoStack::distinctStateBytes() const
{
    std::unordered_set<const juce::MemoryBlock*> seen;
    juce::uint64 total = 0;
    for (auto& e : undoEntries)
        for (auto& s : e.before.slots)
            if (s.state != nullptr && seen.insert (s.state.get()).second)
                total += s.state->getSize();
    return total;
}

void UndoStack::trim (std::deque<Entry>* receiving)
{
    // At least one entry stays, even when it alone exceeds maxBytes.
    while (undoEntries.size() >= 2)
    {
        // The bytes are only counted when the count is within its limit.
        if ((int) undoEntries.size() <= maxEntries && distinctStateBytes() <= maxBytes)
            return;
        if (receiving != nullptr)
            receiving->push_back (std::move (undoEntries.front()));
        undoEntries.pop_front();
    }
}
}
