#include "dispatch/SessionHub.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace dorvel
{
TEST (SessionHub, ShouldStartHubTable)
{
    using Host = juce::PluginHostType;
    struct Case
    {
        Host::HostType host;
        const char* noHub;
        bool expected;
    };
    const Case cases[] {
        { Host::UnknownHost, "", true },  { Host::Reaper, "", true },       { Host::AUVal, "", false },
        { Host::pluginval, "", false },   { Host::AppleInfoHelper, "", false }, { Host::UnknownHost, "1", false },
        { Host::UnknownHost, "0", false }, { Host::Reaper, "no", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (SessionHub::shouldStartHub (c.host, c.noHub), c.expected) << c.host << " \"" << c.noHub << "\"";
}

TEST (SessionHub, RegistrationsRenamesTracksAndCalls)
{
    auto& hub = SessionHub::get();
    EXPECT_EQ (&hub, &SessionHub::get());

    juce::StringArray calls;
    const auto a = hub.registerAsyncInstance ("Rack", [&] (const juce::String& tool, const juce::var&, ToolReply reply, StillWanted wanted) {
        calls.add (tool + (wanted() ? " wanted" : ""));
        reply (juce::var ("answer"));
    });
    const auto b = hub.registerAsyncInstance ("Rack", nullptr);
    EXPECT_TRUE (juce::Uuid (a).toDashedString() == a);
    EXPECT_NE (a, b);

    hub.renameInstance (a, "Vocals");
    hub.setInstanceTrack (a, "Lead");
    hub.renameInstance ("no-such-id", "x");
    auto list = hub.instances();
    ASSERT_GE (list.size(), 2u);
    const auto mine = std::find_if (list.begin(), list.end(), [&] (auto& i) { return i.id == a; });
    ASSERT_NE (mine, list.end());
    EXPECT_EQ (mine->name, "Vocals");
    EXPECT_EQ (mine->track, "Lead");

    juce::var answer;
    EXPECT_TRUE (hub.callInstance (a, "chain_state", {}, [&] (const juce::var& v) { answer = v; }, nullptr));
    EXPECT_EQ (calls, juce::StringArray ({ "chain_state wanted" }));
    EXPECT_EQ (answer, juce::var ("answer"));

    // This build listens nowhere.
    EXPECT_EQ (hub.port(), 0);
    EXPECT_FALSE (hub.isListening());

    hub.unregisterInstance (a);
    hub.unregisterInstance (b);
    EXPECT_FALSE (hub.callInstance (a, "chain_state", {}, [] (const juce::var&) {}, nullptr));
}

}
