#include <gtest/gtest.h>
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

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

    if (scratch != juce::File())
        scratch.deleteRecursively();
    return result;
}
