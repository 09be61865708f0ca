/*
 * Stresses a session's project state from three threads at once. One thread saves in a loop, a
 * second restores the same earlier state up to twenty times, and the test's own thread edits a
 * parameter, refreshes, sets the conversation and pumps messages. The verdict is read after both
 * helper threads have joined.
 */
#include "tests/rack/SessionTestSupport.h"

#include <atomic>

namespace dorvel::testing
{
// The host saves on its own thread and loads on another while the message
// thread publishes, restores and splices the conversation: every save is one
// whole published block.
TEST (SessionStateThreaded, SavesDuringPublishingAndRestoringAreAlwaysWholeBlocks)
{
    auto a = registerScript (PluginScript (scripts::gain()).named ("Threaded A"));
    SessionRig s;
    s.rig.add (a);
    s.rig.add (a);
    s.session->refresh();
    const auto loaded = s.save();

    std::atomic<bool> stop { false };
    std::atomic<int> saves { 0 }, broken { 0 };
    std::thread saver ([&]
    {
        while (! stop.load())
        {
            juce::MemoryBlock b;
            s.session->getState (b);
            juce::var v;
            // The size is tested before the last byte is read, and that zero byte is left out of
            // the parsed length.
            const auto whole = ! b.isEmpty() && b[b.getSize() - 1] == 0
                               && SafeJson::parse (juce::String::fromUTF8 (static_cast<const char*> (b.getData()),
                                                                           (int) b.getSize() - 1),
                                                   v)
                                      .wasOk()
                               && v.getDynamicObject() != nullptr;
            if (! whole)
                broken.fetch_add (1);
            saves.fetch_add (1);
        }
    });
    std::thread loader ([&]
    {
        for (int i = 0; i < 20 && ! stop.load(); ++i)
        {
            s.session->setState (loaded.getData(), (int) loaded.getSize(), false);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    });

    for (int i = 0; i < 200; ++i)
    {
        // Cycles through 0.0 to 0.9, so i = 13 sets 0.3 and each round differs from the one
        // before.
        setParam (s.chain(), 0, 0, (float) (i % 10) / 10.0f);
        s.session->refresh();
        s.session->setConversation (jsonObject ({ { "turn", i } }));
        pumpMessages (1);
    }
    loader.join();
    // With the loader joined, this test starts no further restore, so the wait can end.
    ASSERT_TRUE (pumpUntil ([&] { return ! s.session->isPending(); }, 20000));
    // Without a number of saves, zero broken blocks would prove little.
    ASSERT_TRUE (pumpUntil ([&] { return saves.load() > 10; }, 20000));
    stop = true;
    saver.join();

    EXPECT_EQ (broken.load(), 0);
    EXPECT_EQ (s.session->serialisationsOffMessageThread(), 0u);
    EXPECT_EQ (s.session->restoreStatus(), SessionState::restoreDone);
}
}
