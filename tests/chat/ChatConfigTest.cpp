/*
 * Checks how chat.json is found, parsed and validated, and how the chat log is written and cleaned
 * up. The tests steer both through environment variables that point into a scratch folder:
 * ChatConfig::load reads the file afresh on each call and reports trouble in its error text, which
 * is empty when the configuration is usable. chatLog::write adds a timed line to a file named
 * after the process and passes the bare message to the process log. The variables have to be set
 * before the calls that depend on them, and they act on the whole process.
 */
#include "chat/ChatConfig.h"
#include "chat/ChatSession.h"
#include "rack/Platform.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    void writeConfig (const juce::File& file, const juce::String& json)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (json);
    }

    // The exact texts load is expected to give; a change of wording there has to be made here too.
    const juce::String httpsText = "hosted endpoint requires HTTPS (explicit loopback HTTP is development-only)";
    const juce::String tokenText = "hosted account session token is missing or invalid";

    // The endpoint is quoted and escaped here, but tokenJson goes in as raw JSON, so a case can
    // hold an escape such as \n or a value of another type. extra has to bring its own leading
    // comma.
    juce::String hosted (const juce::String& endpoint, const juce::String& tokenJson, const juce::String& extra = {})
    {
        return R"({"engine":"hosted","endpoint":)" + juce::JSON::toString (endpoint) + R"(,"access_token":)" + tokenJson
               + extra + "}";
    }
}

TEST (ChatConfig, LoadTable)
{
    ScratchFolder folder;
    const auto file = folder / "chat.json";
    const ScopedEnv config ("DORVEL_CHAT_CONFIG", file.getFullPathName().toStdString());
    const auto path = file.getFullPathName();

    // Nothing has been written yet, so this is the answer for a missing file.
    EXPECT_EQ (ChatConfig::load().error, "no chat configuration at " + path);

    // One token at the longest accepted length and one a single character over it.
    const auto token4096 = "\"" + juce::String::repeatedString ("t", 4096) + "\"";
    const auto token4097 = "\"" + juce::String::repeatedString ("t", 4097) + "\"";
    struct Case
    {
        juce::String json;
        juce::String error;
    };
    const std::vector<Case> cases {
        { "[1,2]", path + " is not readable JSON" },
        { "{ nope", path + " is not readable JSON" },
        { "{}", "unknown engine \"\" in " + path },
        { R"({"engine":"other"})", "unknown engine \"other\" in " + path },
        { hosted ("https://example.test/api//", "\"abc\""), "" },
        { hosted ("HTTPS://example.test", "\"abc\""), httpsText },
        { hosted ("http://127.0.0.1:8080", "\"abc\"", R"(,"allow_local_http":true)"), "" },
        { hosted ("http://127.0.0.1:8080", "\"abc\"", R"(,"allow_local_http":"true")"), httpsText },
        { hosted ("http://127.0.0.1:8080", "\"abc\"", R"(,"allow_local_http":1)"), httpsText },
        { hosted ("http://localhost:8080", "\"abc\"", R"(,"allow_local_http":true)"), httpsText },
        { hosted ("https://example.test?x=1", "\"abc\""), httpsText },
        { hosted ("https://example.test/#top", "\"abc\""), httpsText },
        { hosted ("https://user@example.test", "\"abc\""), httpsText },
        { hosted ("https://example .test", "\"abc\""), httpsText },
        { hosted ("https://:8443", "\"abc\""), httpsText },
        { hosted ("https://", "\"abc\""), httpsText },
        { hosted ("", "\"abc\""), httpsText },
        { hosted ("https://bad endpoint", "\"\""), httpsText }, // the endpoint is reported first
        { hosted ("https://example.test", token4096), "" },
        { hosted ("https://example.test", token4097), tokenText },
        { hosted ("https://example.test", "\"\""), tokenText },
        { hosted ("https://example.test", "\"abc\\n\""), tokenText },
        { hosted ("https://example.test", "\"a\\tb\""), tokenText },
        { hosted ("https://example.test", "\"a b\""), tokenText },
        { R"({"engine":"hosted","endpoint":"https://example.test"})", tokenText },
        { R"({"engine":"claude-code"})", "claude is missing, in " + path },
        { R"({"engine":"claude-code","claude":"bin/claude"})", "claude is not an absolute path (\"bin/claude\"), in " + path },
        { R"({"engine":"claude-code","claude":"/bin/true","node":"/bin/true","mcp_entry":"/no/such/entry.js"})",
          "/no/such/entry.js does not exist" },
        { R"({"engine":"claude-code","claude":"/no/such/claude","node":"/bin/true","mcp_entry":"/bin/true"})",
          "/no/such/claude is not a program this computer can run" },
    };
    for (const auto& c : cases)
    {
        writeConfig (file, c.json);
        // The JSON is cut to 200 characters so that a failure with a 4096-character token stays
        // readable.
        EXPECT_EQ (ChatConfig::load().error, c.error) << c.json.substring (0, 200);
    }

    // Two trailing slashes, and both have to go from the stored endpoint. allow_local_http is left
    // out here and has to come back false.
    writeConfig (file, hosted ("https://example.test/api//", "\"abc\""));
    const auto usable = ChatConfig::load();
    EXPECT_EQ (usable.engine, "hosted");
    EXPECT_EQ (usable.endpoint, "https://example.test/api");
    EXPECT_EQ (usable.accessToken, "abc");
    EXPECT_FALSE (usable.allowLocalHttp);

    // An empty effort counts as not given and falls back to medium.
    writeConfig (file, R"({"engine":"claude-code","claude":"/bin/true","node":"/bin/true","mcp_entry":"/bin/true","effort":""})");
    const auto claude = ChatConfig::load();
    EXPECT_EQ (claude.error, "");
    EXPECT_EQ (claude.effort, "medium");

    // Takes over from the absolute path set at the top; a relative path is refused before any file
    // is looked for, although chat.json would be a plausible name.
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
    // Ends just after the key "deep", so each case supplies the last value. The other keys are
    // valid, which leaves that ending as the only reason for a refusal.
    const std::string usable = R"({"engine":"hosted","endpoint":"https://example.test","access_token":"abc","deep":)";

    struct Case
    {
        const char* what;
        std::string bytes;
    };
    // The outer object is the first level, so 64 brackets make 65. The 63 brackets at the end of
    // this test make 64, which still loads: the limit lies exactly between them.
    const std::vector<Case> cases {
        { "nested 65 deep", usable + std::string (64, '[') + std::string (64, ']') + "}" },
        { "ends in a minus sign", usable + "-" },
        { "ends in a cut UTF-8 sequence", usable + "\"\xE2\x82" },
        { "invalid UTF-8 outside a string", usable + "\xFF\xFE}" },
    };
    for (const auto& c : cases)
    {
        // Written as raw bytes, because some cases are not valid UTF-8 and would not survive as
        // text.
        file.replaceWithData (c.bytes.data(), c.bytes.size());
        EXPECT_EQ (ChatConfig::load().error, file.getFullPathName() + " is not readable JSON") << c.what;
    }

    // Larger than 1 MiB: refused before it is read.
    const auto large = usable + "\"" + std::string (1 << 20, 'x') + "\"}";
    // The x's alone fill 1 MiB, so the text around them takes the file over the limit.
    file.replaceWithData (large.data(), large.size());
    EXPECT_EQ (ChatConfig::load().error,
               "chat configuration not read: " + file.getFullPathName() + " is larger than 1048576 bytes");

    // A FIFO is refused at once, never waited on; in the data folder a link is not followed.
    file.deleteFile();
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ (ChatConfig::load().error, "chat configuration not read: " + file.getFullPathName() + " is not a regular file");
    {
        // An empty variable counts as unset, and load turns to chat.json in the data folder. That
        // is the same path as before, now reached by the other route.
        const ScopedEnv unset ("DORVEL_CHAT_CONFIG", "");
        const ScopedEnv data ("DORVEL_DATA_DIR", folder.file().getFullPathName().toStdString());
        // The link's target is a usable configuration, so only the link itself can cause the
        // refusal.
        const auto fineText = usable + "1}";
        ASSERT_TRUE ((folder / "elsewhere.json").replaceWithText (fineText));
        file.deleteFile();
        ASSERT_TRUE ((folder / "elsewhere.json").createSymbolicLink (file, true));
        EXPECT_EQ (ChatConfig::load().error,
                   "chat configuration not read: " + file.getFullPathName() + " is a symbolic link, which is not read");
    }

    const auto fine = usable + std::string (63, '[') + std::string (63, ']') + "}";
    file.replaceWithData (fine.data(), fine.size());
    EXPECT_EQ (ChatConfig::load().error, "");
}

// Whatever the configuration says about a refused token, the token itself is
// written nowhere: not in the error, the chat log, the process log or the diagnostics.
TEST (ChatConfig, TheAccessTokenIsNeverWrittenOut)
{
    ScratchFolder folder;
    const auto file = folder / "chat.json";
    const ScopedEnv config ("DORVEL_CHAT_CONFIG", file.getFullPathName().toStdString());
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", (folder / "logs").getFullPathName().toStdString());
    CapturingLogger logger;
    const juce::String secret = "s3cret-T0KEN";

    // The first token is refused for its space. The second is well formed, but its plain HTTP
    // endpoint is refused, so both the token error and the endpoint error are searched for the
    // secret.
    for (const auto& json : { hosted ("https://example.test", "\"" + secret + " x\""),
                              hosted ("http://example.test", "\"" + secret + "\"") })
    {
        writeConfig (file, json);
        const auto loaded = ChatConfig::load();
        // Without an error text the searches below would pass without showing anything.
        ASSERT_TRUE (loaded.error.isNotEmpty());
        chatLog::write ("this rack has no chat: " + loaded.error);
        EXPECT_FALSE (loaded.error.contains (secret));
    }
    EXPECT_FALSE (chatLog::file().loadFileAsString().contains (secret));
    EXPECT_FALSE (logger.messages().joinIntoString ("\n").contains (secret));
    // Asked for while chat.json still holds the second configuration, secret included.
    EXPECT_FALSE (juce::JSON::toString (ChatSession::diagnostics ("x")).contains (secret));
}

TEST (ChatLog, AppendsTimedLinesOwnerOnlyAndAlwaysReachesTheProcessLog)
{
    ScratchFolder folder;
    CapturingLogger logger;
    {
        const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
        chatLog::write ("first");
        const auto file = chatLog::file();
        EXPECT_EQ (file.getParentDirectory(), folder.file());
        EXPECT_EQ (file.getFileName(), "chat-" + juce::String (platform::processId()) + ".log");
        // Owner only from the first write on, since the file is created by it.
        EXPECT_EQ (permissionsOf (file), 0600);

        // A second write leaves the permissions as they are.
        setPermissions (file, 0640);
        chatLog::write ("second");
        EXPECT_EQ (permissionsOf (file), 0640);

        juce::StringArray written;
        written.addTokens (file.loadFileAsString(), "\n", {});
        // Each line ends in a newline, so two lines split into three tokens, the last one empty.
        ASSERT_EQ (written.size(), 3) << file.loadFileAsString();
        EXPECT_EQ (written[2], "");
        EXPECT_TRUE (written[0].endsWith ("\tfirst"));
        EXPECT_TRUE (written[1].endsWith ("\tsecond"));
        // 2026-12-16T14:22:41.123+01:00 or ...Z
        const auto time = written[0].upToFirstOccurrenceOf ("\t", false, false);
        // The date takes ten characters, which puts T at index 10; the eight of hh:mm:ss after it
        // put the dot at 19.
        EXPECT_EQ (time[10], 'T') << time;
        EXPECT_EQ (time[19], '.') << time;
        // An offset written +01:00 leaves two characters after its last colon. Written +0100 it
        // would leave the seconds as well and fail.
        EXPECT_TRUE (time.endsWithChar ('Z') || time.fromLastOccurrenceOf (":", false, false).length() == 2) << time;
    }
    {
        // A relative folder gives no log file, and nothing may be created under the working
        // directory. The message still has to reach the process log, as the check after this block
        // shows.
        const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", "relative/folder");
        EXPECT_EQ (chatLog::file(), juce::File());
        chatLog::write ("nowhere");
        EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("relative").exists());
    }
    EXPECT_EQ (logger.messages(), juce::StringArray ({ "first", "second", "nowhere" }));
}

TEST (ChatLog, CleanUpRemovesOnlyOtherProcessesStaleLogs)
{
    ScratchFolder folder;
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
    // Read once, so that the ages of all the files are counted from the same moment.
    const auto now = juce::Time::getCurrentTime();
    const auto hoursAgo = [&] (int hours) { return now - juce::RelativeTime::hours (hours); };

    struct Case
    {
        const char* name;
        int ageHours;
        bool kept;
    };
    const std::vector<Case> cases {
        { "chat-101.log", 25, false },       // another process's, stale
        { "chat-102.log", 23, true },        // not yet a day old
        { "chat-notes.log", 48, true },      // not a name this system writes
        { "chat-12x.log", 48, true },
        { "chat-.log", 48, true },
        { "chat-103.log.bak", 48, true },
        { "other.log", 48, true },
    };
    for (const auto& c : cases)
    {
        const auto f = folder / c.name;
        f.replaceWithText ("x");
        // Set after the text is written, because writing would renew the time and make every file
        // look fresh.
        f.setLastModificationTime (hoursAgo (c.ageHours));
    }
    // This process's own file is never removed, however old.
    const auto own = chatLog::file();
    // At 72 hours this file is well past the age at which chat-101.log is removed, so only its
    // being the process's own can save it.
    own.replaceWithText ("old line\n");
    own.setLastModificationTime (hoursAgo (72));

    // The test makes no separate call for the clean-up: it has to be done by the time this write
    // returns.
    chatLog::write ("now");
    for (const auto& c : cases)
        EXPECT_EQ ((folder / c.name).exists(), c.kept) << c.name;
    // The old text has to survive, so the write appends and does not start the file anew.
    EXPECT_TRUE (own.loadFileAsString().startsWith ("old line"));

    EXPECT_TRUE (chatLog::isChatLogName ("chat-1.log"));
    EXPECT_FALSE (chatLog::isChatLogName ("chat-1a.log"));
}

TEST (ChatLog, MakesAMissingFolder)
{
    ScratchFolder folder;
    // Neither new nor logs exists, so more than one level has to be made.
    const auto nested = folder / "new/logs";
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", nested.getFullPathName().toStdString());
    chatLog::write ("line");
    // The folder needs the execute bit to be entered, hence 0700 where the file has 0600.
    EXPECT_EQ (permissionsOf (nested), 0700);
    EXPECT_EQ (permissionsOf (chatLog::file()), 0600);
}

// Every rack of a host process writes to one file from any thread: each line whole.
TEST (ChatLogThreaded, LinesFromSeveralThreadsStayWhole)
{
    ScratchFolder folder;
    const ScopedEnv dir ("DORVEL_CHAT_LOG_DIR", folder.file().getFullPathName().toStdString());
    const CapturingLogger quiet; // the process log gets every line too
    constexpr int threads = 4, perThread = 50;
    // Long lines make it likelier that a write done in pieces would be split by another thread and
    // show up below.
    const auto payload = juce::String::repeatedString ("x", 3000);
    {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back ([t, &payload] {
                for (int i = 0; i < perThread; ++i)
                    chatLog::write ("w" + juce::String (t) + ":" + payload + ":" + juce::String (i));
            });
        // Joined before the file is read, so that all 200 lines are in it and payload outlives the
        // threads that refer to it.
        for (auto& w : writers)
            w.join();
    }
    juce::StringArray lines;
    lines.addTokens (chatLog::file().loadFileAsString(), "\n", {});
    // Drops the empty token after the last newline, which would spoil the count.
    lines.removeEmptyStrings (false);
    ASSERT_EQ (lines.size(), threads * perThread);
    for (const auto& line : lines)
    {
        // Skips the time, which differs from line to line; the order of the threads is not checked
        // either, only that each message is in one piece.
        const auto text = line.fromFirstOccurrenceOf ("\t", false, false);
        ASSERT_TRUE (text.startsWithChar ('w') && text.contains (":" + payload + ":")) << line.substring (0, 80);
    }
}
}
