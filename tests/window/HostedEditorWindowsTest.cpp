/*
 * Asks a HostedEditorWindows over one rack to open editors it must turn down, and compares the
 * sentences it gives back. The rack holds five slots: 0 has no editor, 1 and 2 are blocked by
 * their maker, 3 has an editor the test already holds open, and 4 is a placeholder for a plug-in
 * that is not installed. The order of the add calls fixes these numbers, and the table of cases
 * relies on them.
 */
#include "rack/RackChain.h"
#include "tests/window/WindowTestSupport.h"
#include "window/HostedEditorWindows.h"

#include <gtest/gtest.h>

namespace dorvel
{
using namespace dorvel::testing;

// What opening refuses needs no display: every refusal comes before a window.
TEST (HostedEditorWindows, RefusesWithASentenceThePageCanShow)
{
    auto script = [] (const char* name, const char* maker) {
        auto s = scripts::gain().named (name);
        s.hasEditor = true;
        s.manufacturer = maker;
        return registerScript (s);
    };
    auto plain = registerScript (scripts::gain());
    auto melda = script ("MSpace", "MeldaProduction");
    auto meldaLower = script ("MDrive", "meldaproduction s.r.o.");
    auto windowed = script ("Windowed", "Dorvel Test");
    DispatcherRig rig;
    rig.add (plain);
    rig.add (melda);
    rig.add (meldaLower);
    rig.add (windowed);
    rig.chain->insertSlot (rig.chain->placeholderSlot (missingPlugin ("Gone"), {}, "not installed", false));
    HostedEditorWindows windows (*rig.chain);

    const auto blocked = HostedEditorWindows::editorBlocked (melda.description());
    EXPECT_TRUE (blocked.startsWith ("This plugin's own window cannot be shown here: MeldaProduction windows crash"));
    // The maker is matched in any case and with more text behind it: "meldaproduction s.r.o." gets
    // the same sentence as "MeldaProduction".
    EXPECT_EQ (HostedEditorWindows::editorBlocked (meldaLower.description()), blocked);
    EXPECT_EQ (HostedEditorWindows::editorBlocked (plain.description()), "");

    // Another editor of the instance is open already (as a host of its own would).
    std::unique_ptr<juce::AudioProcessorEditor> elsewhere (rig.chain->instanceAt (3)->createEditorIfNeeded());
    ASSERT_NE (elsewhere, nullptr);

    struct Case
    {
        int slot;
        juce::String refusal;
    };
    // Slots 0 to 4 are filled, so 5 is the first empty one, while -1 and 16 lie outside the rack's
    // 16 places.
    const Case cases[] = {
        { -1, "no plugin in slot -1" },
        { 16, "no plugin in slot 16" },
        { 5, "no plugin in slot 5" },
        { 0, "this plugin has no editor window" },
        { 1, blocked },
        { 2, blocked },
        { 3, "this plugin's editor is already open elsewhere" },
        { 4, "the plugin in slot 4 is not installed, so it has no editor" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (windows.open (c.slot, "Rack", nullptr), c.refusal) << c.slot;
    EXPECT_TRUE (windows.openUids().empty());

    // The blocked plug-in still works through the tools.
    EXPECT_TRUE ((bool) rig.call ("get_params", R"({"slot":1})")["ok"]);

    // Closing what is not open does nothing.
    windows.close (0);
    windows.close (-3);
    windows.closeUid (12345);
    windows.closeRequested (12345);
}
}
