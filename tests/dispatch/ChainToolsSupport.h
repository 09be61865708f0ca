#pragma once

#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorvel::testing
{
// What a refused call must leave alone: the undo and redo lists, the revision,
// the slots with their labels, gain and pan, the activity and the host's notices.
struct RackMark
{
    explicit RackMark (DispatcherRig& r)
        : rig (r),
          undo (r.undoStack->undoList().size()),
          redo (r.undoStack->redoList().size()),
          revision (r.tools().revision()),
          uids (r.chain->uids()),
          fingerprint (r.chain->stateFingerprint()),
          entries (r.log.entries().size()),
          projectChanges (r.projectChanges)
    {
    }

    void expectUnchanged() const
    {
        EXPECT_EQ (rig.undoStack->undoList().size(), undo);
        EXPECT_EQ (rig.undoStack->redoList().size(), redo);
        EXPECT_EQ (rig.tools().revision(), revision);
        EXPECT_EQ (rig.chain->uids(), uids);
        EXPECT_EQ (rig.chain->stateFingerprint(), fingerprint);
        EXPECT_EQ (rig.log.entries().size(), entries);
        EXPECT_EQ (rig.projectChanges, projectChanges);
    }

    DispatcherRig& rig;
    size_t undo, redo;
    juce::uint64 revision;
    std::vector<juce::uint64> uids;
    juce::uint64 fingerprint;
    size_t entries;
    int projectChanges;
};

// One refusal of a tool: the arguments as JSON text and the exact error text.
struct Refusal
{
    juce::String arguments;
    juce::String error;
};

// Calls the tool with each case and expects its text and an untouched rack.
inline void expectRefusals (DispatcherRig& rig, const juce::String& tool, const std::vector<Refusal>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE ((tool + " " + c.arguments).toStdString());
        const RackMark mark (rig);
        const auto answer = rig.call (tool, c.arguments);
        EXPECT_EQ (oneLineJson (answer), oneLineJson (ToolDispatcher::fail (c.error)));
        mark.expectUnchanged();
    }
}

// The result of a call that must succeed.
inline juce::var resultOf (const juce::var& answer)
{
    EXPECT_TRUE (answer["ok"].isBool() && (bool) answer["ok"]) << oneLineJson (answer);
    return answer["result"];
}

inline juce::StringArray namesOf (const juce::var& rows, const char* key = "name")
{
    juce::StringArray names;
    if (auto* array = rows.getArray())
        for (const auto& row : *array)
            names.add (row[key].toString());
    return names;
}
}
