/*
 * Table tests of the hub's static helpers, none of which starts a server here: whether a host may
 * run a hub, where the discovery file goes, how error values become text and how times are
 * written. Several cases depend on environment variables, which the whole process shares, so
 * scoped guards set them for one case at a time.
 */
#include "dispatch/SessionHub.h"
#include "rack/DataDirectory.h"
#include "rack/Platform.h"
#include "tests/dispatch/HubTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <regex>

namespace dorvel
{
using namespace dorvel::testing;

TEST (SessionHub, ShouldStartHubTable)
{
    using Host = juce::PluginHostType;
    struct Case
    {
        Host::HostType host;
        const char* noHub;
        bool expected;
    };
    // The setting is not read as yes or no: "0" and "no" keep the hub off just as "1" does.
    const Case cases[] {
        { Host::UnknownHost, "", true },  { Host::Reaper, "", true },       { Host::AUVal, "", false },
        { Host::pluginval, "", false },   { Host::AppleInfoHelper, "", false }, { Host::UnknownHost, "1", false },
        { Host::UnknownHost, "0", false }, { Host::Reaper, "no", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SessionHub::shouldStartHub (c.host, c.noHub), c.expected) << c.host << " \"" << c.noHub << "\"";
}

TEST (SessionHub, DiscoverySettingsFromTheEnvironment)
{
    struct Case
    {
        std::optional<std::string> file, dir;
        // Mode 0 is an explicit file, 1 a folder and 2 a refused setting. The path column follows
        // it: a file in mode 0, a folder in mode 1.
        int mode;
        juce::String path, error;
    };
    const auto hubs = sonivaneDataDirectory().getChildFile ("hubs").getFullPathName();
    const Case cases[] {
        { "/tmp/x/hub.json", "/tmp/ignored", 0, "/tmp/x/hub.json", "" },
        { "relative.json", std::nullopt, 2, "", "DORVEL_HUB_FILE must be an absolute path" },
        { "", "/tmp/hubs-here", 1, "/tmp/hubs-here", "" },
        { std::nullopt, "hubs-here", 2, "", "DORVEL_HUB_DIR must be an absolute path" },
        { std::nullopt, std::nullopt, 1, hubs, "" },
    };
    for (const auto& c : cases)
    {
        const ScopedEnv file ("DORVEL_HUB_FILE", c.file);
        const ScopedEnv dir ("DORVEL_HUB_DIR", c.dir);
        const auto d = SessionHub::discovery();
        EXPECT_EQ (d.mode, c.mode) << c.path;
        EXPECT_EQ (d.error, c.error);
        if (c.mode != 2)
        {
            EXPECT_EQ (d.file.getFullPathName(), c.path);
        }
        // A folder gets one file per process: with process id 4321, "/tmp/hubs-here" gives
        // "/tmp/hubs-here/hub-4321.json". A refused setting gives an empty juce::File.
        const auto expected = c.mode == 0 ? juce::File (c.path)
                            : c.mode == 1 ? juce::File (c.path).getChildFile ("hub-" + juce::String (platform::processId()) + ".json")
                                          : juce::File();
        EXPECT_EQ (SessionHub::hubFile (d), expected);
    }
}

TEST (SessionHub, ErrorTextsAndTimestamps)
{
    auto* o = new juce::DynamicObject();
    // The var holds a counted reference to the object, so the raw pointer stays valid for the
    // calls below.
    const juce::var object (o);
    o->setProperty ("code", 7);
    // The literal is split because a hex escape takes every hex digit after it: "\x07b" would be
    // the one character 0x7B.
    o->setProperty ("why", "a\x07" "b");
    juce::var undefinedValue = juce::var::undefined();
    const std::pair<juce::var, juce::String> cases[] {
        { "plain text", "plain text" },
        { juce::var(), "handler returned invalid error" },
        { undefinedValue, "handler returned invalid error" },
        { object, R"({"code": 7, "why": "a\u0007b"})" },
        { juce::Array<juce::var> { 1, "x" }, R"([1, "x"])" },
        { 42, "42" },
        { true, "true" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ (SessionHub::errorText (value), text);

    EXPECT_EQ (oneLineJson (SessionHub::handlerError ("nope")), R"({"ok": false, "error": "nope"})");

    const auto stamp = SessionHub::localTimestamp (juce::Time (1'700'000'000'123LL));
    // The machine's zone is unknown here, so either Z or an offset passes; only the milliseconds
    // are fixed.
    EXPECT_TRUE (std::regex_match (stamp.toStdString(),
                                   std::regex (R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d))")))
        << stamp;
    // POSIX zone strings count westward, so "XYZ-5:30" is 5:30 ahead of UTC: 22:13:20 becomes
    // 03:43:20 the next day.
    const std::pair<const char*, const char*> zones[] {
        { "UTC", "2023-11-14T22:13:20.005Z" },
        { "XYZ-5:30", "2023-11-15T03:43:20.005+05:30" },
        { "XYZ+3", "2023-11-14T19:13:20.005-03:00" },
    };
    for (const auto& [zone, expected] : zones)
    {
        {
            // The guard must end before the second tzset below, which makes the C library read the
            // restored zone.
            const ScopedEnv tz ("TZ", zone);
            ::tzset();
            EXPECT_EQ (SessionHub::localTimestamp (juce::Time (1'700'000'000'005LL)), expected) << zone;
        }
        ::tzset();
    }
}
}
