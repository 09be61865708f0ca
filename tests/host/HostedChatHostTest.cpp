#include "discovery/PluginScanner.h"
#include "tests/chat/FakeService.h"
#include "tests/dispatch/HubTestSupport.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/host/HeldHost.h"
#include "tests/host/HostTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


namespace dorvel::testing
{
namespace
{
    using Reply = FakeService::Reply;

    juce::String command (const juce::String& id, const juce::String& name, const juce::var& args)
    {
        return oneLineJson (jsonObject ({ { "runId", "run-1" },
                                          { "state", "tool" },
                                          { "phase", "checking" },
                                          { "command", jsonObject ({ { "id", id }, { "name", name }, { "args", args } }) } }));
    }
}

// The rack in a real host process, with chat.json naming the fake service: a
// message sent through the hub's page call runs a hosted turn whose commands reach
// the rack's tools (refused ones answered without them): it loads a plug-in from the
// rack's scan cache and turns its gain down, each change a "tool" line of the
// conversation before the answer, and the rack holds them afterwards. A refused
// token asks for the set-up, without the token ever reaching a log.
TEST (HostedChatHost, TurnsRunThroughTheRacksToolsInTheStandInHost)
{
    namespace fx = dorvel::fixtures;
    ScratchFolder scratch;
    const auto data = scratch / "data";

    // The rack knows the gain fixture from its scan cache, as after a scan by the user.
    const auto gain = fixtureBundle (fx::gainBundle).getFullPathName();
    {
        juce::AudioPluginFormatManager formats;
        formats.addDefaultFormats();
        PluginScanner scanner (formats, data);
        const auto bundledScanner = juce::File (DORVEL_SONIVANE_BUNDLE).getChildFile ("Contents/Resources/dorvel_scanner");
        ASSERT_EQ (scanner.scanIdentifiersOutOfProcess ("VST3", { gain }, bundledScanner, 120000, false), 1);
        ASSERT_TRUE (scanner.save());
    }

    // The service's commands in order. A write names the revision of the rack's
    // previous answer, as a service would; "force" 1 is no consent and no refusal.
    struct Step
    {
        juce::String name;
        juce::var args;
    };
    const std::vector<Step> steps {
        { "chain_state", jsonObject ({}) },
        { "load_plugin", jsonObject ({ { "slot", 0 }, { "plugin_id", gain }, { "force", 1 } }) },
        { "set_params", jsonObject ({ { "slot", 0 }, { "params", jsonObject ({ { "Gain", "-6 dB" } }) } }) },
        { "save_rack_preset", jsonObject ({ { "name", "x" } }) },
        { "load_held_slot", jsonObject ({ { "slot", 0 } }) },
        { "ui.chat_send", jsonObject ({ { "text", "again" } }) },
        { "describe_plugin", jsonObject ({ { "plugin_id", gain }, { "force", true } }) },
    };
    const auto commandAt = [&] (int index, const juce::var& lastResult) {
        auto args = steps[(size_t) index].args.clone();
        if (steps[(size_t) index].name == "load_plugin" || steps[(size_t) index].name == "set_params")
            args.getDynamicObject()->setProperty ("expect_revision", lastResult["result"]["revision"]);
        return command ("c" + juce::String (index + 1), steps[(size_t) index].name, args);
    };

    FakeService service;
    const juce::String token = "tok-9f8e7d6c5b4a";
    service.on ("/v1/runs", [&] (const FakeService::Request& r) {
        if (r.json()["userText"].toString().contains ("refused"))
            return Reply::json (401, R"({"reason": "expired"})");
        return Reply::json (200, commandAt (0, {}));
    });
    service.on ("/v1/runs/run-1/result", [&] (const FakeService::Request& r) {
        const int next = service.count ("/result");
        if (next < (int) steps.size())
            return Reply::json (200, commandAt (next, r.json()["result"]));
        return Reply::json (200, R"({"runId": "run-1", "state": "done", "status": "completed", "text": "Turned it down.",)"
                                 R"( "sessionId": "s-1"})");
    });
    service.otherwise ([] (const FakeService::Request&) { return Reply::json (200, R"({"runId": "run-1", "state": "running"})"); });

    const auto chatJson = scratch / "chat.json";
    chatJson.replaceWithText (oneLineJson (jsonObject ({ { "engine", "hosted" }, { "endpoint", service.endpoint() },
                                                         { "access_token", token }, { "allow_local_http", true } })));
    HeldHost host (scratch.file(), { { "DORVEL_DATA_DIR", data.getFullPathName().toStdString() },
                                     { "DORVEL_HUB_DIR", (scratch / "hubs").getFullPathName().toStdString() },
                                     { "DORVEL_CHAT_CONFIG", chatJson.getFullPathName().toStdString() },
                                     { "DORVEL_CHAT_LOG_DIR", (scratch / "chatlogs").getFullPathName().toStdString() },
                                     { "DORVEL_DEV_UI_HUB", "1" } });
    ASSERT_GT (host.pid, 0);

    // The host may load and drop an instance while it looks into the bundle, and the
    // hub with it: the rack to talk to is there once the host holds its input.
    ASSERT_TRUE (pumpUntil ([&] { return host.said().contains ("holding"); }, 60000)) << host.said();
    const auto discovery = (scratch / "hubs").getChildFile ("hub-" + juce::String (host.pid) + ".json");
    std::unique_ptr<HubClient> hub;
    juce::String hubToken, rack;
    ASSERT_TRUE (pumpUntil (
        [&] {
            const auto ad = juce::JSON::parse (discovery.loadFileAsString());
            if (! ad.isObject())
                return false;
            hub = std::make_unique<HubClient> ((int) ad["port"]);
            hubToken = ad["token"].toString();
            const auto listed = hub->call (hubToken, "hub.instances");
            const auto* racks = listed["result"]["instances"].getArray();
            if (racks == nullptr || racks->size() != 1)
                return false;
            rack = (*racks)[0]["id"].toString();
            return true;
        },
        60000))
        << host.said();

    const auto pageCall = [&] (const juce::String& tool, const juce::var& args) {
        return hub->call (hubToken, tool, jsonObject ({ { "instance", rack }, { "args", args } }), 30000);
    };
    const auto chatState = [&] { return pageCall ("ui.state", jsonObject ({}))["result"]["chat"]; };
    const auto idle = [&] { return pumpUntil ([&] { return ! (bool) chatState()["busy"]; }, 60000); };

    const auto sent = pageCall ("ui.chat_send", jsonObject ({ { "text", "turn the rack down" } }));
    EXPECT_TRUE ((bool) sent["ok"]) << oneLineJson (sent);
    ASSERT_TRUE (idle());

    // The conversation: the ask, a "tool" line per change of the turn, then the answer.
    auto chat = chatState();
    const auto* messages = chat["messages"].getArray();
    ASSERT_NE (messages, nullptr);
    juce::StringArray lines;
    for (const auto& m : *messages)
        lines.add (m["role"].toString() + ": " + m["text"].toString());
    const juce::String gainName (fx::gainName);
    EXPECT_EQ (lines.joinIntoString ("|"),
               "user: turn the rack down|tool: loaded " + gainName + "|tool: set Gain on " + gainName + "|ai: Turned it down.");

    // What the service was told: the rack's own answers with their revisions, refusals for the rest.
    juce::StringArray results;
    for (const auto& r : service.requests())
        if (r.path.endsWith ("/result"))
        {
            const auto result = r.json()["result"];
            results.add (r.json()["commandId"].toString() + " "
                         + ((bool) result["ok"] ? "ok, revision " + result["result"]["revision"].toString()
                                                : result["error"].toString()));
        }
    EXPECT_EQ (results.joinIntoString ("|"),
               juce::StringArray ({ "c1 ok, revision 1", "c2 ok, revision 2", "c3 ok, revision 3", "c4 approval_required",
                                    "c5 unsupported_tool", "c6 unsupported_tool", "c7 approval_required" })
                   .joinIntoString ("|"));

    // The rack itself holds the plug-in, turned down.
    const auto state = pageCall ("chain_state", jsonObject ({}));
    ASSERT_TRUE ((bool) state["ok"]) << oneLineJson (state);
    EXPECT_EQ (state["result"]["revision"].toString(), "3");
    ASSERT_EQ (state["result"]["slots"].size(), 1) << oneLineJson (state);
    EXPECT_EQ (state["result"]["slots"][0]["name"].toString(), fx::gainName);
    const auto params = pageCall ("get_params", jsonObject ({ { "slot", 0 }, { "names", juce::Array<juce::var> { "Gain" } } }));
    ASSERT_TRUE ((bool) params["ok"]) << oneLineJson (params);
    EXPECT_EQ (params["result"]["params"][0]["text"].toString(), "-6.0 dB") << oneLineJson (params);

    const auto opened = service.requests()[0];
    EXPECT_EQ (opened.requestLine, "POST /v1/runs HTTP/1.1");
    EXPECT_EQ (opened.header ("Authorization"), "Bearer " + token);
    EXPECT_EQ (opened.json()["instanceId"].toString(), rack);
    EXPECT_EQ (opened.json()["sessionId"].toString(), "");

    // A refused token: the user is asked to check the set-up.
    EXPECT_TRUE ((bool) pageCall ("ui.chat_send", jsonObject ({ { "text", "refused now" } }))["ok"]);
    ASSERT_TRUE (idle());
    chat = chatState();
    EXPECT_TRUE ((bool) chat["needs_setup"]);
    EXPECT_EQ (chat["error"].toString(),
               "The AI service did not accept the access token. Check the chat set-up, then send your message again.");
    const auto continued = service.requests().back();
    EXPECT_EQ (continued.json()["sessionId"].toString(), "s-1");

    hub->close();
    EXPECT_EQ (host.stop(), 0) << host.said();

    // The token went only into the Authorization header: no log of the run holds it.
    for (const auto& file : scratch.file().findChildFiles (juce::File::findFiles, true))
        EXPECT_TRUE (file == chatJson || ! file.loadFileAsString().contains (token)) << file.getFullPathName();
    const auto chatLogs = (scratch / "chatlogs").findChildFiles (juce::File::findFiles, false, "chat-*.log");
    ASSERT_EQ (chatLogs.size(), 1);
    EXPECT_TRUE (chatLogs[0].loadFileAsString().contains ("hosted account session was refused"));
}
}
