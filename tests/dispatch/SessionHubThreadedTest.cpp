// The hub over real loopback sockets: its life cycle, the discovery file and
// every rule of the wire protocol.
#include "dispatch/SessionHub.h"
#include "rack/DataDirectory.h"
#include "rack/Platform.h"
#include "tests/dispatch/HubTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <deque>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A handler that answers {"ok": true, "result": {"tool", "args", "rack"}}.
    AsyncTools echoHandler (const juce::String& rack)
    {
        return [rack] (const juce::String& tool, const juce::var& args, ToolReply reply, StillWanted) {
            reply (toolResult (jsonObject ({ { "tool", tool }, { "args", args }, { "rack", rack } })));
        };
    }

    bool isLowerHex (const juce::String& text, int length)
    {
        return text.length() == length && text.containsOnly ("0123456789abcdef");
    }

    // A client that showed the token once (its connection then stays open).
    struct Session
    {
        Session (PrivateHubRig& rig) : client (rig.advertisement().port), token (rig.advertisement().token)
        {
            EXPECT_TRUE (client.call (token, "hub.instances")["ok"]);
        }
        juce::var call (const juce::String& tool, const juce::var& extra = {}, int timeoutMs = hubPatienceMs)
        {
            return client.call (token, tool, extra, timeoutMs);
        }
        HubClient client;
        juce::String token;
    };
}

//==============================================================================
TEST (SessionHubThreaded, FolderModeLifeCycleAdvertisesPrivatelyAndCleansUp)
{
    PrivateHubRig rig;
    auto& hub = *rig.hub;
    const auto folder = rig.scratch / "hubs";
    folder.createDirectory();
    // Left by others: a dead process, a name that is no process id, our own id.
    const auto dead = folder.getChildFile ("hub-" + juce::String (INT_MAX - 3) + ".json");
    const auto letters = folder.getChildFile ("hub-abc.json");
    dead.replaceWithText ("{}");
    letters.replaceWithText ("{}");
    ASSERT_FALSE (platform::processExists (INT_MAX - 3));
    EXPECT_EQ (hub.port(), 0);
    EXPECT_FALSE (hub.isListening());

    const auto a = hub.registerAsyncInstance ("Rack", echoHandler ("a"));
    EXPECT_TRUE (isLowerHex (a, 32));
    ASSERT_TRUE (hub.isListening());
    const auto file = rig.discoveryFile();
    ASSERT_TRUE (file.existsAsFile());
    EXPECT_FALSE (dead.exists());
    EXPECT_TRUE (letters.exists());
    EXPECT_EQ (permissionsOf (file), 0600);

    const auto ad = rig.advertisement();
    EXPECT_EQ (keysOf (ad.json), juce::StringArray ({ "version", "port", "token", "pid", "process", "started_at" }));
    EXPECT_EQ (ad.text.find ('\n'), std::string::npos);
    EXPECT_EQ ((int) ad.json["version"], 1);
    EXPECT_EQ (ad.port, hub.port());
    EXPECT_GE (ad.port, testFirstPort);
    EXPECT_LE (ad.port, testLastPort);
    EXPECT_TRUE (isLowerHex (ad.token, 64));
    EXPECT_EQ ((int) ad.json["pid"], platform::processId());
    EXPECT_EQ (ad.json["process"].toString(),
               juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName());
    EXPECT_TRUE (ad.json["started_at"].toString().contains ("T"));

    // A second rack joins the running server.
    const auto b = hub.registerAsyncInstance ("Drums", echoHandler ("b"));
    EXPECT_EQ (rig.advertisement().token, ad.token);

    // This process's own file stays when the next hub of the process looks for stale ones.
    hub.unregisterInstance (a);
    EXPECT_TRUE (hub.isListening());
    hub.unregisterInstance (b);
    EXPECT_FALSE (hub.isListening());
    EXPECT_EQ (hub.port(), 0);
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (letters.exists());

    // A new start has a new token.
    const auto c = hub.registerAsyncInstance ("Rack", echoHandler ("c"));
    EXPECT_NE (rig.advertisement().token, ad.token);
    HubClient old (rig.advertisement().port);
    EXPECT_EQ (old.call (ad.token, "hub.instances")["error"].toString(), "bad token");
    hub.unregisterInstance (c);
}

TEST (SessionHubThreaded, ExplicitFileModeAndFolderPermissions)
{
    ScratchFolder scratch;
    {
        // An explicit file: only port, token and pid; no "hubs" folder, and a file
        // that another process has rewritten stays at the stop.
        const auto file = scratch / "deep/er/hub.json";
        const ScopedEnv explicitFile ("DORVEL_HUB_FILE", file.getFullPathName().toStdString());
        SessionHub hub (testPortOptions());
        const auto id = hub.registerAsyncInstance ("Rack", echoHandler ("a"));
        const auto ad = readAdvertisement (file);
        EXPECT_EQ (keysOf (ad.json), juce::StringArray ({ "port", "token", "pid" }));
        EXPECT_EQ (ad.port, hub.port());
        EXPECT_EQ (permissionsOf (file), 0600);
        EXPECT_FALSE (sonivaneDataDirectory().getChildFile ("hubs").exists());

        hub.unregisterInstance (id);
        EXPECT_FALSE (file.exists()); // still ours: removed

        const auto again = hub.registerAsyncInstance ("Rack", echoHandler ("a"));
        file.replaceWithText (R"({"port": 1, "token": ")" + readAdvertisement (file).token + "\", \"pid\": 1}");
        hub.unregisterInstance (again);
        EXPECT_TRUE (file.existsAsFile()); // another hub's now
    }
    // A folder the user named keeps its permissions; the default folder and one the
    // hub makes are the owner's only.
    const auto shared = scratch / "shared";
    shared.createDirectory();
    setPermissions (shared, 0755);
    const auto defaultFolder = sonivaneDataDirectory().getChildFile ("hubs");
    defaultFolder.createDirectory();
    setPermissions (defaultFolder, 0755);
    const std::pair<std::optional<std::string>, int> folders[] {
        { shared.getFullPathName().toStdString(), 0755 },
        { (scratch / "made/by/hub").getFullPathName().toStdString(), 0700 },
        { std::nullopt, 0700 },
    };
    for (const auto& [named, mode] : folders)
    {
        const ScopedEnv dir ("DORVEL_HUB_DIR", named);
        const ScopedEnv noFile ("DORVEL_HUB_FILE", std::nullopt);
        SessionHub hub (testPortOptions());
        const auto id = hub.registerAsyncInstance ("Rack", echoHandler ("a"));
        const auto file = SessionHub::hubFile (SessionHub::discovery());
        EXPECT_EQ (permissionsOf (file.getParentDirectory()), mode) << file.getFullPathName();
        EXPECT_EQ (permissionsOf (file), 0600);
        hub.unregisterInstance (id);
    }
    defaultFolder.deleteRecursively();
}

TEST (SessionHubThreaded, StartFailuresAreLoggedOrRetriedAndPortsFallBack)
{
    CapturingLogger logger;
    {
        const ScopedEnv relative ("DORVEL_HUB_DIR", "relative/hubs");
        const ScopedEnv noFile ("DORVEL_HUB_FILE", std::nullopt);
        SessionHub hub (testPortOptions());
        const auto id = hub.registerAsyncInstance ("Rack", nullptr);
        EXPECT_FALSE (hub.isListening());
        EXPECT_EQ (logger.countContaining ("[SessionHub] not started: DORVEL_HUB_DIR must be an absolute path"), 1);
        hub.unregisterInstance (id);
    }

    // Ports taken by other programs are passed over.
    std::vector<std::unique_ptr<LoopbackSocket>> taken;
    int first = testFirstPort;
    for (; first < testLastPort - 10 && taken.size() < 2; ++first)
    {
        taken.clear();
        if (auto a = LoopbackSocket::listen (first))
            if (auto b = LoopbackSocket::listen (first + 1))
            {
                taken.push_back (std::move (a));
                taken.push_back (std::move (b));
                break;
            }
    }
    ASSERT_EQ (taken.size(), 2u);
    {
        PrivateHubRig rig (hubOptions ([&] (auto& o) {
            o.firstPort = first;
            o.lastPort = first + 1;
        }), false);
        const auto id = rig.hub->registerAsyncInstance ("Rack", nullptr);
        EXPECT_FALSE (rig.hub->isListening()); // no free port: nothing logged, tried again later
        rig.hub->unregisterInstance (id);
    }
    {
        PrivateHubRig rig (hubOptions ([&] (auto& o) {
            o.firstPort = first;
            o.lastPort = first + 20;
        }), false);
        const auto id = rig.hub->registerAsyncInstance ("Rack", nullptr);
        ASSERT_TRUE (rig.hub->isListening());
        EXPECT_GE (rig.hub->port(), first + 2);
        EXPECT_EQ (rig.advertisement().port, rig.hub->port());
        rig.hub->unregisterInstance (id);
    }

    // A generator that fails: no server, one log line; the next registration tries again.
    bool fail = true;
    PrivateHubRig rig (hubOptions ([&] (auto& o) {
        o.random = [&] (void* buffer, std::size_t size) { return ! fail && platform::secureRandom (buffer, size); };
    }));
    const auto a = rig.hub->registerAsyncInstance ("Rack", nullptr);
    EXPECT_FALSE (rig.hub->isListening());
    EXPECT_FALSE (rig.discoveryFile().exists());
    EXPECT_EQ (logger.countContaining ("[SessionHub] not started: the system random generator failed"), 1);
    fail = false;
    const auto b = rig.hub->registerAsyncInstance ("Rack", nullptr);
    EXPECT_TRUE (rig.hub->isListening());
    EXPECT_EQ (logger.countContaining ("[SessionHub]"), 2);
    rig.hub->unregisterInstance (a);
    rig.hub->unregisterInstance (b);
}

TEST (SessionHubThreaded, APostedStopKeepsAServerThatARackJoinedMeanwhile)
{
    std::deque<std::function<void()>> posted;
    std::mutex postedLock;
    PrivateHubRig rig (hubOptions ([&] (auto& o) {
        o.poster = [&] (std::function<void()> job) {
            const std::lock_guard<std::mutex> hold (postedLock);
            posted.push_back (std::move (job));
            return true;
        };
    }));
    auto& hub = *rig.hub;
    const auto runPosted = [&] {
        std::deque<std::function<void()>> jobs;
        {
            const std::lock_guard<std::mutex> hold (postedLock);
            jobs.swap (posted);
        }
        for (auto& job : jobs)
            job();
    };

    const auto a = hub.registerAsyncInstance ("Rack", nullptr);
    const auto ad = rig.advertisement();
    std::thread ([&] { hub.unregisterInstance (a); }).join();
    EXPECT_TRUE (hub.isListening()); // not yet: the stop waits on the message thread
    const auto b = hub.registerAsyncInstance ("Rack", nullptr);
    runPosted();
    EXPECT_TRUE (hub.isListening());
    EXPECT_EQ (hub.port(), ad.port);
    EXPECT_EQ (rig.advertisement().token, ad.token);

    std::thread ([&] { hub.unregisterInstance (b); }).join();
    runPosted();
    EXPECT_FALSE (hub.isListening());
    EXPECT_FALSE (rig.discoveryFile().exists());
}

TEST (SessionHubThreaded, RegistrationsFromManyThreadsStartOneServer)
{
    PrivateHubRig rig;
    std::vector<std::thread> threads;
    std::vector<juce::String> ids (6);
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back ([&, i] { ids[i] = rig.hub->registerAsyncInstance ("Rack " + juce::String ((int) i), nullptr); });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE (rig.hub->isListening());
    EXPECT_EQ (rig.hub->instances().size(), ids.size());
    EXPECT_EQ (rig.advertisement().port, rig.hub->port());
    for (const auto& id : ids)
        rig.hub->unregisterInstance (id);
    EXPECT_FALSE (rig.hub->isListening());
}

//==============================================================================
TEST (SessionHubThreaded, TheTokenDecidesAndUnauthenticatedConnectionsGetOneAnswer)
{
    PrivateHubRig rig (hubOptions ([] (auto& o) { o.tokenWindowMs = 400; }));
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    const auto ad = rig.advertisement();

    {
        HubClient silent (ad.port); // says nothing: closed without a word after the window
        const auto start = juce::Time::getMillisecondCounter();
        EXPECT_TRUE (silent.closedWithin());
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, 300u);
        EXPECT_FALSE (silent.line (0).has_value());
    }

    // Refusals before the token: one reply, then closed.
    const std::pair<std::string, std::string> refusals[] {
        { R"({"token": "nope", "tool": "hub.instances", "id": "x1"})", R"({"id": "x1", "ok": false, "error": "bad token"})" },
        { R"({"tool": "hub.instances", "id": [1, 2]})", R"({"id": [1, 2], "ok": false, "error": "bad token"})" },
        { R"({"token": ")" + ad.token.dropLastCharacters (1).toStdString() + R"("})", R"({"id": 0, "ok": false, "error": "bad token"})" },
        { R"({"token": ")" + ad.token.toStdString() + R"(0"})", R"({"id": 0, "ok": false, "error": "bad token"})" },
        { "not json", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
        { "", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
        { R"([{"token": "x"}])", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
        { "42", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
        { "\"\xff\xfe\"", R"({"id": 0, "ok": false, "error": "invalid JSON request"})" },
    };
    for (const auto& [request, expected] : refusals)
    {
        HubClient client (ad.port);
        client.send (request + "\n");
        EXPECT_EQ (client.line(), expected) << request;
        EXPECT_TRUE (client.closedWithin()) << request;
    }

    // After the token the same mistakes are answered and the connection stays.
    HubClient client (ad.port);
    EXPECT_TRUE (client.call (ad.token, "hub.instances")["ok"]);
    client.send ("not json\n{\"token\": \"nope\", \"id\": 5}\n\r\n");
    EXPECT_EQ (client.line(), R"({"id": 0, "ok": false, "error": "invalid JSON request"})");
    EXPECT_EQ (client.line(), R"({"id": 5, "ok": false, "error": "bad token"})");
    EXPECT_EQ (client.line(), R"({"id": 0, "ok": false, "error": "invalid JSON request"})");
    // The window no longer applies.
    pumpMessages (600);
    EXPECT_TRUE (client.call (ad.token, "hub.instances")["ok"]);
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, LinesNestingCarriageReturnsAndPackets)
{
    PrivateHubRig rig;
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    const auto ad = rig.advertisement();
    const auto token = ad.token.toStdString();
    const auto request = [&] (const std::string& args, const std::string& rid) {
        return R"({"token": ")" + token + R"(", "tool": "echo", "id": )" + rid + R"(, "args": )" + args + "}";
    };
    const auto nested = [] (int levels, const std::string& inner) {
        return std::string ((size_t) levels, '[') + inner + std::string ((size_t) levels, ']');
    };

    Session s (rig);
    // 64 levels in all pass (the request object is the first); quoted brackets,
    // escaped quotes and single quotes do not count.
    s.client.send (request (nested (63, R"("[[[[\"{{", '[[')"), "1") + "\n");
    // (The echo is deeper than a client's parser may go: compare its text.)
    const auto deep = s.client.line().value_or ("");
    EXPECT_EQ (deep.substr (0, 61), R"({"id": 1, "ok": true, "result": {"tool": "echo", "args": [[[[)");
    EXPECT_NE (deep.find (R"([["[[[[\"{{", "[["]])"), std::string::npos) << deep;
    s.client.send (request (nested (64, "1"), "2") + "\n");
    EXPECT_EQ (s.client.line(), R"({"id":null,"ok":false,"error":"request too deeply nested"})");
    EXPECT_TRUE (s.client.closedWithin());

    // CR before LF, and two requests in one packet, answered in order.
    Session t (rig);
    t.client.send (request ("{\"n\": 1}", "\"a\"") + "\r\n" + request ("{\"n\": 2}", "\"b\"") + "\n");
    EXPECT_EQ (HubClient::parsed (t.client.line())["result"]["args"]["n"], juce::var (1));
    auto reply = HubClient::parsed (t.client.line());
    EXPECT_EQ (reply["id"], juce::var ("b"));
    EXPECT_EQ (reply["result"]["args"]["n"], juce::var (2));

    // A line of exactly 1 MiB before its LF is served; one byte more closes without a reply.
    const auto bare = request ("{\"pad\": \"\"}", "9");
    const auto padded = [&] (size_t total) {
        auto line = bare;
        line.insert (line.size() - 3, total - line.size(), 'x');
        return line;
    };
    t.client.send (padded (SessionHub::maxLineBytes) + "\n");
    reply = HubClient::parsed (t.client.line());
    EXPECT_EQ (reply["id"], juce::var (9));
    EXPECT_EQ (reply["result"]["args"]["pad"].toString().length(), (int) (SessionHub::maxLineBytes - bare.size()));
    t.client.send (padded (SessionHub::maxLineBytes + 1) + "\n");
    EXPECT_TRUE (t.client.closedWithin());
    EXPECT_FALSE (t.client.line (0).has_value());
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, ANinthConnectionIsRefusedAndTheOthersGoOn)
{
    PrivateHubRig rig;
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    std::vector<std::unique_ptr<Session>> eight;
    for (int i = 0; i < SessionHub::maxSessions; ++i)
        eight.push_back (std::make_unique<Session> (rig));

    HubClient ninth (rig.advertisement().port);
    EXPECT_EQ (ninth.line(), R"({"id":0,"ok":false,"error":"too many connections"})");
    EXPECT_TRUE (ninth.closedWithin());
    for (auto& s : eight)
        EXPECT_TRUE (s->call ("hub.instances")["ok"]);

    // A place that frees up is taken again once the listener has reaped the session.
    eight.pop_back();
    bool served = false;
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) hubPatienceMs;
    while (! served && juce::Time::getMillisecondCounter() < until)
    {
        HubClient next (rig.advertisement().port);
        served = (bool) next.call (rig.advertisement().token, "hub.instances")["ok"];
        if (! served)
            pumpMessages (50);
    }
    EXPECT_TRUE (served);
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, IdleStrangersCannotShutOutAClientWithTheToken)
{
    PrivateHubRig rig (hubOptions ([] (auto& o) { o.tokenWindowMs = 120000; })); // strangers stay until displaced
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    const auto port = rig.advertisement().port;
    std::vector<std::unique_ptr<Session>> seven;
    for (int i = 0; i < SessionHub::maxSessions - 1; ++i)
        seven.push_back (std::make_unique<Session> (rig));

    // More strangers than have places: every other one starts a request and stops.
    std::vector<std::unique_ptr<HubClient>> strangers;
    for (int i = 0; i < SessionHub::maxUnprovenSessions + 2; ++i)
    {
        strangers.push_back (std::make_unique<HubClient> (port));
        ASSERT_TRUE (strangers.back()->connected());
        if (i % 2 == 1)
            strangers.back()->send (R"({"token": ")");
    }

    Session eighth (rig);
    EXPECT_TRUE (eighth.call ("hub.instances")["ok"]);
    // Eight with the token are still all there is room for.
    HubClient ninth (port);
    EXPECT_EQ (ninth.line(), R"({"id":0,"ok":false,"error":"too many connections"})");
    for (auto& s : seven)
        EXPECT_TRUE (s->call ("hub.instances")["ok"]);
    // The oldest stranger made room, closed without a word.
    EXPECT_TRUE (strangers.front()->closedWithin (20000));
    EXPECT_FALSE (strangers.front()->line (0).has_value());
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, RequestsReachTheRightRackAndTheCatalogue)
{
    PrivateHubRig rig (hubOptions ([] (auto& o) {
        o.catalogue = [] { return juce::String (R"({"version": 1, "tools": [{"name": "chain_state"}]})"); };
    }));
    auto& hub = *rig.hub;
    const auto first = hub.registerAsyncInstance ("Rack", echoHandler ("first"));
    const auto second = hub.registerAsyncInstance ("Drum bus", echoHandler ("second"));
    hub.setInstanceTrack (first, "Vocals");
    hub.setInstanceTrack (second, "Drums");
    Session s (rig);

    const auto list = s.call ("hub.instances", jsonObject ({ { "id", 3 } }));
    EXPECT_EQ (list["id"], juce::var (3));
    const auto* rows = list["result"]["instances"].getArray();
    ASSERT_NE (rows, nullptr);
    ASSERT_EQ (rows->size(), 2);
    EXPECT_EQ (keysOf ((*rows)[0]), juce::StringArray ({ "id", "name", "rack", "track", "sample_rate", "registered_at" }));
    EXPECT_EQ ((*rows)[0]["id"].toString(), first);
    EXPECT_EQ ((*rows)[0]["name"].toString(), "Vocals");
    EXPECT_EQ ((*rows)[0]["rack"].toString(), "Rack");
    EXPECT_EQ ((*rows)[1]["name"].toString(), "Drum bus");
    EXPECT_TRUE ((*rows)[1]["sample_rate"].isVoid());

    const auto schema = s.call ("hub.schema");
    EXPECT_EQ (oneLineJson (schema["result"]), R"({"version": 1, "tools": [{"name": "chain_state"}]})");

    const std::pair<juce::var, juce::String> targets[] { { juce::var(), "first" }, { "", "first" }, { second, "second" } };
    for (const auto& [instance, rack] : targets)
    {
        auto extra = jsonObject ({ { "args", jsonObject ({ { "k", "v" } }) } });
        if (! instance.isVoid())
            extra.getDynamicObject()->setProperty ("instance", instance);
        const auto reply = s.call ("set_params", extra);
        EXPECT_EQ (reply["result"]["rack"].toString(), rack);
        EXPECT_EQ (reply["result"]["tool"].toString(), "set_params");
        EXPECT_EQ (reply["result"]["args"]["k"].toString(), "v");
    }
    EXPECT_EQ (s.call ("x", jsonObject ({ { "instance", "0123" } }))["error"].toString(), "unknown instance");

    hub.unregisterInstance (first);
    hub.unregisterInstance (second);
}

TEST (SessionHubThreaded, HandlerAnswersErrorsAndThrows)
{
    PrivateHubRig rig;
    const auto id = rig.hub->registerAsyncInstance ("Rack", [] (const juce::String& tool, const juce::var&, ToolReply reply, StillWanted) {
        if (tool == "no_error")
            reply (jsonObject ({ { "ok", false } }));
        else if (tool == "object_error")
            reply (jsonObject ({ { "ok", false }, { "error", jsonObject ({ { "code", 4 }, { "bell", "\a" } }) } }));
        else if (tool == "twice")
        {
            reply (toolResult (1));
            reply (toolResult (2));
        }
        else if (tool == "throws")
            throw std::runtime_error ("boom");
        else if (tool == "throws_int")
            throw 7;
        else if (tool == "answers_then_throws")
        {
            reply (toolResult ("kept"));
            throw std::runtime_error ("late");
        }
        else if (tool == "not_an_object")
            reply (juce::var ("text"));
        else if (tool == "undefined_result")
            reply (toolResult (juce::var::undefined()));
    });
    Session s (rig);
    const std::pair<const char*, const char*> cases[] {
        { "no_error", R"({"id": 0, "ok": false, "error": "handler returned invalid error"})" },
        { "object_error", R"({"id": 0, "ok": false, "error": "{\"code\": 4, \"bell\": \"\\u0007\"}"})" },
        { "twice", R"({"id": 0, "ok": true, "result": 1})" },
        { "throws", R"({"id": 0, "ok": false, "error": "tool threw: boom"})" },
        { "throws_int", R"({"id": 0, "ok": false, "error": "tool threw an unknown exception"})" },
        { "answers_then_throws", R"({"id": 0, "ok": true, "result": "kept"})" },
        { "not_an_object", R"({"id": 0, "ok": false, "error": "handler returned invalid error"})" },
        { "undefined_result", R"({"id": 0, "ok": true, "result": null})" },
    };
    for (const auto& [tool, expected] : cases)
    {
        s.client.send ((R"({"token": ")" + s.token + R"(", "tool": ")" + tool + "\"}\n").toStdString());
        EXPECT_EQ (s.client.line(), expected) << tool;
    }
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, SlowToolsTimeOutHangUpsCancelAndAStopEndsTheWait)
{
    std::vector<std::pair<ToolReply, StillWanted>> held;
    PrivateHubRig rig (hubOptions ([] (auto& o) { o.toolTimeoutMs = 400; }));
    const auto id = rig.hub->registerAsyncInstance ("Rack", [&] (const juce::String& tool, const juce::var&, ToolReply reply, StillWanted wanted) {
        if (tool == "slow")
            held.emplace_back (reply, wanted);
        else
            reply (toolResult (tool));
    });

    // No answer in time: "tool timed out"; the tool is no longer wanted and its late answer is dropped.
    Session s (rig);
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (s.call ("slow", jsonObject ({ { "id", 1 } }))["error"].toString(), "tool timed out");
    EXPECT_GE (juce::Time::getMillisecondCounter() - start, 400u);
    ASSERT_EQ (held.size(), 1u);
    EXPECT_FALSE (held[0].second());
    held[0].first (toolResult ("late"));
    EXPECT_EQ (s.call ("quick")["result"].toString(), "quick");

    // The client hangs up while its tool runs: the tool is no longer wanted.
    {
        HubClient c (rig.advertisement().port);
        c.call (s.token, "hub.instances");
        c.send ((R"({"token": ")" + s.token + "\", \"tool\": \"slow\"}\n").toStdString());
        ASSERT_TRUE (pumpUntil ([&] { return held.size() == 2; }, hubPatienceMs));
        EXPECT_TRUE (held[1].second());
        c.close();
    }
    EXPECT_TRUE (pumpUntil ([&] { return ! held[1].second(); }, hubPatienceMs));

    // The hub stops while a connection waits: it ends within the stop bound.
    s.client.send ((R"({"token": ")" + s.token + "\", \"tool\": \"slow\"}\n").toStdString());
    ASSERT_TRUE (pumpUntil ([&] { return held.size() == 3; }, hubPatienceMs));
    const auto stopStart = juce::Time::getMillisecondCounter();
    rig.hub->unregisterInstance (id);
    // Its waits are bounded (the sessions', then the listener's), with room for a
    // busy machine; still below the 10 s a reply's write may take.
    EXPECT_LT (juce::Time::getMillisecondCounter() - stopStart, (juce::uint32) (2 * SessionHub::stopWaitMs + 2000));
    EXPECT_FALSE (held[2].second());
    EXPECT_TRUE (s.client.closedWithin());
}

TEST (SessionHubThreaded, AJobThatCannotBePostedIsAnsweredThatTheHubIsShuttingDown)
{
    PrivateHubRig rig (hubOptions ([] (auto& o) { o.poster = [] (std::function<void()>) { return false; }; }));
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    Session s (rig);
    EXPECT_EQ (oneLineJson (s.call ("chain_state", jsonObject ({ { "id", "q" } }))),
               R"({"id": "q", "ok": false, "error": "hub is shutting down"})");
    EXPECT_TRUE (s.call ("hub.instances")["ok"]); // the connection stays
    rig.hub->unregisterInstance (id);
}

TEST (SessionHubThreaded, TokenAndRequestBodiesReachNoLog)
{
    CapturingLogger logger;
    PrivateHubRig rig;
    const auto id = rig.hub->registerAsyncInstance ("Rack", echoHandler ("a"));
    const auto ad = rig.advertisement();
    {
        Session s (rig);
        s.call ("secret_tool", jsonObject ({ { "args", jsonObject ({ { "body", "secret-body" } }) } }));
        HubClient wrong (ad.port);
        wrong.send ("{\"token\": \"wrong-secret\", \"args\": \"secret-body\"}\n");
        wrong.line();
    }
    rig.hub->unregisterInstance (id);
    for (const auto& line : logger.messages())
    {
        EXPECT_FALSE (line.contains (ad.token)) << line;
        EXPECT_FALSE (line.contains ("secret")) << line;
    }
}
}

namespace
{
    // Set in a forked copy of this process only.
    std::atomic<bool> inForkedCopy { false };
}

// The leak checker asks this before its check at exit. A forked copy holds only the
// forking thread: the others' stacks are not there to read, so whatever they hold
// would look lost. The copy's exit is checked here for hanging, not for leaks.
extern "C" __attribute__ ((visibility ("default"))) int __lsan_is_turned_off()
{
    return inForkedCopy.load() ? 1 : 0;
}

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    int hubClientThreads() { return threadsNamed ("Dorvel hub client"); }
}

// The editor's web view forks the process without exec, and the copy ends with
// exit(): static destructors run in it. The copy must leave the parent's hub alone.
TEST (SessionHubFork, AForkedCopyOfTheProcessLeavesTheHubAlone)
{
    const ScratchHubFolder folder;
    auto& hub = SessionHub::get();
    const auto id = hub.registerAsyncInstance ("Rack", echoHandler ("a"));
    const auto file = SessionHub::hubFile (SessionHub::discovery());
    ASSERT_TRUE (file.existsAsFile());

    // The sanitizers' own bookkeeping is not fork-safe: a fork while the hub's
    // thread is still starting up (it holds their thread registry then) leaves
    // the copy stuck in their exit check. Fork once that thread has answered a
    // call: its start is over by then.
    ASSERT_TRUE (hub.isListening());
    {
        const auto ad = readAdvertisement (file);
        HubClient client (ad.port);
        ASSERT_TRUE (client.call (ad.token, "hub.instances", {}, 20000)["ok"]);
    }
    // The copy's leak check at exit cannot see the parent's other threads, so a
    // client thread still ending at the fork would leave what it holds looking lost.
    const auto until = juce::Time::getMillisecondCounter() + 60000;
    while (hubClientThreads() > 0 && juce::Time::getMillisecondCounter() < until)
        juce::Thread::sleep (10);
    ASSERT_EQ (hubClientThreads(), 0);

    const auto child = ::fork();
    if (child == 0)
    {
        inForkedCopy = true;
        std::exit (0);
    }
    int status = -1;
    for (int waited = 0; waited < 10000 && ::waitpid (child, &status, WNOHANG) == 0; waited += 10)
        juce::Thread::sleep (10);
    if (status == -1)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
        FAIL() << "the forked copy hung at exit";
    }
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;

    EXPECT_TRUE (file.existsAsFile());
    ASSERT_TRUE (hub.isListening());
    const auto ad = readAdvertisement (file);
    HubClient client (ad.port);
    EXPECT_TRUE (client.call (ad.token, "hub.instances")["ok"]);
    hub.unregisterInstance (id);
    EXPECT_FALSE (file.exists());
}
}
