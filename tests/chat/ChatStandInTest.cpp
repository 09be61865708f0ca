/*
 * Tests the chat feature through its public calls: loading the configuration file, writing the
 * log, keeping and restoring a transcript, running turns, and the hosted engine and client status
 * objects. Environment variables steer where configuration and logs live, so tests that touch
 * either point them into a scratch folder before the first call. Session tests either pass no
 * engine, pass a hosted engine with an empty configuration, or pass a held engine whose turn the
 * test finishes by hand. Results are mostly read back from the saved state, flattened to one
 * string per message.
 */
#include "chat/ChatConfig.h"
#include "chat/ChatSession.h"
#include "chat/ClientStatus.h"
#include "chat/HostedChatEngine.h"
#include "dispatch/ActivityLog.h"
#include "rack/DataDirectory.h"
#include "rack/Platform.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // An engine whose turns run until the test ends them.
    class HeldEngine : public ChatEngine
    {
    public:
        // Records the text and keeps the completion callback instead of running anything, so the
        // session stays busy until a test calls finish. The returned string is the engine's
        // refusal; no test here sets it, and turns that reach this engine are accepted.
        juce::String startTurn (const juce::String& text, TurnEnded ended) override
        {
            texts.add (text);
            finish = std::move (ended);
            return refusal;
        }
        // Drops the callback along with counting the call, so a test must not call finish again
        // until another startTurn has stored a new one.
        void cancel() override
        {
            ++*cancels;
            finish = nullptr;
        }
        juce::String kind() const override { return "held"; }

        juce::StringArray texts;
        TurnEnded finish;
        juce::String refusal;
        // Shared so that a test can copy the pointer, destroy the session and the engine it owns,
        // and still read the count.
        std::shared_ptr<int> cancels = std::make_shared<int> (0); // outlives the engine
    };

    // Flattens a saved state for comparison. An error takes the place of the text and is marked
    // with "!", so a message with role "ai" and error "x" becomes "ai: !x". The state must hold a
    // messages array, because the result of getArray is dereferenced unchecked.
    juce::StringArray lines (const juce::var& state)
    {
        juce::StringArray out;
        for (const auto& m : *state["messages"].getArray())
            out.add (m["role"].toString() + ": " + (m.hasProperty ("error") ? "!" + m["error"].toString() : m["text"].toString()));
        return out;
    }

    void writeConfig (const juce::File& file, const juce::String& json)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (json);
    }
}

TEST (ChatConfig, LoadTable)
{
    ScratchFolder folder;
    const auto file = folder / "chat.json";
    const ScopedEnv config ("DORVEL_CHAT_CONFIG", file.getFullPathName().toStdString());
    const auto path = file.getFullPathName();

    // Has to run before the loop below writes the file, since this is the case where nothing
    // exists at the path.
    EXPECT_EQ (ChatConfig::load().error, "no chat configuration at " + path);

    struct Case
    {
        const char* json;
        juce::String error;
    };
    // An empty error means the file must load. The refused rows pin strict readings: an upper-case
    // HTTPS scheme is not accepted, allow_local_http must be a JSON boolean rather than the string
    // "true", and a token may not contain a space.
    const std::vector<Case> cases {
        { "[1,2]", path + " is not readable JSON" },
        { "{ nope", path + " is not readable JSON" },
        { "{}", "unknown engine \"\" in " + path },
        { R"({"engine":"other"})", "unknown engine \"other\" in " + path },
        { R"({"engine":"hosted","endpoint":"https://example.test/api//","access_token":"abc"})", "" },
        { R"({"engine":"hosted","endpoint":"HTTPS://example.test","access_token":"abc"})",
          "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)" },
        { R"({"engine":"hosted","endpoint":"http://127.0.0.1:8080","access_token":"abc","allow_local_http":true})", "" },
        { R"({"engine":"hosted","endpoint":"http://127.0.0.1:8080","access_token":"abc","allow_local_http":"true"})",
          "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)" },
        { R"({"engine":"hosted","endpoint":"https://example.test","access_token":"a b"})",
          "hosted account session token is missing or invalid" },
        { R"({"engine":"claude-code"})", "claude is missing, in " + path },
    };
    for (const auto& c : cases)
    {
        // The rows share one path, so load has to read the file anew on every call for the results
        // to differ.
        writeConfig (file, c.json);
        EXPECT_EQ (ChatConfig::load().error, c.error) << c.json;
    }

    // The last row left a different engine in the file, so a usable hosted configuration is
    // written again. Both trailing slashes are expected to go: ".../api//" loads as ".../api".
    writeConfig (file, R"({"engine":"hosted","endpoint":"https://example.test/api//","access_token":"abc"})");
    const auto hosted = ChatConfig::load();
    EXPECT_EQ (hosted.engine, "hosted");
    EXPECT_EQ (hosted.endpoint, "https://example.test/api");
    EXPECT_EQ (hosted.accessToken, "abc");

    // Replaces the value of the same variable. The complaint is about the form of the path, not
    // about a file that can't be found.
    const ScopedEnv relative ("DORVEL_CHAT_CONFIG", "chat.json");
    EXPECT_EQ (ChatConfig::load().error, "DORVEL_CHAT_CONFIG is not an absolute path");
}

// The user writes chat.json by hand: text the framework's parser would fault on
// (runs past the end, recursion without limit) is refused as unreadable.
TEST (ChatConfig, HostileFilesAreNotReadableJson)
{
    ScratchFolder folder;
    const auto file = folder / "chat.json";
    const ScopedEnv config ("DORVEL_CHAT_CONFIG", file.getFullPathName().toStdString());
    // Stops right after the "deep" key, so a case supplies the value and the rest of the file. The
    // settings before it are valid, which leaves the tail as the sole reason for a refusal.
    const std::string usable = R"({"engine":"hosted","endpoint":"https://example.test","access_token":"abc","deep":)";

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // Depth counts the outer object: 1 + 64 arrays is 65 and refused, while the 1 + 63 = 64 tried
    // at the end loads. The minus sign and the cut sequence are the last bytes of their files,
    // with no closing brace, so a parser that looks ahead would run off the end. In the last case
    // the x characters alone fill 1 MiB and the surrounding text takes it over.
    const std::vector<Case> cases {
        { "nested 65 deep", usable + std::string (64, '[') + std::string (64, ']') + "}" },
        { "ends in a minus sign", usable + "-" },
        { "ends in a cut UTF-8 sequence", usable + "\"\xE2\x82" },
        { "invalid UTF-8 outside a string", usable + "\xFF\xFE}" },
        { "larger than 1 MiB", usable + "\"" + std::string (1 << 20, 'x') + "\"}" },
    };
    for (const auto& c : cases)
    {
        // Written as raw bytes because some cases are not valid UTF-8 and must reach the disk
        // unchanged.
        file.replaceWithData (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (ChatConfig::load().error, file.getFullPathName() + " is not readable JSON") << c.what;
    }

    // One level less, and the same file is a usable configuration.
    const auto fine = usable + std::string (63, '[') + std::string (63, ']') + "}";
    file.replaceWithData (fine.data(), fine.size());
    EXPECT_EQ (ChatConfig::load().error, "");
}

TEST (ChatLog, AppendsTimedLinesOwnerOnlyAndAlwaysReachesTheProcessLog)
{
    ScratchFolder folder;
    // Lives outside both inner scopes, so it collects messages from the run with a log file and
    // from the one without.
    CapturingLogger logger;
    {
        const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
        chatLog::write ("first");
        chatLog::write ("second");
        const auto file = chatLog::file();
        EXPECT_EQ (file.getParentDirectory(), folder.file());
        EXPECT_EQ (file.getFileName(), "chat-" + juce::String (platform::processId()) + ".log");
        juce::StringArray written;
        written.addLines (file.loadFileAsString());
        written.removeEmptyStrings();
        ASSERT_EQ (written.size(), 2);
        EXPECT_TRUE (written[0].endsWith ("\tfirst"));
        // Looks just for the T between date and time, which keeps the check independent of the
        // clock.
        EXPECT_TRUE (written[0].upToFirstOccurrenceOf ("\t", false, false).containsChar ('T'));
        EXPECT_EQ (permissionsOf (file), 0600);
    }
    {
        // A relative folder gives no log file at all, yet the line written next must still reach
        // the process log.
        const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", "relative/folder");
        EXPECT_EQ (chatLog::file(), juce::File());
        chatLog::write ("nowhere");
    }
    EXPECT_EQ (logger.messages(), juce::StringArray ({ "first", "second", "nowhere" }));
}

TEST (ChatLog, MakesAMissingFolderAndTheLogOwnerOnly)
{
    ScratchFolder folder;
    // Neither "new" nor "logs" exists yet, so the write has to create both levels.
    const auto nested = folder / "new/logs";
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", nested.getFullPathName().toStdString());
    chatLog::write ("line");
    EXPECT_EQ (permissionsOf (nested), 0700);
    EXPECT_EQ (permissionsOf (chatLog::file()), 0600);
}

TEST (ChatSession, SavedStateRoundTripsWhatItDoesNotKnow)
{
    int changes = 0;
    // With no engine the session can still hold, save and restore a transcript; the counter shows
    // when it reports a change.
    ChatSession chat (nullptr, nullptr, [&] { ++changes; });
    // Compared as text, so the order of the keys matters as well as their values.
    EXPECT_EQ (juce::JSON::toString (chat.saveState(), true),
               juce::String (R"({"version": 1, "messages": [], "interrupted": false, "truncated": false, "conversations": []})"));

    // "at" inside the message and "future" at the top level are the fields the session has no use
    // for; both must come back out unchanged.
    juce::var saved;
    juce::JSON::parse (R"({"version":1,"messages":[{"role":"user","text":"hi","at":5}],"interrupted":true,)"
                       R"("truncated":false,"conversations":[{"id":"c1"}],"future":{"x":1}})",
                       saved);
    // Restoring must not report a change, unlike the notice further down, which raises the count
    // to 1.
    chat.restoreState (saved);
    EXPECT_EQ (changes, 0);
    EXPECT_EQ (juce::JSON::toString (chat.saveState(), true), juce::JSON::toString (saved, true));

    chat.notice ("Latency changed - stop and start playback to realign.");
    EXPECT_EQ (changes, 1);
    EXPECT_EQ (lines (chat.saveState()),
               juce::StringArray ({ "user: hi", "tool: Latency changed - stop and start playback to realign." }));
    EXPECT_EQ (saved["messages"].size(), 1); // the saved object was copied, not kept

    // An empty value clears the transcript instead of leaving the earlier messages in place.
    chat.restoreState ({});
    EXPECT_EQ (chat.saveState()["messages"].size(), 0);
    EXPECT_FALSE (chat.toVar()["available"]);
    EXPECT_FALSE (chat.send ("hello")["ok"]);
}

TEST (ChatSession, TurnsStopForTheUserAndForAChangedRack)
{
    auto owned = std::make_unique<HeldEngine>();
    // Ownership moves to the session on construction, so this pointer is valid only until
    // chat.reset() at the end.
    auto* engine = owned.get();
    ActivityLog activity;
    int changes = 0;
    auto chat = std::make_unique<ChatSession> (std::move (owned), &activity, [&] { ++changes; });

    chat->stopBecauseTheChainChanged(); // no turn: nothing
    EXPECT_EQ (changes, 0);

    // Logged before the turn starts, so it must not show up in the transcript checked below.
    activity.add ("load_plugin", "before the turn", -1, 0, ActivitySource::current(), 0);
    EXPECT_TRUE (chat->send ("make it brighter")["ok"]);
    EXPECT_TRUE (chat->busy());
    EXPECT_EQ (engine->texts, juce::StringArray ({ "make it brighter" }));

    {
        // Marks entries in this scope as made by the page. "by the page" is missing from the
        // expected lines, whereas "presence up", logged after the scope closes, appears as a tool
        // message.
        const ActivitySource ui ("ui");
        activity.add ("bypass", "by the page", -1, 0, ActivitySource::current(), 0);
    }
    activity.add ("set_param", "presence up", -1, 0, ActivitySource::current(), 0);
    // Cleared so that the count covers the polls alone: the first finds one entry to show, the
    // second finds none and reports nothing.
    changes = 0;
    chat->pollActivity (true);
    EXPECT_EQ (changes, 1);
    chat->pollActivity (true); // nothing new
    EXPECT_EQ (changes, 1);
    EXPECT_FALSE (chat->send ("again")["ok"]);

    chat->stopBecauseTheChainChanged();
    EXPECT_FALSE (chat->busy());
    EXPECT_EQ (lines (chat->saveState()),
               juce::StringArray ({ "user: make it brighter", "tool: presence up", "tool: stopped: the rack changed" }));

    EXPECT_TRUE (chat->send ("and warmer")["ok"]);
    engine->finish (juce::JSON::parse (R"({"text":"done"})"));
    EXPECT_FALSE (chat->busy());
    // Index 4 follows the three lines checked above and the new user message at index 3.
    EXPECT_EQ (lines (chat->saveState())[4], "ai: done");

    EXPECT_TRUE (chat->send ("once more")["ok"]);
    EXPECT_TRUE (chat->stop()["ok"]);
    EXPECT_EQ (lines (chat->saveState()).strings.getLast(), "tool: stopped");

    EXPECT_TRUE (chat->send ("last")["ok"]);
    // Copied before the reset, because the engine and its own member are gone by the time the
    // count is read.
    const auto cancels = engine->cancels;
    const int cancelsBefore = *cancels;
    chat.reset(); // destroying stops the turn
    EXPECT_EQ (*cancels, cancelsBefore + 1);
}

TEST (ChatSession, AFailedTurnIsShownAndLogged)
{
    ScratchFolder folder;
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
    // The default configuration makes the hosted engine refuse the turn from within send, so no
    // network is needed to see a failure.
    ChatSession chat (std::make_unique<HostedChatEngine> (ChatConfig {}, "id", nullptr, nullptr, 120000), nullptr, nullptr);
    // True even though the turn below is refused: having an engine is enough to count as
    // available.
    EXPECT_TRUE (chat.toVar()["available"]);
    const auto answer = chat.send ("hi");
    EXPECT_FALSE (answer["ok"]);
    EXPECT_EQ (answer["error"].toString(), HostedChatEngine::notAvailable);
    EXPECT_FALSE (chat.busy());
    // The user's message stays in the transcript, followed by the refusal as an error message.
    EXPECT_EQ (lines (chat.saveState()), juce::StringArray ("user: hi", "ai: !" + juce::String (HostedChatEngine::notAvailable)));
    EXPECT_TRUE (chatLog::file().loadFileAsString().contains (HostedChatEngine::notAvailable));
    EXPECT_EQ (chat.diagnostics()["result"]["engine"].toString(), "hosted");
}

TEST (HostedChatEngine, KeepsWhatTheRackGivesIt)
{
    ChatConfig config;
    config.engine = "hosted";
    HostedChatEngine engine (config, "instance-1", nullptr, nullptr, 120000);
    EXPECT_EQ (engine.instanceId(), "instance-1");
    EXPECT_EQ (engine.commandTimeMs(), 120000);
    EXPECT_FALSE (engine.hasSyncTools());
    EXPECT_TRUE (engine.hasOwnTransport());
    EXPECT_FALSE (engine.hasAsyncTools());
    // An empty handler will do, since the check is whether one is set and it is never called here.
    engine.setAsyncTools ([] (const juce::String&, const juce::var&, ToolReply, StillWanted) {});
    EXPECT_TRUE (engine.hasAsyncTools());
}

TEST (ClientStatus, DismissalFileAndChecks)
{
    ScratchFolder folder;
    const auto config = folder / "chat.json";
    const ScopedEnv env ("DORVEL_CHAT_CONFIG", config.getFullPathName().toStdString());

    // The stored identifier ends in a Windows line break, which must be stripped when the file is
    // read.
    ClientStatus status;
    (folder / "notice-dismissed.txt").replaceWithText ("notice-7\r\n");
    status.setNoticeDismissalFile (folder / "notice-dismissed.txt");
    EXPECT_EQ (status.dismissedNotice(), "notice-7");

    // Must precede writeConfig. This refused check is not counted, which is why checksStarted is 1
    // after two calls.
    EXPECT_FALSE (status.checkClientStatus()); // no configuration
    writeConfig (config, R"({"engine":"hosted","endpoint":"https://example.test","access_token":"abc"})");
    EXPECT_TRUE (status.checkClientStatus());
    EXPECT_EQ (status.checksStarted(), 1);
    EXPECT_EQ (juce::JSON::toString (status.toVar(), true), juce::String ("{}"));
}
}
