/*
 * Ties a SessionState to a rack chain and an undo stack, and converts between project blocks and
 * text or JSON. A test changes the chain, calls refresh on the session, takes the block with save
 * and hands it to load on the same rig or another. The restoring hooks write into the rig's own
 * fields and log their calls, so a test can check both the values and their order.
 */
#pragma once

#include "rack/RackPreset.h"
#include "rack/SafeJson.h"
#include "rack/SessionState.h"
#include "tests/rack/SnapshotTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/MessageThread.h"

#include <thread>

namespace dorvel::testing
{
// The text of a published project state: everything before its closing zero byte.
inline juce::String textOf (const juce::MemoryBlock& block)
{
    // The empty test comes first because the size minus one would wrap around on an empty block.
    if (block.isEmpty() || block[block.getSize() - 1] != 0)
    {
        ADD_FAILURE() << "the block does not end with a zero byte";
        return {};
    }
    return juce::String::fromUTF8 (static_cast<const char*> (block.getData()), (int) block.getSize() - 1);
}

inline juce::var parseState (const juce::MemoryBlock& block)
{
    juce::var v;
    EXPECT_TRUE (SafeJson::parse (textOf (block), v).wasOk());
    return v;
}

inline juce::MemoryBlock blockOfText (const juce::String& text)
{
    juce::MemoryBlock b;
    // writeString ends the text with a zero byte, which textOf requires: "{}" is written as three
    // bytes.
    juce::MemoryOutputStream out (b, false);
    out.writeString (text);
    return b;
}

// One rack's chain, undo stack and project state, with hooks that behave like
// the processor's and record what they were given.
struct SessionRig
{
    explicit SessionRig (bool withHooks = true)
    {
        if (withHooks)
        {
            hooks.instanceName = [this] { return name; };
            hooks.applyInstanceName = [this] (const juce::String& n)
            {
                calls.add ("applyInstanceName " + n);
                name = n;
            };
            hooks.chainRestored = [this] { calls.add ("chainRestored"); };
            hooks.restoreConversation = [this] (const juce::var& c)
            {
                calls.add ("restoreConversation " + oneLineJson (c));
                conversation = c;
            };
            hooks.setSafeMode = [this] (bool on)
            {
                calls.add (on ? "setSafeMode true" : "setSafeMode false");
                safeMode = on;
            };
            hooks.trackInfo = [this] { return track; };
            hooks.restoreTrackInfo = [this] (const juce::var& t)
            {
                calls.add ("restoreTrackInfo " + oneLineJson (t));
                track = t;
            };
        }
        // Reads safeMode at each call, so a change made through the setSafeMode hook counts from
        // the next plug-in asked about. It is installed even when withHooks is false.
        chain().setHoldReasonHook ([this] (const juce::PluginDescription&)
        { return safeMode ? juce::String ("not loaded: safe mode") : juce::String(); });
        session = std::make_unique<SessionState> (chain(), undo, hooks);
    }

    ~SessionRig()
    {
        session.reset();
    }

    RackChain& chain() { return *rig.chain; }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock b;
        session->getState (b);
        return b;
    }

    // The host's save on a thread of its own.
    juce::MemoryBlock saveOnHostThread()
    {
        juce::MemoryBlock b;
        // The thread writes into the local block by reference, so it must be joined before the
        // return.
        std::thread host ([&] { session->getState (b); });
        host.join();
        return b;
    }

    void load (const juce::MemoryBlock& b, bool safe = false)
    {
        session->setState (b.getData(), (int) b.getSize(), safe);
    }

    void loadOnHostThread (const juce::MemoryBlock& b, bool safe = false)
    {
        std::thread host ([&] { session->setState (b.getData(), (int) b.getSize(), safe); });
        host.join();
    }

    // Order matters: undo is built from rig.chain, and session, which is given both, is declared
    // last.
    ChainRig rig;
    UndoStack undo { *rig.chain };
    SessionState::Hooks hooks;
    juce::String name = "Rack";
    juce::var track;
    juce::var conversation;
    bool safeMode = false;
    juce::StringArray calls;
    std::unique_ptr<SessionState> session;
};
}
