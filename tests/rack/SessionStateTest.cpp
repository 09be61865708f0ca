/*
 * Saves racks through SessionState, loads them back, and checks which bytes the host gets at any
 * point. refresh(), poll() and saves on the message thread turn the live rack into a published
 * block; getState() on the host's thread merely copies that block. setState() publishes the host's
 * bytes at once and leaves the rebuild to the message thread, so a test must pump messages until
 * isPending() is false before it looks at the chain. Comparing blocks byte by byte and counting
 * serialisations() tells a kept publication from one made anew, and s.calls records the order in
 * which the hooks ran.
 */
#include "tests/rack/SessionTestSupport.h"

namespace dorvel::testing
{
namespace
{
    // The names turn up in restore summaries, slot errors and log lines, where the tests look for
    // them.
    PluginScript named (PluginScript s, const juce::String& name) { return s.named (name); }

    // Compares size and content, so a missing or additional zero byte at the end makes two blocks
    // differ.
    bool sameBlock (const juce::MemoryBlock& a, const juce::MemoryBlock& b) { return a == b; }

    // The project state of a rack that holds one slot of the plug-in.
    juce::MemoryBlock savedRackOf (const ScriptHandle& plugin)
    {
        // The rig ends with this function and the returned bytes stand on their own, so a test can
        // load them into a rack that shares nothing with the source but the registered plug-in.
        SessionRig source;
        source.rig.add (plugin);
        source.session->refresh();
        return source.save();
    }
}

//==============================================================================
TEST (SessionState, ThePublishedStateIsOneLineOfJsonAndOneZeroByte)
{
    auto a = registerScript (named (scripts::gain(), "Publish A"));
    SessionRig s;
    s.rig.add (a);
    s.chain().setOutputGainDb (-2.5f);
    s.chain().setPan (0.5f);
    // What the rig's hooks report as instance name and track. Both are set before refresh(), which
    // asks the hooks while it writes the state.
    s.name = "Bass";
    s.track = jsonObject ({ { "name", "Bass" }, { "colour", "#ff0000" } });
    ASSERT_NE (s.session->refresh(), nullptr);

    const auto bytes = s.save();
    ASSERT_GT (bytes.getSize(), 1u);
    EXPECT_EQ (bytes[bytes.getSize() - 1], 0);
    // The search leaves out the last byte, so the zero just checked is the only one in the block.
    EXPECT_EQ (std::memchr (bytes.getData(), 0, bytes.getSize() - 1), nullptr);
    const auto text = textOf (bytes);
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_EQ (text, s.session->rackText());

    const auto state = parseState (bytes);
    // StringArray compares element by element, so this fixes the order of the keys and not just
    // their presence.
    EXPECT_EQ (keysOf (state), (juce::StringArray { "version", "name", "output_gain_db", "pan", "slots",
                                                    "instance_name", "track" }));
    EXPECT_EQ ((int) state["version"], 1);
    EXPECT_EQ (state["name"].toString(), "session");
    EXPECT_EQ ((double) state["output_gain_db"], -2.5);
    EXPECT_EQ ((double) state["pan"], 0.5);
    EXPECT_EQ (state["slots"].size(), 1);
    EXPECT_EQ (state["instance_name"].toString(), "Bass");
    EXPECT_EQ (oneLineJson (state["track"]), oneLineJson (s.track));

    // The conversation goes in last, spliced into the rack's own text.
    const auto chat = jsonObject ({ { "version", 1 }, { "messages", juce::Array<juce::var> { "hi" } } });
    // The return value says whether the published bytes changed. Without a refresh() in between,
    // the save below already carries the conversation.
    EXPECT_TRUE (s.session->setConversation (chat));
    const auto withChat = textOf (s.save());
    // The closing brace comes off, the conversation goes on and the brace returns: {"a": 1}
    // becomes {"a": 1,"conversation":...}. The writer puts a blank after commas and colons, and
    // their absence at the joint shows that the rack's text was not written again.
    EXPECT_EQ (withChat, text.dropLastCharacters (1) + ",\"conversation\":" + oneLineJson (chat) + "}");
    EXPECT_EQ (keysOf (parseState (s.save())).joinIntoString (","),
               "version,name,output_gain_db,pan,slots,instance_name,track,conversation");
    EXPECT_EQ (s.session->conversationText(), oneLineJson (chat));
    // clone() gives another object with equal content, so the comparison goes by value and not by
    // identity.
    EXPECT_FALSE (s.session->setConversation (chat.clone())); // equal: nothing changes
    // An empty var takes the conversation out again and leaves the earlier text byte for byte; a
    // second one finds nothing to remove.
    EXPECT_TRUE (s.session->setConversation ({}));
    EXPECT_EQ (textOf (s.save()), text);
    EXPECT_FALSE (s.session->setConversation ({}));
    EXPECT_FALSE (s.session->setConversation (juce::var::undefined())); // no JSON: as none

    // Without hooks: "Rack" and no track; nine slots make version 2.
    SessionRig bare (false);
    for (int i = 0; i < 9; ++i)
        bare.rig.add (a);
    bare.session->refresh();
    const auto plain = parseState (bare.save());
    EXPECT_EQ (plain["instance_name"].toString(), "Rack");
    EXPECT_FALSE (plain.hasProperty ("track"));
    EXPECT_EQ ((int) plain["version"], 2);
}

TEST (SessionState, MadeOffTheMessageThreadItPublishesAFixedEmptyRackUntilTheFirstSave)
{
    auto a = registerScript (named (scripts::gain(), "Off A"));
    SessionRig s;
    s.rig.add (a);
    // Counts how often the name hook is asked. It must not be asked from the other thread.
    int names = 0;
    s.hooks.instanceName = [&] { ++names; return juce::String ("Named"); };

    std::unique_ptr<SessionState> made;
    std::thread other ([&] { made = std::make_unique<SessionState> (s.chain(), s.undo, s.hooks); });
    // After the join the counter and the new object can be read here without a race.
    other.join();
    EXPECT_EQ (names, 0);
    EXPECT_EQ (made->serialisations(), 0u);

    const auto block = made->published();
    ASSERT_NE (block, nullptr);
    // Copied while block still holds the publication, because the save further down replaces it.
    const juce::MemoryBlock fixed (block->getData(), block->getSize());
    const auto text = textOf (fixed);
    EXPECT_TRUE (text.contains ("\n")); // the writer's multi-line form
    const auto state = parseState (fixed);
    EXPECT_EQ (keysOf (state), (juce::StringArray { "version", "name", "output_gain_db", "pan", "slots", "instance_name" }));
    EXPECT_EQ (state["slots"].size(), 0);
    // The hook would say "Named"; the fixed name shows that it was not consulted.
    EXPECT_EQ (state["instance_name"].toString(), "Rack");

    // The first save on the message thread publishes the rack.
    juce::MemoryBlock saved;
    // Called on the message thread, so this save may ask the hook and read the plug-ins. It does
    // so once before it copies.
    made->getState (saved);
    EXPECT_EQ (made->serialisations(), 1u);
    EXPECT_EQ (parseState (saved)["slots"].size(), 1);
    EXPECT_EQ (parseState (saved)["instance_name"].toString(), "Named");
}

TEST (SessionState, TheHostsSaveOnlyCopiesTheSharedBlock)
{
    auto a = registerScript (named (scripts::gain(), "Copy A"));
    SessionRig s;
    s.rig.add (a);
    s.rig.add (a);
    s.session->refresh();

    const auto published = s.session->published();
    const auto serialised = s.session->serialisations();
    // How often the plug-in was asked for its state so far. Taken after refresh(), so any later
    // rise would come from a save.
    const auto reads = a->counts().stateGets;
    const juce::MemoryBlock expected (published->getData(), published->getSize());

    // The host's own thread: a copy of the bytes behind the shared pointer, nothing else.
    std::vector<juce::MemoryBlock> copies (50);
    std::thread host ([&]
    {
        for (auto& copy : copies)
            s.session->getState (copy);
    });
    host.join();
    for (auto& copy : copies)
        EXPECT_TRUE (sameBlock (copy, expected));
    // Compares pointers: the same block is still published, not an equal one made again.
    EXPECT_EQ (s.session->published(), published);
    EXPECT_EQ (s.session->serialisations(), serialised);
    EXPECT_EQ (s.session->serialisationsOffMessageThread(), 0u);
    EXPECT_EQ (a->counts().stateGets, reads);

    // On the message thread a fresh publication is not made again.
    EXPECT_TRUE (sameBlock (s.save(), expected));
    EXPECT_EQ (s.session->serialisations(), serialised);

    // A parameter moved: the host's thread still only copies what was published;
    // the message thread's save publishes anew first.
    setParam (s.chain(), 0, 0, 0.9f);
    EXPECT_TRUE (sameBlock (s.saveOnHostThread(), expected));
    EXPECT_EQ (s.session->serialisations(), serialised);
    EXPECT_FALSE (sameBlock (s.save(), expected));
    EXPECT_EQ (s.session->serialisations(), serialised + 1);
    EXPECT_EQ (s.session->serialisationsOffMessageThread(), 0u);
}

TEST (SessionState, ASaveRightAfterALoadHandsBackTheLoadedBytes)
{
    auto a = registerScript (named (scripts::gain(), "Load A"));
    auto b = registerScript (named (scripts::gain(), "Load B"));
    SessionRig source;
    source.rig.add (a);
    source.rig.add (b);
    // The parameter, preset name, instance name, track and conversation all differ from an empty
    // rack, so a part that gets lost on the way shows in one of the checks below.
    setParam (source.chain(), 1, 0, 0.3f);
    source.chain().setPresetName (0, "Warm");
    source.name = "Keys";
    source.track = jsonObject ({ { "name", "Keys" } });
    source.session->setConversation (jsonObject ({ { "version", 1 } }));
    source.session->refresh();
    const auto bytes = source.save();

    // Loaded on the host's thread: published at once, restored on the message thread.
    SessionRig target;
    // An undo step from before the load. It must be gone afterwards, since it would lead back to a
    // rack that has been replaced.
    target.undo.push ("before");
    target.loadOnHostThread (bytes);
    // The restore has been posted, but this test occupies the message thread and has not pumped
    // yet, so the pending state can be looked at without a race.
    EXPECT_TRUE (target.session->isPending());
    EXPECT_EQ (target.session->restoreStatus(), SessionState::restorePending);
    EXPECT_EQ (target.session->restoreSummary(), "restoring the project...");
    EXPECT_EQ (oneLineJson (target.session->restoreVar()), "{\"status\": \"pending\", \"errors\": []}");
    // The published bytes are the host's and describe no live chain yet. refresh() refuses as
    // well; otherwise the still empty rack would replace the project that is waiting to be
    // restored.
    EXPECT_EQ (target.session->publishedChain(), nullptr);
    EXPECT_EQ (target.session->refresh(), nullptr);
    EXPECT_TRUE (sameBlock (target.saveOnHostThread(), bytes));
    EXPECT_EQ (target.chain().numSlots(), 0);

    ASSERT_TRUE (pumpUntil ([&] { return ! target.session->isPending(); }));
    EXPECT_EQ (target.chain().numSlots(), 2);
    EXPECT_NEAR (valueOf (target.chain(), 1, 0), 0.3f, 1e-6f);
    EXPECT_EQ (target.chain().slots()[0].presetName, "Warm");
    EXPECT_EQ (target.session->restoreStatus(), SessionState::restoreDone);
    EXPECT_EQ (target.session->restoreSummary(), "restored 2 slots");
    // A restore without errors leaves no record; pending, failed and incomplete ones do.
    EXPECT_TRUE (target.session->restoreVar().isVoid());
    EXPECT_FALSE (target.undo.canUndo());
    // The order matters to whoever implements the hooks: chainRestored comes last, after name,
    // track and conversation have been handed over.
    EXPECT_EQ (target.calls, (juce::StringArray { "applyInstanceName Keys", "restoreTrackInfo {\"name\": \"Keys\"}",
                                                  "restoreConversation {\"version\": 1}", "chainRestored" }));

    // Every slot loaded and nothing moved: the host's exact bytes stay published,
    // and a save neither serialises nor reads a plug-in.
    const auto serialised = target.session->serialisations();
    // After a full restore the host's bytes are tied to the live chain again, and as long as they
    // still describe it a save can hand them out as they are.
    ASSERT_NE (target.session->publishedChain(), nullptr);
    EXPECT_TRUE (target.session->publishedChain()->stillDescribes (target.chain()));
    EXPECT_TRUE (sameBlock (target.save(), bytes));
    EXPECT_EQ (target.session->serialisations(), serialised);

    // A forced refresh writes the same rack again.
    target.session->refresh();
    // Writing the restored rack from scratch yields the same bytes, so loading and saving a
    // project does not make it look changed.
    EXPECT_TRUE (sameBlock (target.save(), bytes));
}

TEST (SessionState, APlaceholderIsReportedAndSavedBackUnchanged)
{
    auto a = registerScript (named (scripts::gain(), "Three A"));
    auto c = registerScript (named (scripts::gain(), "Three C"));
    // Declared outside the block below, because the bytes must outlive the plug-in they were saved
    // with.
    juce::MemoryBlock bytes;
    juce::String missingObject;
    {
        // The plug-in is registered as long as this handle lives. The source rig is declared after
        // it and so goes first.
        auto b = registerScript (named (scripts::gain(), "Three B"));
        SessionRig source;
        source.rig.add (a);
        source.rig.add (b);
        source.rig.add (c);
        source.session->refresh();
        bytes = source.save();
        missingObject = oneLineJson (parseState (bytes)["slots"][1]);
    } // "Three B" is no longer installed

    SessionRig target;
    target.load (bytes);
    EXPECT_EQ (target.chain().numSlots(), 3);
    EXPECT_TRUE (target.chain().slots()[1].placeholder);
    EXPECT_EQ (target.session->restoreStatus(), SessionState::restoreDone);
    // The placeholder counts among the restored slots: three slots, one of them without its
    // plug-in.
    EXPECT_EQ (target.session->restoreSummary(), "restored 3 slots; 1 plugin missing: Three B (kept)");
    // The restore is done and not failed, yet the record stays because there is an error to
    // report.
    const auto record = target.session->restoreVar();
    EXPECT_EQ (record["status"].toString(), "done");
    ASSERT_EQ (record["errors"].size(), 1);
    EXPECT_TRUE (record["errors"][0].toString().startsWith ("slot 1 (Three B): ")) << record["errors"][0].toString();

    // Still the host's own block, which says nothing about how a placeholder is written; the
    // forced refresh below puts that to the test.
    EXPECT_TRUE (sameBlock (target.save(), bytes));
    target.session->refresh();
    // The slot object written from the placeholder equals the one saved with the real plug-in, so
    // the project opens in full once the plug-in is back.
    EXPECT_EQ (oneLineJson (parseState (target.save())["slots"][1]), missingObject);
}

TEST (SessionState, TheSummaryCountsMissingHeldAndOtherProblems)
{
    auto a = registerScript (named (scripts::gain(), "Count A"));
    auto held = registerScript (named (scripts::gain(), "Count Held"));
    juce::Array<juce::var> slots;
    auto add = [&] (const juce::PluginDescription& d) { slots.add (RackPreset::slotVar (d, "", false, nullptr, {}, false, {})); };
    add (a.description());
    add (missingPlugin ("Gone 1"));
    add (missingPlugin ("Gone 2"));
    add (held.description());
    // Four slots so far and thirteen more make 17, one above the limit of 16, so the last one is
    // dropped.
    while (slots.size() < 17)
        add (a.description());
    const auto state = jsonObject ({ { "version", 2 }, { "slots", slots } });

    SessionRig s;
    // A reason that is not empty keeps a plug-in from being loaded; an empty string lets it
    // through.
    s.chain().setHoldReasonHook ([] (const juce::PluginDescription& d)
    { return d.name == "Count Held" ? juce::String ("held after a crash") : juce::String(); });
    s.load (blockOfText (oneLineJson (state)));
    // The 16 slots include the two missing plug-ins and the held one. Those three errors and the
    // one for the dropped slot make the four counted below, with the dropped slot last.
    EXPECT_EQ (s.session->restoreSummary(),
               "restored 16 slots; 2 plugins missing: Gone 1, Gone 2 (kept); 1 plugin held: Count Held; 1 other error");
    EXPECT_EQ (s.session->restoreErrors().size(), 4);
    EXPECT_EQ (s.session->restoreErrors()[3], "slots after 16 were dropped: Count A");

}

TEST (SessionState, AStateThatCannotBeRestoredStaysPublishedUntilTheRackChangesOnPurpose)
{
    auto a = registerScript (named (scripts::gain(), "Kept A"));
    SessionRig s;
    s.rig.add (a);
    s.session->refresh();
    s.undo.push ("before");
    // The ids change if slots are rebuilt, so equal ids later show that the old chain was left in
    // place and not made again.
    const auto uids = s.chain().uids();

    // Valid JSON whose version is too high, so it is refused for the version alone.
    const auto newer = blockOfText ("{\"version\": 3, \"name\": \"session\", \"slots\": []}");
    s.load (newer);
    EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreFailed);
    EXPECT_EQ (s.session->restoreErrors(), (juce::StringArray { "state was saved by a newer Sonivane (version 3)" }));
    EXPECT_EQ (s.session->restoreSummary(),
               "restore failed: state was saved by a newer Sonivane (version 3) (saved state kept)");
    EXPECT_EQ (oneLineJson (s.session->restoreVar()),
               "{\"status\": \"failed\", \"errors\": [\"state was saved by a newer Sonivane (version 3)\"]}");
    // The refusal comes before anything is touched: the slots, the undo step and the hooks are as
    // they were. The chain that is live is not the one in the published bytes, hence no published
    // chain.
    EXPECT_EQ (s.chain().uids(), uids);
    EXPECT_TRUE (s.undo.canUndo());
    EXPECT_TRUE (s.calls.isEmpty());
    EXPECT_EQ (s.session->publishedChain(), nullptr);

    // Moving a parameter, polling, a hand edit and a conversation change leave the host's bytes.
    setParam (s.chain(), 0, 0, 0.9f);
    EXPECT_TRUE (sameBlock (s.save(), newer));
    // 60 s ahead lies beyond the 30 s between two polls' publications, so it is the kept state
    // that holds the poll back.
    s.session->poll (clock::millisecondCounter() + 60000);
    EXPECT_FALSE (s.session->refreshForManualEdit());
    s.session->refreshForHostChange();
    s.session->refreshUnlessKept();
    // False, because the host's bytes stay as they are. The conversation is remembered
    // nevertheless and appears after the refresh below.
    EXPECT_FALSE (s.session->setConversation (jsonObject ({ { "version", 1 } })));
    EXPECT_TRUE (sameBlock (s.save(), newer));

    // A change made on purpose (a tool, a rename) publishes the live rack again.
    ASSERT_NE (s.session->refresh(), nullptr);
    const auto live = parseState (s.save());
    EXPECT_EQ ((int) live["version"], 1);
    EXPECT_EQ (live["slots"].size(), 1);
    EXPECT_EQ (live["conversation"]["version"].toString(), "1"); // stored while kept, carried now
    const auto published = s.save();
    // From here on a moved parameter leads to a new publication again, as for any other rack.
    setParam (s.chain(), 0, 0, 0.1f);
    EXPECT_FALSE (sameBlock (s.save(), published));
}

TEST (SessionState, SeveralLoadsBeforeTheMessageThreadRunsRestoreOnlyTheNewest)
{
    auto a = registerScript (named (scripts::gain(), "Newest A"));
    auto b = registerScript (named (scripts::gain(), "Newest B"));
    auto stateWith = [] (const ScriptHandle& h)
    {
        SessionRig source;
        source.rig.add (h);
        source.session->refresh();
        return source.save();
    };
    const auto first = stateWith (a);
    const auto second = stateWith (b);

    SessionRig s;
    // Both loads come from one thread while this one waits in join(), so neither restore can run
    // between them. The last argument asks for safe mode, in the first load only.
    std::thread host ([&]
    {
        s.session->setState (first.getData(), (int) first.getSize(), true);
        s.session->setState (second.getData(), (int) second.getSize(), false);
    });
    host.join();
    // The newest bytes are published although nothing has been restored yet.
    EXPECT_TRUE (sameBlock (s.saveOnHostThread(), second));
    ASSERT_TRUE (pumpUntil ([&] { return ! s.session->isPending(); }));
    pumpMessages (50); // the second posted call finds nothing left to do

    ASSERT_EQ (s.chain().numSlots(), 1);
    EXPECT_EQ (s.chain().slots()[0].description.name, "Newest B");
    // A request for safe mode is kept until the restore runs; the second load, which asked for
    // none, does not cancel it.
    EXPECT_TRUE (s.chain().slots()[0].placeholder); // the first load asked for safe mode
    EXPECT_EQ (s.session->restoreSummary(), "restored 1 slot; 1 plugin held: Newest B");
    // Safe mode surrounds the rebuild and is over before the other hooks run.
    EXPECT_EQ (s.calls.joinIntoString ("|").upToFirstOccurrenceOf ("|applyInstanceName", false, false),
               "setSafeMode true|setSafeMode false");
    // Two safe-mode calls and four others, which is one restore; a second would have added more.
    EXPECT_EQ (s.calls.size(), 6);
    // The held plug-in does not alter the bytes: the host gets back what it loaded last.
    EXPECT_TRUE (sameBlock (s.save(), second));

    // The safe-mode request does not outlive the restore it came with.
    s.calls.clear();
    s.load (first);
    EXPECT_FALSE (s.calls.contains ("setSafeMode true"));
    EXPECT_FALSE (s.chain().slots()[0].placeholder);
}

TEST (SessionState, EmptyHostStatesAndRestoresPostedToAClosedRackAreIgnored)
{
    auto a = registerScript (named (scripts::gain(), "Ignore A"));
    SessionRig s;
    s.rig.add (a);
    s.session->refresh();
    const auto before = s.save();
    const char data[] = "{}";
    // No data, no length and a negative length are turned away before anything is published, so no
    // restore becomes pending and the status stays at none.
    s.session->setState (nullptr, 10, false);
    s.session->setState (data, 0, false);
    s.session->setState (data, -1, false);
    EXPECT_FALSE (s.session->isPending());
    EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreNone);
    EXPECT_EQ (s.session->restoreSummary(), "");
    EXPECT_TRUE (sameBlock (s.save(), before));

    // A load posted from the host's thread reaches a project state that is gone.
    const auto other = blockOfText ("{\"version\": 1, \"slots\": []}");
    s.loadOnHostThread (other);
    // Destroyed between the posting and the running of the restore. The posted call has to find
    // out that its target is gone.
    s.session.reset();
    pumpMessages (100);
    // The posted state holds no slots, so the slot that is left proves that it was not applied.
    EXPECT_EQ (s.chain().numSlots(), 1);
    EXPECT_TRUE (s.calls.isEmpty());
}

TEST (SessionState, AConversationChangeIsSplicedIntoTheHostsBytes)
{
    const auto hostText = juce::String ("{\"version\": 1, \"name\": \"session\", \"output_gain_db\": -1.0, \"pan\": 0.0, "
                                        "\"slots\": [], \"instance_name\": \"Pad\", \"conversation\": {\"old\": true}}");
    SessionRig s;
    // With no hook to take the conversation it stays with the project state. The hooks are handed
    // over in the constructor, so the session is made again after the change.
    s.hooks.restoreConversation = nullptr;
    s.session = std::make_unique<SessionState> (s.chain(), s.undo, s.hooks);
    s.load (blockOfText (hostText));
    EXPECT_TRUE (sameBlock (s.save(), blockOfText (hostText)));

    const auto fresh = jsonObject ({ { "new", 2 } });
    // The new conversation replaces the old one in the host's text. The key list below shows it
    // once, at the end, and the name "Pad", which the rig did not set itself, survives.
    EXPECT_TRUE (s.session->setConversation (fresh));
    const auto state = parseState (s.save());
    EXPECT_EQ (keysOf (state).joinIntoString (","), "version,name,output_gain_db,pan,slots,instance_name,conversation");
    EXPECT_EQ (oneLineJson (state["conversation"]), oneLineJson (fresh));
    EXPECT_EQ (state["instance_name"].toString(), "Pad");
    EXPECT_FALSE (s.session->setConversation (fresh));
}

TEST (SessionState, TheRestoredConversationGoesToTheChatAndTheChatsFormIsPublishedNext)
{
    const auto hostText = juce::String ("{\"version\": 1, \"slots\": [], \"conversation\": {\"messages\": []}}");
    SessionRig s;
    // Like the processor: the chat takes the conversation and hands back its own form.
    s.hooks.restoreConversation = [&] (const juce::var&)
    {
        // Called in the middle of the restore. The chat's form is stored, but the result is false
        // because the host's bytes stay published.
        EXPECT_FALSE (s.session->setConversation (jsonObject ({ { "messages", juce::Array<juce::var>() },
                                                                { "version", 1 } })));
    };
    s.session = std::make_unique<SessionState> (s.chain(), s.undo, s.hooks);
    s.load (blockOfText (hostText));
    EXPECT_TRUE (sameBlock (s.save(), blockOfText (hostText)));
    // The first publication made after the restore carries the chat's form. Its version inside the
    // conversation was not in the host's text, so it can only come from the hook.
    s.session->refresh();
    EXPECT_EQ ((int) parseState (s.save())["conversation"]["version"], 1);
}

// A conversation far larger than the rack ever saves is taken out before the
// host's text is parsed: the chat gets none, the log says so, and what is
// published next is the rack's own text, without those bytes.
TEST (SessionState, AnOversizeConversationIsLeftOutBeforeParsing)
{
    // Three MiB in one message; the rest of the state is tiny and valid.
    const auto huge = juce::String::repeatedString ("x", 3 * 1024 * 1024);
    const auto hostText = "{\"version\": 1, \"slots\": [], \"instance_name\": \"Pad\", \"conversation\": {\"version\": 2, "
                          "\"messages\": [{\"role\": \"user\", \"text\": \"" + huge + "\"}]}}";
    // Made before the load so that the line written during the restore is caught.
    CapturingLogger log;
    SessionRig s;
    s.load (blockOfText (hostText));
    EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreDone);
    // The hook still runs, with null, so the chat is told that there is no conversation and does
    // not keep an earlier one. The name shows that the rest of the state was applied.
    EXPECT_TRUE (s.calls.contains ("restoreConversation null")) << s.calls.joinIntoString ("\n");
    EXPECT_EQ (s.name, "Pad");
    EXPECT_EQ (log.countContaining (" bytes) is larger than the rack ever saves and was not restored"), 1)
        << log.messages().joinIntoString ("\n");
    const auto saved = s.save();
    // Elsewhere a save after a load returns the host's bytes; here they are given up, or the huge
    // conversation would be saved with the project again.
    EXPECT_LT (saved.getSize(), 10000u);
    EXPECT_FALSE (parseState (saved).hasProperty ("conversation"));
}

TEST (SessionState, APluginThatThrowsWhileSavingKeepsThePreviousPublication)
{
    auto a = registerScript (named (scripts::gain(), "Throw A"));
    SessionRig s;
    s.rig.add (a);
    s.session->refresh();
    const auto before = s.save();

    CapturingLogger log;
    // First a std::exception, whose text can be quoted in the log, then something else that has no
    // text. That is why two different lines are expected below.
    a->throwAt (Stage::getState);
    EXPECT_EQ (s.session->refresh(), nullptr);
    a->throwAt (Stage::getState, Throw::nonStd);
    EXPECT_EQ (s.session->refresh(), nullptr);
    // The plug-in must work again before later code reads its state.
    a->clearThrows();
    EXPECT_EQ (log.countContaining ("[Sonivane] saving the project state: a plugin threw (" + scriptedFailureText (Stage::getState)
                          + "); the host keeps the state saved before"),
               1);
    EXPECT_EQ (log.countContaining ("[Sonivane] saving the project state: a plugin threw; the host keeps the state saved before"), 1);
    // Saved on the host's thread, where the published block is copied and no new attempt is made
    // to read the plug-in.
    EXPECT_TRUE (sameBlock (s.saveOnHostThread(), before));
}

TEST (SessionState, AnExceptionDuringTheRebuildFailsTheRestoreAndEndsSafeMode)
{
    auto a = registerScript (named (scripts::gain(), "Rebuild A"));
    const auto bytes = savedRackOf (a);

    for (auto kind : { Throw::stdException, Throw::nonStd })
    {
        SessionRig s;
        // The hook is asked while the slots are rebuilt, so an exception from it strikes in the
        // middle of the rebuild.
        s.chain().setHoldReasonHook ([kind] (const juce::PluginDescription&) -> juce::String
        {
            if (kind == Throw::stdException)
                throw std::runtime_error ("boom");
            throw 42;
        });
        s.load (bytes, true);
        EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreFailed);
        EXPECT_EQ (s.session->restoreErrors(),
                   (juce::StringArray { kind == Throw::stdException ? "a plugin threw while the project was restored: boom"
                                                                    : "a plugin threw while the project was restored" }));
        // Safe mode is switched off although the rebuild was cut short. The other hooks are not
        // reached, since there is no restored rack to tell them about.
        EXPECT_EQ (s.calls, (juce::StringArray { "setSafeMode true", "setSafeMode false" }));
        EXPECT_EQ (s.chain().numSlots(), 0);
        // The chain is empty, yet the host still gets its project back, so saving after the
        // failure does not lose it.
        EXPECT_TRUE (sameBlock (s.save(), bytes));
    }
}

TEST (SessionState, ARestoreThatThrowsOutsideTheRebuildFailsThatStateAndLaterLoadsStillApply)
{
    auto a = registerScript (named (scripts::gain(), "Hooked A"));
    const auto first = savedRackOf (a);
    // An empty rack: after the failure its restore must leave no slot behind, whatever the first
    // load had built.
    const auto second = blockOfText ("{\"version\": 1, \"name\": \"session\", \"instance_name\": \"Second\", "
                                     "\"slots\": []}");

    using Pick = std::function<void (SessionState::Hooks&, std::function<void()>)>;
    // Each entry puts the throwing function into one hook and leaves the others unset, so a
    // failure belongs to that hook. The name labels the trace.
    const std::pair<const char*, Pick> hooks[] = {
        { "applyInstanceName", [] (auto& h, auto t) { h.applyInstanceName = [t] (const juce::String&) { t(); }; } },
        { "restoreTrackInfo", [] (auto& h, auto t) { h.restoreTrackInfo = [t] (const juce::var&) { t(); }; } },
        { "restoreConversation", [] (auto& h, auto t) { h.restoreConversation = [t] (const juce::var&) { t(); }; } },
        { "chainRestored", [] (auto& h, auto t) { h.chainRestored = [t] { t(); }; } },
    };
    for (const auto& [name, pick] : hooks)
        for (auto kind : { Throw::stdException, Throw::nonStd })
        {
            SCOPED_TRACE (name);
            SessionRig s (false);
            // Shared, because std::function copies what it holds; a counter captured by value
            // would not be visible out here.
            auto thrown = std::make_shared<int> (0);
            SessionState::Hooks h;
            pick (h, [thrown, kind]
            {
                // Throws on the first call only, so the second load can pass through the same
                // hook.
                if ((*thrown)++ > 0)
                    return;
                if (kind == Throw::stdException)
                    throw std::runtime_error ("boom");
                throw 42;
            });
            s.session = std::make_unique<SessionState> (s.chain(), s.undo, h);

            s.load (first);
            // The hook ran once: a restore that threw is not tried again by itself.
            EXPECT_EQ (*thrown, 1);
            EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreFailed);
            // Another wording than for an exception during the rebuild, so the two cases can be
            // told apart.
            EXPECT_EQ (s.session->restoreErrors(),
                       (juce::StringArray { kind == Throw::stdException ? "the project restore threw: boom"
                                                                        : "the project restore threw" }));
            EXPECT_TRUE (sameBlock (s.save(), first));

            // The next host load is restored, and the host's save hands back its bytes.
            s.load (second);
            EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreDone);
            EXPECT_EQ (s.chain().numSlots(), 0);
            EXPECT_TRUE (sameBlock (s.save(), second));
        }
}

//==============================================================================
TEST (SessionState, ThePollPublishesMovesAtOnceThenAtMostEveryThirtySeconds)
{
    ScopedManualClock clock;
    auto a = registerScript (named (scripts::gain(), "Poll A"));
    SessionRig s;
    s.rig.add (a);
    s.session->refresh();
    // A poll either serialises the rack or leaves the published block alone, so this count shows
    // what it did.
    auto count = [&] { return s.session->serialisations(); };
    auto now = [] { return clock::millisecondCounter(); };

    const auto start = count();
    s.session->poll (now());
    EXPECT_EQ (count(), start); // nothing moved

    setParam (s.chain(), 0, 0, 0.1f);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 1); // the first poll that sees a change publishes

    // New values before each poll, up to 25 s after the publication. The rack neither settles nor
    // reaches the 30 s limit, so nothing is published.
    for (int i = 1; i <= 5; ++i)
    {
        clock.advance (5000);
        setParam (s.chain(), 0, 0, 0.1f + 0.1f * (float) i);
        s.session->poll (now());
        EXPECT_EQ (count(), start + 1) << "still moving after " << i * 5 << " s";
    }
    clock.advance (5000);
    setParam (s.chain(), 0, 0, 0.9f);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 2); // 30 s of movement

    // Moved right after a publication. The poll 5 s later sees values that differ from those of
    // the poll before and waits; the one at 10 s finds them unchanged and publishes, long before
    // the 30 s are up.
    setParam (s.chain(), 0, 0, 0.2f);
    clock.advance (5000);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 2);
    clock.advance (5000);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 3); // settled: two polls saw the same values
    // The settled values are published now, so another poll has nothing to do.
    s.session->poll (now());
    EXPECT_EQ (count(), start + 3);
}

TEST (SessionState, WithAnEditorOpenASaveIsAtMostTwoSecondsAndThePollThirtySecondsOld)
{
    ScopedManualClock clock;
    auto script = named (scripts::gain(), "Editor A");
    // Lets the plug-in create the window that the test opens below.
    script.hasEditor = true;
    auto a = registerScript (script);
    SessionRig s;
    s.rig.add (a);
    s.session->refresh();
    auto count = [&] { return s.session->serialisations(); };
    auto now = [] { return clock::millisecondCounter(); };

    std::unique_ptr<juce::AudioProcessorEditor> editor (s.chain().instanceAt (0)->createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);
    // The last publication was made at this same clock time, so ages are counted from here.
    const auto start = count();

    // While it is open a save refreshes a publication that is 2 s old.
    s.save();
    clock.advance (1999);
    s.save();
    EXPECT_EQ (count(), start);
    clock.advance (1);
    s.save();
    EXPECT_EQ (count(), start + 1);
    // The age starts again with the publication just made, so the next refresh takes another full
    // 2 s.
    clock.advance (1999);
    s.save();
    EXPECT_EQ (count(), start + 1);
    clock.advance (1);
    s.save();
    EXPECT_EQ (count(), start + 2);

    // The poll: at most every 30 s.
    clock.advance (29999);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 2);
    clock.advance (1);
    s.session->poll (now());
    EXPECT_EQ (count(), start + 3);

    // Closed again: the publication was made while it was open, so the next save refreshes once.
    editor.reset();
    // No parameter has moved, so this flag is what makes the next save refresh. That save clears
    // it, and afterwards saves and polls leave the publication alone.
    EXPECT_TRUE (s.session->windowClosedSinceSave());
    s.save();
    EXPECT_EQ (count(), start + 4);
    EXPECT_FALSE (s.session->windowClosedSinceSave());
    s.save();
    s.session->poll (now());
    EXPECT_EQ (count(), start + 4);
}

TEST (SessionState, TheTimersRefreshesStampTheHandEditRecord)
{
    ScopedManualClock clock;
    auto a = registerScript (named (scripts::gain(), "Stamp A"));
    SessionRig s;
    s.rig.add (a);
    auto& edits = s.chain().manualEdits();

    // A pending hand edit written straight into the record, with values easy to recognise, so that
    // the checks show which fields a refresh touches.
    edits.touched = true;
    edits.lastUid = 7;
    edits.changedAtMs = 5;
    clock.advance (100);
    const auto before = s.session->serialisations();
    // Opens a window of 1000 ms in which changes do not count as made by hand, since saving may
    // itself make a plug-in report changes. The pending edit is left to be settled later.
    s.session->refreshForHostChange();
    EXPECT_EQ (s.session->serialisations(), before + 1);
    EXPECT_EQ (edits.suppressUntilMs.load(), clock::millisecondCounter() + 1000);
    EXPECT_TRUE (edits.suppressed.load());
    EXPECT_EQ (edits.changedAtMs.load(), 5u); // only the window is set
    EXPECT_EQ (edits.lastUid.load(), 7u);

    clock.advance (100);
    // This call deals with the pending edit, so its stamp goes back to 0; the window opens anew
    // from the current time.
    EXPECT_TRUE (s.session->refreshForManualEdit());
    EXPECT_EQ (s.session->serialisations(), before + 2);
    EXPECT_EQ (edits.suppressUntilMs.load(), clock::millisecondCounter() + 1000);
    EXPECT_EQ (edits.changedAtMs.load(), 0u);
    EXPECT_EQ (edits.lastUid.load(), 7u); // kept while touched

    // A restore clears the record and stamps it again.
    SessionRig source;
    source.rig.add (a);
    source.session->refresh();
    // Any id but 0, so that the clearing by the restore can be seen.
    edits.lastUid = 9;
    s.load (source.save());
    EXPECT_FALSE (edits.touched.load());
    EXPECT_EQ (edits.lastUid.load(), 0u);
    EXPECT_EQ (edits.suppressUntilMs.load(), clock::millisecondCounter() + 1000);

    // While a host state waits nothing is refreshed.
    s.loadOnHostThread (source.save());
    EXPECT_FALSE (s.session->refreshForManualEdit());
    const auto waiting = s.session->serialisations();
    s.session->refreshForHostChange();
    s.session->poll (clock::millisecondCounter());
    EXPECT_EQ (s.session->serialisations(), waiting);
    // Lets the posted restore finish while both rigs are still alive.
    ASSERT_TRUE (pumpUntil ([&] { return ! s.session->isPending(); }));
}

TEST (SessionState, SlowSavesAreLoggedOncePerSlotList)
{
    auto a = registerScript (named (scripts::gain(), "Slow A"));
    auto b = registerScript (named (scripts::gain(), "Slow B"));
    SessionRig s;
    CapturingLogger log;
    // Builds the expected line; the times in it are rounded to whole milliseconds.
    const auto line = [] (int ms, const char* list)
    {
        return "[Sonivane] saving the project state took " + juce::String (ms) + " ms on the message thread ("
               + list + ")";
    };

    // 50 ms is not slow yet. 60.4 ms is and gets logged as 60; 75 ms is slow too, but the list of
    // slots is still the same, here empty.
    s.session->noteSaveTime (50.0);
    s.session->noteSaveTime (60.4);
    s.session->noteSaveTime (75.0);
    s.rig.add (a);
    s.rig.add (b);
    // Two added slots make a new list, so 80 ms is logged and 90 ms is not.
    s.session->noteSaveTime (80.0);
    s.session->noteSaveTime (90.0);
    // A quick save ends the silence for this list, which is why 99.6 ms is logged again, rounded
    // to 100.
    s.session->noteSaveTime (12.0);
    s.session->noteSaveTime (99.6);

    const auto slow = log.messages();
    juce::StringArray logged;
    // Other code may log as well, so just the lines about slow saves are compared.
    for (auto& l : slow)
        if (l.contains ("saving the project state took"))
            logged.add (l);
    EXPECT_EQ (logged, (juce::StringArray { line (60, "no plugins"), line (80, "Slow A, Slow B"),
                                            line (100, "Slow A, Slow B") }));
}
}
