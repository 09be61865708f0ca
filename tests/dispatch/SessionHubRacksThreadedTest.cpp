// Two real racks in one process reach the process's one hub.
#include "dispatch/SessionHub.h"
#include "tests/dispatch/HubTestSupport.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

// Two racks are built, named and given tracks; the test then reads the advertisement file for the
// port and token and asks the hub over a socket what it knows. The environment guards come before
// the first use of the hub. The racks live in an inner block, so the hub can be checked again
// after both are destroyed.
TEST (SessionHubRacksThreaded, TwoRacksShareTheHubInRegistrationOrder)
{
    const ScratchHubFolder folder;
    const ScopedEnv noHub ("DORVEL_NO_HUB", std::nullopt);
    const ScopedEnv pageCalls ("DORVEL_DEV_UI_HUB", "1");

    auto& hub = SessionHub::get();
    Advertisement ad;
    {
        ProcessorRig first;
        ProcessorRig second;
        second->setInstanceName ("Drum bus");
        first->updateTrackProperties ({ "Vocals", juce::Colours::red });
        second->updateTrackProperties ({ "Drums", juce::Colours::blue });
        first.ticks (1);
        second.ticks (1);

        ASSERT_TRUE (hub.isListening());
        ad = readAdvertisement (SessionHub::hubFile (SessionHub::discovery()));
        EXPECT_EQ (ad.port, hub.port());
        EXPECT_GE (ad.port, SessionHub::defaultFirstPort);
        EXPECT_LE (ad.port, SessionHub::defaultLastPort);
        const auto link = first->linkStatus();
        EXPECT_TRUE (link["running"]);
        EXPECT_EQ ((int) link["port"], ad.port);
        EXPECT_TRUE (link["problem"].isVoid());

        HubClient client (ad.port);
        const auto rows = client.call (ad.token, "hub.instances")["result"]["instances"];
        ASSERT_EQ (rows.size(), 2);
        // The first rack was given no name, so its row's "name" falls back to its track, "Vocals",
        // while "rack" stays "Rack". The second rack's own name, "Drum bus", wins over its track,
        // "Drums".
        const std::pair<juce::String, juce::String> expected[] {
            { first->hubId(), R"("name": "Vocals", "rack": "Rack", "track": "Vocals")" },
            { second->hubId(), R"("name": "Drum bus", "rack": "Drum bus", "track": "Drums")" },
        };
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_EQ (rows[i]["id"].toString(), expected[i].first);
            EXPECT_TRUE (oneLineJson (rows[i]).contains (expected[i].second)) << oneLineJson (rows[i]);
        }

        // Without "instance" the rack that registered first answers.
        EXPECT_EQ (client.call (ad.token, "ui.state")["result"]["name"].toString(), "Rack");
        // ui.state gives the rack's own name: the first answered "Rack" although its row is named
        // "Vocals".
        const auto toSecond = jsonObject ({ { "instance", second->hubId() } });
        EXPECT_EQ (client.call (ad.token, "ui.state", toSecond)["result"]["name"].toString(), "Drum bus");
        const auto tool = client.call (ad.token, "chain_state", toSecond);
        // Only a boolean "ok" is required, so a refusal by the tool passes as well as a result.
        EXPECT_TRUE (tool["ok"].isBool()) << oneLineJson (tool);
    }
    // The last rack gone, the hub stops and withdraws its advertisement.
    EXPECT_FALSE (hub.isListening());
    EXPECT_EQ (hub.port(), 0);
    EXPECT_FALSE (SessionHub::hubFile (SessionHub::discovery()).exists());
}
}
