#include "tests/support/AfterShutdown.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{
std::vector<std::pair<std::string, std::function<bool()>>>& afterShutdown()
{
    static std::vector<std::pair<std::string, std::function<bool()>>> checks;
    return checks;
}
}

void dorvel::testing::checkAfterFrameworkShutdown (std::string what, std::function<bool()> check)
{
    afterShutdown().emplace_back (std::move (what), std::move (check));
}

// Every test program runs with the framework initialised and the main thread as
// its message thread. Unless the caller chose one, each process gets a data
// directory of its own, so tests never touch the user's files.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    juce::File scratch;
    if (std::getenv ("DORVEL_DATA_DIR") == nullptr)
    {
        scratch = juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("dorvel-test-" + juce::String (juce::Time::currentTimeMillis()) + "-"
                                     + juce::String (juce::Random::getSystemRandom().nextInt64()));
        scratch.createDirectory();
        setenv ("DORVEL_DATA_DIR", scratch.getFullPathName().toRawUTF8(), 1);
    }

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        result = RUN_ALL_TESTS();
    }
    for (const auto& [what, check] : afterShutdown())
    {
        if (! check())
        {
            std::fprintf (stderr, "FAILED after the framework shut down: %s\n", what.c_str());
            result = 1;
        }
    }

    if (scratch != juce::File())
        scratch.deleteRecursively();
    return result;
}
