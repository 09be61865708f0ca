#include "chat/ChatConfig.h"
#include "chat/HostedChatEngine.h"
#include "rack/Clock.h"
#include "tests/chat/ChatTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace dorvel
{
using namespace dorvel::testing;
using Kind = ChatEvent::Kind;
using Failure = ChatEvent::Failure;

namespace
{
    const juce::String ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    const juce::String failedRequest =
        "Sonivane could not answer this time. Try again, and if it keeps happening, check your internet connection.";

    // A service that refuses every request as coming from an outdated plug-in.
    HostedChatEngine::Transport outdatedService()
    {
        return [] (const juce::String&, const juce::var&, std::atomic<bool>&) {
            return HostedChatEngine::Response { 426, {}, {} };
        };
    }

    // A session on a fake engine and a real activity log, with its chat log in a scratch folder.
    struct Rig
    {
        Rig()
        {
            auto owned = std::make_unique<FakeEngine>();
            engine = owned.get();
            chat = std::make_unique<ChatSession> (std::move (owned), &activity, [this] { ++changes; });
        }

        juce::String chatLogText() const { return chatLog::file().loadFileAsString(); }

        ScratchFolder folder;
        ScopedEnv logDir { "DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString() };
        ActivityLog activity;
        FakeEngine* engine = nullptr;
        int changes = 0;
        std::unique_ptr<ChatSession> chat;
    };

    juce::var changeRecords (int n)
    {
        juce::Array<juce::var> list;
        for (int i = 0; i < n; ++i)
            list.add (juce::JSON::parse (R"({"kind":"param","slot":0})"));
        return list;
    }
}

TEST (ChatSession, SendRefusesInOrderAndStoresNothingWhenRefused)
{
    ChatSession noEngine (nullptr, nullptr, nullptr);
    EXPECT_EQ (noEngine.send ("")["error"].toString(), "Sonivane is not set up on this computer.");
    EXPECT_FALSE (noEngine.toVar()["available"]);

    Rig rig;
    auto& chat = *rig.chat;
    EXPECT_EQ (chat.send (" \t\n ")["error"].toString(), "There is nothing to send.");
    const auto long8001 = juce::String::repeatedString ("a", 8001);
    EXPECT_EQ (chat.send (long8001)["error"].toString(), "That message is too long for Sonivane. Say it in a few sentences.");
    EXPECT_TRUE (chat.messages().empty());
    EXPECT_EQ (rig.changes, 0);

    // 8000 characters once the white space around them is trimmed.
    const auto exactly = juce::String::repeatedString ("b", 8000);
    EXPECT_TRUE (chat.send ("  \n" + exactly + "\t ")["ok"]);
    ASSERT_EQ (chat.messages().size(), 1u);
    EXPECT_EQ (chat.messages()[0].text, exactly);
    EXPECT_EQ (chat.messages()[0].id, "m1");
    EXPECT_TRUE (chat.busy());
    EXPECT_EQ (rig.changes, 1);

    // Busy outranks an empty text.
    EXPECT_EQ (chat.send ("")["error"].toString(), "Sonivane is still working.");
    EXPECT_EQ (chat.send ("more")["error"].toString(), "Sonivane is still working.");
    EXPECT_EQ (chat.messages().size(), 1u);
    EXPECT_EQ (rig.engine->starts.size(), 1u);
}

TEST (ChatSession, TheFirstTurnOfAServiceSessionCarriesTheTranscript)
{
    Rig rig;
    auto& chat = *rig.chat;
    ASSERT_TRUE (chat.send ("  brighter  ")["ok"]);
    EXPECT_EQ (rig.engine->starts[0].text, "brighter"); // nothing before it: the request alone
    EXPECT_EQ (rig.engine->starts[0].sessionId, "");

    rig.engine->send (eventOf (Kind::text, "Brighter now."));
    rig.engine->send (ChatEvent::finished ("s-1", {}, {}, {}));
    ASSERT_TRUE (chat.send ("warmer")["ok"]);
    EXPECT_EQ (rig.engine->starts[1].text, "warmer");
    EXPECT_EQ (rig.engine->starts[1].sessionId, "s-1");

    // After the conversation is archived the next turn starts a new service session.
    rig.engine->send (ChatEvent::finished ({}, {}, {}, {}));
    ASSERT_TRUE (chat.newConversation()["ok"]);
    chat.notice ("a notice");
    ASSERT_TRUE (chat.send ("again")["ok"]);
    EXPECT_EQ (rig.engine->starts[2].sessionId, "");
    EXPECT_TRUE (rig.engine->starts[2].text.endsWith (R"(Saved transcript:
[{"role": "tool", "text": "a notice"}]
Current request:
again)"));
}

TEST (ChatSession, FinishedTurns)
{
    Rig rig;
    auto& chat = *rig.chat;

    // Change records without a word: "Done." carrying them.
    chat.send ("tighten");
    rig.engine->send (ChatEvent::finished ("s", changeRecords (2), {}, "verified"));
    EXPECT_FALSE (chat.busy());
    EXPECT_EQ (linesOf (chat), juce::StringArray ({ "user: tighten", "ai: Done." }));
    EXPECT_EQ (chat.messages().back().changes.size(), 2);
    EXPECT_EQ (chat.messages().back().verification, "verified");
    EXPECT_EQ (chat.toVar()["error"].toString(), "");

    // Neither words nor records: the failed-request sentence, as the error too, and a log line.
    chat.send ("and?");
    rig.engine->send (ChatEvent::finished ("s", {}, {}, {}));
    EXPECT_EQ (chat.messages().back().text, failedRequest);
    EXPECT_EQ (chat.toVar()["error"].toString(), failedRequest);
    EXPECT_TRUE (rig.chatLogText().contains ("\tthe turn ended without a word from the engine\n"));

    // Records, figures and verification go to the turn's last "ai" message, past later tool lines.
    chat.send ("louder");
    rig.engine->send (eventOf (Kind::text, "first note"));
    rig.engine->send (eventOf (Kind::text, "Raised the gain."));
    addActivity (rig.activity, "output gain +3.0 dB", "ai");
    const auto measured = juce::JSON::parse (R"({"level_db":3.0})");
    rig.engine->send (ChatEvent::finished ("s", changeRecords (1), measured, "partial"));
    EXPECT_EQ (linesOf (chat).joinIntoString ("|"),
               "user: tighten|ai: Done.|user: and?|ai: " + failedRequest
                   + "|user: louder|ai: first note|ai: Raised the gain.|tool: output gain +3.0 dB");
    const auto& answer = chat.messages()[6];
    EXPECT_EQ (answer.changes.size(), 1);
    EXPECT_EQ ((double) answer.measured["level_db"], 3.0);
    EXPECT_EQ (answer.verification, "partial");
    EXPECT_TRUE (chat.messages()[5].changes.isVoid());
    EXPECT_TRUE (chat.messages()[1].verification == "verified"); // an earlier turn keeps its own

    // The chat object lists them only where they are present.
    const auto shown = chat.toVar()["messages"];
    EXPECT_EQ (juce::JSON::toString (shown[6]["measured"], true), "{\"level_db\": 3.0}");
    EXPECT_FALSE (shown[5].hasProperty ("changes"));
    EXPECT_FALSE (shown[5].hasProperty ("measured"));
    EXPECT_FALSE (shown[5].hasProperty ("verification"));
}

TEST (ChatSession, FailureTable)
{
    struct Case
    {
        Failure failure;
        bool spoke;
        juce::String sentence;
        juce::String hint; // empty: none written
        bool needsSetup;
    };
    const juce::String connection = "check this computer's internet connection, then send the message again";
    const std::vector<Case> cases {
        { Failure::unknown, false, "Sonivane could not start on this computer.", connection, true },
        { Failure::unknown, true, "Sonivane stopped before finishing. Try again.", {}, false },
        { static_cast<Failure> (99), false, "Sonivane could not start on this computer.", connection, true },
        { Failure::credentialRefused, false,
          "The AI service did not accept the access token. Check the chat set-up, then send your message again.",
          "the access token was refused: check access_token in the chat configuration, then send the message again", true },
        { Failure::rateLimited, false, "Sonivane is busy right now. Try again in a moment.", {}, false },
        { Failure::runInProgress, false, "A previous request is still finishing. Try again in a minute.", {}, false },
        { Failure::requestFailed, true, failedRequest, {}, false },
        { Failure::sessionLost, false,
          "Sonivane lost track of this conversation. Send your message again and it will carry on from the last few messages.",
          {}, false },
        { Failure::clientOutdated, false,
          "This version of Sonivane can no longer use the AI. Update it from the banner at the top; your rack keeps working.",
          {}, false },
        { Failure::runGone, false, "Sonivane was updated - send your message again.", {}, false },
        { Failure::serviceUnavailable, false, "The AI service is unavailable right now. Try again later.", {}, false },
        { Failure::rackUnfinished, false,
          "This reply ended before the rack finished its last step. Check the rack, then send again.", {}, false },
    };
    for (const auto& c : cases)
    {
        Rig rig;
        auto& chat = *rig.chat;
        chat.send ("go");
        if (c.spoke)
            rig.engine->send (eventOf (Kind::text, "partly"));
        rig.engine->send (failureOf (c.failure, "hosted request failed"));

        const auto what = c.sentence.substring (0, 30);
        EXPECT_FALSE (chat.busy()) << what;
        EXPECT_EQ (chat.messages().back().role, "ai") << what;
        EXPECT_EQ (chat.messages().back().text, c.sentence) << what;
        const auto view = chat.toVar();
        EXPECT_EQ (view["error"].toString(), c.sentence) << what;
        EXPECT_EQ ((bool) view["needs_setup"], c.needsSetup) << what;
        EXPECT_EQ (chat.diagnostics()["last_error"].toString(), "hosted request failed") << what;

        juce::StringArray logged;
        for (const auto& line : juce::StringArray::fromLines (rig.chatLogText()))
            if (line.isNotEmpty())
                logged.add (line.fromFirstOccurrenceOf ("\t", false, false));
        juce::StringArray expected ("the engine failed: hosted request failed");
        if (c.hint.isNotEmpty())
            expected.add (c.hint);
        EXPECT_EQ (logged, expected) << what;
    }
}

TEST (ChatSession, SilentFailuresOnOneServiceSessionStartAFreshOne)
{
    Rig rig;
    auto& chat = *rig.chat;
    auto& starts = rig.engine->starts;
    chat.send ("one");
    rig.engine->send (eventOf (Kind::text, "ok"));
    rig.engine->send (ChatEvent::finished ("s-1", {}, {}, {}));

    // Two silent failures in a row on s-1: the third message starts a new session with the transcript.
    chat.send ("two");
    rig.engine->send (failureOf (Failure::requestFailed));
    EXPECT_EQ (chat.serviceSession(), "s-1");
    chat.send ("three");
    EXPECT_EQ (starts.back().sessionId, "s-1");
    rig.engine->send (failureOf (Failure::requestFailed));
    EXPECT_EQ (chat.serviceSession(), "");
    chat.send ("four");
    EXPECT_EQ (starts.back().sessionId, "");
    EXPECT_TRUE (starts.back().text.startsWith ("This is a fresh conversation for this rack."));

    // A failure after some answer text resets the count.
    rig.engine->send (ChatEvent::finished ("s-2", {}, {}, {}));
    chat.send ("five");
    rig.engine->send (failureOf (Failure::requestFailed));
    chat.send ("six");
    rig.engine->send (eventOf (Kind::text, "half an answer"));
    rig.engine->send (failureOf (Failure::requestFailed));
    chat.send ("seven");
    rig.engine->send (failureOf (Failure::requestFailed));
    EXPECT_EQ (chat.serviceSession(), "s-2");

    // A lost session is dropped at once.
    chat.send ("eight");
    rig.engine->send (failureOf (Failure::sessionLost, "session lost", "s-2"));
    EXPECT_EQ (chat.serviceSession(), "");
}

TEST (ChatSession, NeedsSetupLastsUntilTheNextSendNewOpenOrRestore)
{
    Rig rig;
    auto& chat = *rig.chat;
    const auto refuse = [&] {
        chat.send ("go");
        rig.engine->send (failureOf (Failure::credentialRefused, "hosted credential refused"));
        ASSERT_TRUE ((bool) chat.toVar()["needs_setup"]);
    };

    refuse();
    chat.notice ("latency"); // other changes keep it
    chat.stop();
    EXPECT_TRUE ((bool) chat.toVar()["needs_setup"]);
    chat.send ("again");
    EXPECT_FALSE ((bool) chat.toVar()["needs_setup"]);
    EXPECT_EQ (chat.toVar()["error"].toString(), "");
    rig.engine->send (failureOf (Failure::credentialRefused));

    chat.newConversation();
    EXPECT_FALSE ((bool) chat.toVar()["needs_setup"]);
    refuse();
    chat.openConversation ("c1");
    EXPECT_FALSE ((bool) chat.toVar()["needs_setup"]);
    refuse();
    chat.restoreState (chat.saveState());
    EXPECT_FALSE ((bool) chat.toVar()["needs_setup"]);
}

TEST (ChatSession, StoppedTurnsDropTheirLateEvents)
{
    Rig rig;
    auto& chat = *rig.chat;
    EXPECT_TRUE (chat.stop()["ok"]); // idle: nothing added, nothing told
    EXPECT_TRUE (chat.messages().empty());
    EXPECT_EQ (*rig.engine->stops, 0);
    EXPECT_EQ (rig.changes, 0);

    chat.send ("go");
    const auto lateOfFirst = rig.engine->deliver;
    rig.engine->send (eventOf (Kind::phase, "thinking"));
    EXPECT_TRUE (chat.stop()["ok"]);
    EXPECT_EQ (*rig.engine->stops, 1);
    EXPECT_EQ (linesOf (chat), juce::StringArray ({ "user: go", "tool: stopped" }));
    EXPECT_EQ (chat.toVar()["phase"], juce::var()); // shown only while busy

    const auto rev = chat.rev();
    lateOfFirst (eventOf (Kind::text, "late"));
    lateOfFirst (ChatEvent::finished ("s-late", changeRecords (1), {}, "verified"));
    EXPECT_EQ (chat.rev(), rev);
    EXPECT_EQ (chat.messages().size(), 2u);

    // Also when a newer turn runs: the old turn's events never reach it.
    chat.send ("next");
    lateOfFirst (eventOf (Kind::text, "late again"));
    EXPECT_TRUE (chat.busy());
    EXPECT_EQ (chat.messages().back().text, "next");
    EXPECT_EQ (chat.toVar()["phase"].toString(), "thinking"); // the earlier word shows until a new one comes

    chat.stopBecauseTheChainChanged();
    EXPECT_EQ (chat.messages().back().text, "stopped: the rack changed");
    chat.stopBecauseTheChainChanged(); // idle: nothing more
    EXPECT_EQ (chat.messages().back().text, "stopped: the rack changed");
    EXPECT_EQ (*rig.engine->stops, 2);
}

// The hosted engine delivers through the message queue: a turn stopped while its
// event waits there is not touched by it.
TEST (ChatSession, QueuedEventsOfAStoppedTurnChangeNothing)
{
    ScratchFolder folder;
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
    ChatSession chat (std::make_unique<HostedChatEngine> (ChatConfig {}, "id", nullptr, outdatedService(), 120000), nullptr,
                      nullptr);
    chat.send ("hi");
    chat.stop();
    pumpMessages (50);
    EXPECT_EQ (linesOf (chat), juce::StringArray ({ "user: hi", "tool: stopped" }));

    chat.send ("again");
    ASSERT_TRUE (pumpUntil ([&] { return ! chat.busy(); }));
    EXPECT_EQ (chat.messages().back().text, chat.sentenceFor (ChatEvent::Failure::clientOutdated));
    EXPECT_EQ (chat.diagnostics()["last_error"].toString(), "hosted service needs a newer plugin");
}

TEST (ChatSession, RepeatedPhaseOrDraftKeepsTheRevision)
{
    Rig rig;
    auto& chat = *rig.chat;
    chat.send ("go");
    const auto sent = chat.rev();
    rig.engine->send (eventOf (Kind::phase, "measuring"));
    const auto afterPhase = chat.rev();
    EXPECT_GT (afterPhase, sent);
    const auto changes = rig.changes;
    rig.engine->send (eventOf (Kind::phase, "measuring"));
    EXPECT_EQ (chat.rev(), afterPhase);
    EXPECT_EQ (rig.changes, changes);

    rig.engine->send (eventOf (Kind::draft, "So far"));
    const auto afterDraft = chat.rev();
    rig.engine->send (eventOf (Kind::draft, "So far"));
    EXPECT_EQ (chat.rev(), afterDraft);

    const auto view = chat.toVar();
    EXPECT_EQ (view["phase"].toString(), "measuring");
    EXPECT_EQ (view["draft"].toString(), "So far");

    // A repeat that arrives with a new rack action still shows the action.
    addActivity (rig.activity, "loaded EQ", "ai");
    rig.engine->send (eventOf (Kind::draft, "So far"));
    EXPECT_GT (chat.rev(), afterDraft);
    EXPECT_EQ (chat.messages().back().text, "loaded EQ");

    // A text clears the draft.
    rig.engine->send (eventOf (Kind::text, "Here it is."));
    EXPECT_FALSE (chat.toVar().hasProperty ("draft"));
}

TEST (ChatSession, AssistantActionsFromTheActivityLogBecomeToolLines)
{
    Rig rig;
    auto& chat = *rig.chat;
    addActivity (rig.activity, "before the turn", "ai");
    chat.pollActivity (true); // idle: nothing
    EXPECT_TRUE (chat.messages().empty());

    chat.send ("go");
    addActivity (rig.activity, "by the page", "ui");
    addActivity (rig.activity, "changed by hand: EQ", "user");
    addActivity (rig.activity, "loaded EQ", "ai");
    addActivity (rig.activity, "set Gain on EQ", "ai");
    const auto changes = rig.changes;
    chat.pollActivity (true);
    EXPECT_EQ (rig.changes, changes + 1);
    chat.pollActivity (true); // nothing new: no change told
    EXPECT_EQ (rig.changes, changes + 1);
    EXPECT_EQ (linesOf (chat), juce::StringArray ({ "user: go", "tool: loaded EQ", "tool: set Gain on EQ" }));

    // A cleared log (a project restore) keeps counting on.
    rig.activity.clear();
    addActivity (rig.activity, "undid: set Gain", "ai");
    rig.engine->send (eventOf (Kind::text, "Done that."));
    EXPECT_EQ (linesOf (chat).joinIntoString ("|"),
               "user: go|tool: loaded EQ|tool: set Gain on EQ|tool: undid: set Gain|ai: Done that.");

    // A turn whose only sign of work is an assistant action ends with "Done.".
    rig.engine->send (ChatEvent::finished ({}, {}, {}, {}));
    chat.send ("more");
    addActivity (rig.activity, "pan L25", "ai");
    rig.engine->send (ChatEvent::finished ({}, {}, {}, {}));
    EXPECT_EQ (linesOf (chat).joinIntoString ("|").fromLastOccurrenceOf ("user: more|", false, false),
               "tool: pan L25|ai: Done.");
}

// The page tells the rack's own lines (notices, a turn's end) from the assistant's
// change records by their "notice" mark, which a saved project keeps.
TEST (ChatSession, TheRacksOwnLinesAreNoticesApartFromChangeRecords)
{
    Rig rig;
    auto& chat = *rig.chat;
    chat.notice ("Latency changed - stop and start playback to realign.");
    chat.send ("go");
    addActivity (rig.activity, "set Gain on EQ", "ai");
    chat.pollActivity (true);
    chat.stop();

    const auto marks = [] (const juce::var& messages) {
        juce::StringArray out;
        for (const auto& m : *messages.getArray())
            out.add (m["role"].toString() + (m.hasProperty ("notice") ? juce::String (m["notice"].isBool() && (bool) m["notice"] ? " true" : " other") : juce::String()));
        return out;
    };
    EXPECT_EQ (linesOf (chat), juce::StringArray ({ "tool: Latency changed - stop and start playback to realign.", "user: go",
                                                     "tool: set Gain on EQ", "tool: stopped" }));
    EXPECT_EQ (marks (chat.toVar()["messages"]), juce::StringArray ({ "tool true", "user", "tool", "tool true" }));

    // Saved and restored, the marks stay; a saved line without one (an older project) is a change record.
    Rig again;
    auto saved = chat.saveState();
    EXPECT_EQ (marks (saved["messages"]), juce::StringArray ({ "tool true", "user", "tool", "tool true" }));
    saved["messages"].getArray()->add (jsonObject ({ { "role", "tool" }, { "text", "older line" }, { "ts", 1 } }));
    saved["messages"].getArray()->add (jsonObject ({ { "role", "user" }, { "text", "not a notice" }, { "ts", 1 }, { "notice", true } }));
    again.chat->restoreState (saved);
    EXPECT_EQ (marks (again.chat->toVar()["messages"]),
               juce::StringArray ({ "tool true", "user", "tool", "tool true", "tool", "user" }));
}

TEST (ChatSession, MessageLimits)
{
    Rig rig;
    auto& chat = *rig.chat;
    for (int i = 1; i <= 201; ++i)
        chat.notice ("line " + juce::String (i));
    ASSERT_EQ (chat.messages().size(), 200u);
    EXPECT_EQ (chat.messages().front().text, "line 2");
    EXPECT_EQ (chat.messages().front().id, "m2");
    EXPECT_EQ (chat.messages().back().id, "m201");

    chat.notice (juce::String::repeatedString ("y", 39999) + "z");
    const auto& stored = chat.messages().back().text;
    EXPECT_EQ (stored.length(), 32001);
    EXPECT_EQ (stored, juce::String::repeatedString ("y", 32000) + ellipsis);
    chat.notice (juce::String::repeatedString ("q", 32000));
    EXPECT_EQ (chat.messages().back().text.length(), 32000);
}

TEST (ChatSession, ArchivedConversations)
{
    Rig rig;
    auto& chat = *rig.chat;

    // Only tool lines: nothing archived, the lines go.
    chat.notice ("latency");
    EXPECT_TRUE (chat.newConversation()["ok"]);
    EXPECT_TRUE (chat.conversations().empty());
    EXPECT_TRUE (chat.messages().empty());

    for (int i = 1; i <= 21; ++i)
    {
        chat.send ("request " + juce::String (i));
        rig.engine->send (ChatEvent::finished ("s", changeRecords (1), {}, {}));
        ASSERT_TRUE (chat.newConversation()["ok"]);
    }
    ASSERT_EQ (chat.conversations().size(), 20u);
    EXPECT_EQ (chat.conversations().front().id, "c21");
    EXPECT_EQ (chat.conversations().front().title, "request 21");
    EXPECT_EQ (chat.conversations().back().id, "c2");
    EXPECT_EQ (chat.conversations().front().ts, chat.conversations().front().messages.back().ts);
    EXPECT_EQ (chat.openConversation ("c1")["error"].toString(), "That conversation is no longer kept.");
    EXPECT_EQ (chat.openConversation ("C2")["error"].toString(), "That conversation is no longer kept.");

    const auto view = chat.toVar()["conversations"];
    EXPECT_EQ (juce::JSON::toString (view[0], true).upToFirstOccurrenceOf ("\"ts\"", false, false),
               "{\"id\": \"c21\", \"title\": \"request 21\", ");
    EXPECT_EQ ((int) view[0]["count"], 1);

    // Opening one with a user message current archives the current one: the count stays.
    chat.send ("current");
    rig.engine->send (ChatEvent::finished ("s-open", changeRecords (1), {}, {}));
    EXPECT_TRUE (chat.openConversation ("c5")["ok"]);
    EXPECT_EQ (chat.conversations().size(), 20u);
    EXPECT_EQ (chat.conversations().front().title, "current");
    EXPECT_EQ (chat.messages().front().text, "request 5");
    EXPECT_EQ (chat.serviceSession(), ""); // an opened conversation has no service session

    // Busy refuses both.
    chat.send ("busy now");
    EXPECT_EQ (chat.newConversation()["error"].toString(), "Sonivane is still working.");
    EXPECT_EQ (chat.openConversation ("c6")["error"].toString(), "Sonivane is still working.");
    EXPECT_EQ (chat.conversations().size(), 20u);
}

TEST (ChatSession, Titles)
{
    const auto titleOfText = [] (const juce::String& text) {
        ChatSession::Message tool { "m1", "tool", "a tool line", 0, {}, {}, {} };
        ChatSession::Message user { "m2", "user", text, 0, {}, {}, {} };
        return ChatSession::titleOf ({ tool, user });
    };
    const auto sixty = juce::String::repeatedString ("t", 60);
    EXPECT_EQ (titleOfText (sixty), sixty);
    EXPECT_EQ (titleOfText (sixty + "u"), juce::String::repeatedString ("t", 59) + ellipsis);
    EXPECT_EQ (titleOfText ("  make\tthe\r\nbass warmer "), "make the  bass warmer");
    // Cut at 59, then trimmed before the ellipsis.
    EXPECT_EQ (titleOfText (juce::String::repeatedString ("w", 58) + "  and more"), juce::String::repeatedString ("w", 58) + ellipsis);
    EXPECT_EQ (ChatSession::titleOf ({}), "");
}

TEST (ChatSession, TheChatObject)
{
    Rig rig;
    auto& chat = *rig.chat;
    const auto first = chat.toVar();
    EXPECT_EQ (juce::JSON::toString (first, true).fromFirstOccurrenceOf ("\"rev\"", true, false),
               "\"rev\": " + juce::String (chat.rev())
                   + ", \"messages\": [], \"title\": \"\", \"conversations\": [], \"error\": \"\", \"needs_setup\": false}");
    EXPECT_TRUE (juce::JSON::toString (first, true).startsWith ("{\"available\": true, \"busy\": false, \"rev\""));

    // The same object while nothing changed, and a handed-out object never changes.
    EXPECT_EQ (chat.toVar().getDynamicObject(), first.getDynamicObject());
    const auto before = juce::JSON::toString (first, true);
    chat.send ("hello");
    rig.engine->send (eventOf (Kind::phase, "listening"));
    EXPECT_EQ (juce::JSON::toString (first, true), before);

    const auto busy = chat.toVar();
    EXPECT_NE (busy.getDynamicObject(), first.getDynamicObject());
    EXPECT_EQ ((juce::int64) busy["rev"], chat.rev());
    EXPECT_EQ (juce::JSON::toString (busy, true).upToFirstOccurrenceOf (", \"rev\"", false, false),
               "{\"available\": true, \"busy\": true, \"phase\": \"listening\"");
    const auto message = busy["messages"][0];
    EXPECT_EQ (juce::JSON::toString (message, true),
               "{\"id\": \"m1\", \"role\": \"user\", \"text\": \"hello\", \"ts\": " + juce::String (chat.messages()[0].ts) + "}");
    EXPECT_EQ (busy["title"].toString(), "hello");
}

TEST (ChatSession, TwoSessionsNeverShareARevision)
{
    ChatSession a (std::make_unique<FakeEngine>(), nullptr, nullptr);
    ChatSession b (std::make_unique<FakeEngine>(), nullptr, nullptr);
    std::set<juce::int64> seen { a.rev(), b.rev() };
    for (int i = 0; i < 20; ++i)
    {
        (i % 2 == 0 ? a : b).notice ("n");
        seen.insert (a.rev());
        seen.insert (b.rev());
    }
    EXPECT_EQ (seen.size(), 22u);
    EXPECT_NE (a.toVar()["rev"], b.toVar()["rev"]);
}

TEST (ChatSession, DiagnosticsNameTheFilesAndTheLastDetail)
{
    Rig rig;
    const auto plain = ChatSession::diagnostics ("");
    EXPECT_EQ (juce::JSON::toString (plain, true),
               "{\"log_path\": " + juce::JSON::toString (chatLog::file().getFullPathName()) + ", \"config_path\": "
                   + juce::JSON::toString (ChatConfig::file().getFullPathName()) + ", \"last_error\": \"\"}");

    rig.chat->send ("go");
    rig.engine->send (failureOf (Failure::rateLimited, "hosted rate limited"));
    EXPECT_EQ (rig.chat->diagnostics()["last_error"].toString(), "hosted rate limited");
    rig.chat->send ("go");
    rig.engine->send (eventOf (Kind::text, "fine"));
    rig.engine->send (ChatEvent::finished ({}, {}, {}, {}));
    EXPECT_EQ (rig.chat->diagnostics()["last_error"].toString(), "");
}

// A hosted engine's event still queued when the session goes reaches nothing.
TEST (ChatSession, DestroyedWithAnEventQueued)
{
    ScratchFolder folder;
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
    int changes = 0;
    auto chat = std::make_unique<ChatSession> (std::make_unique<HostedChatEngine> (ChatConfig {}, "id", nullptr, outdatedService(), 1),
                                               nullptr, [&] { ++changes; });
    chat->send ("go");
    chat.reset();
    pumpMessages (50);
    EXPECT_EQ (changes, 1);
}

TEST (HostedChatEngine, KeepsWhatTheRackGivesItAndChecksNewCredentials)
{
    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "https://example.test";
    config.accessToken = "old";
    HostedChatEngine engine (config, "instance-1", nullptr, nullptr, 120000);
    EXPECT_TRUE (engine.hosted());
    EXPECT_EQ (engine.instanceId(), "instance-1");
    EXPECT_EQ (engine.commandTimeMs(), 120000);
    EXPECT_TRUE (engine.hasOwnTransport());
    EXPECT_FALSE (engine.hasAsyncTools());
    engine.setAsyncTools ([] (const juce::String&, const juce::var&, ToolReply, StillWanted) {});
    EXPECT_TRUE (engine.hasAsyncTools());

    auto next = config;
    next.accessToken = "";
    EXPECT_FALSE (engine.updateCredentials (next));
    next.accessToken = "new";
    next.error = "broken";
    EXPECT_FALSE (engine.updateCredentials (next));
    next.error = "";
    next.endpoint = "https://elsewhere.test";
    EXPECT_FALSE (engine.updateCredentials (next));
    EXPECT_EQ (engine.config().accessToken, "old");
    next.endpoint = config.endpoint;
    EXPECT_TRUE (engine.updateCredentials (next));
    EXPECT_EQ (engine.config().accessToken, "new");
}

// The session is message thread only: the engine's events reach it there, and an
// event arriving on another thread stops the program at the call.
TEST (ChatSession, AnEventOffTheMessageThreadStopsAtTheCall)
{
#if DORVEL_THREAD_CHECKS
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    Rig rig;
    EXPECT_DEATH (
        {
            std::thread other ([&rig] { rig.chat->notice ("from elsewhere"); });
            other.join();
        },
        "ChatSession::notice was called off the message thread");
#else
    GTEST_SKIP() << "a build without thread checks";
#endif
}
}
