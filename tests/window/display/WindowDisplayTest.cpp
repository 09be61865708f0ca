#include "rack/RackProcessor.h"
#include "tests/rack/ProcessorTestSupport.h"
#include "tests/support/AfterShutdown.h"
#include "tests/fixtures/plugins/FixtureInfo.h"
#include "tests/support/FixtureBundles.h"
#include "tests/support/MessageThread.h"
#include "tests/window/WindowTestSupport.h"
#include "window/HostedEditorWindows.h"
#include "window/PageServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <dlfcn.h>
#include <unistd.h>

// These run on an X display (the build runs them under xvfb-run with a screen of
// 1280 x 800): the editor's real web view, the hosted plug-ins' own windows and
// the system clipboard.
namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    struct WithWebViews
    {
        WithWebViews() { RackEditor::enableWebViews (true); }
        ~WithWebViews() { RackEditor::enableWebViews (false); }
    };

    // The processes that `parent` (this one by default) started and that have not
    // ended (a zombie has ended).
    std::set<int> livingChildren (int parent = (int) getpid())
    {
        std::set<int> out;
        const auto self = parent;
        for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
        {
            const auto name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of ("0123456789") != std::string::npos)
                continue;
            std::ifstream file (entry.path() / "stat");
            std::string stat;
            std::getline (file, stat);
            const auto close = stat.rfind (')'); // the name before it may hold anything
            if (close == std::string::npos)
                continue;
            std::istringstream fields (stat.substr (close + 1));
            char state = 0;
            int parent = 0;
            if (fields >> state >> parent && parent == self && state != 'Z' && state != 'X')
                out.insert (std::stoi (name));
        }
        return out;
    }

    std::set<int> without (const std::set<int>& all, const std::set<int>& these)
    {
        std::set<int> out;
        std::set_difference (all.begin(), all.end(), these.begin(), these.end(), std::inserter (out, out.end()));
        return out;
    }
}

TEST (WindowDisplay, TheEditorShowsThePageInWebKitAndStaysOnIt)
{
    ASSERT_TRUE (platform::environment ("DISPLAY").isNotEmpty());
    std::atomic<int> polls { 0 };
    UiBridge::Hooks hooks;
    hooks.instanceName = [&] { ++polls; return juce::String ("Rack"); };
    EditorRig rig (std::move (hooks));
    const WithWebViews views;
    auto editor = rig.openEditor();
    ASSERT_NE (editor->page(), nullptr);
    EXPECT_EQ (editor->getWidth(), 1100);
    EXPECT_EQ (editor->getHeight(), 660);

    // Shown as a host would: on the desktop.
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor->setVisible (true);

    // The page polls its state through the shim: WebKit loaded it and its calls work.
    ASSERT_TRUE (pumpUntil ([&] { return polls.load() >= 2; }, 30000)) << "the page never polled";

    // Going elsewhere is refused; the page stays and keeps polling.
    editor->page()->goToURL ("data:text/html,<p>elsewhere</p>");
    const int before = polls.load();
    EXPECT_TRUE (pumpUntil ([&] { return polls.load() >= before + 2; }, 10000));
    EXPECT_FALSE (editor->page()->pageAboutToLoad ("http://127.0.0.1:1/"));
    editor.reset();
}

TEST (WindowDisplay, WebKitStaysLoadedOnceTheFrameworkHasShutDown)
{
    // The web view loads WebKit into this process too, and WebKit starts threads of its
    // own here that nothing stops. Unloading it when the framework shut down unmapped
    // the code they ran: the process crashed as it ended (a host unloading the rack,
    // or quitting), about one run in ten on a busy machine.
    const auto webKitLoaded = []
    {
        auto* handle = dlopen ("libwebkit2gtk-4.0.so", RTLD_LAZY | RTLD_NOLOAD);
        if (handle != nullptr)
            dlclose (handle);
        return handle != nullptr;
    };
    EditorRig rig;
    const WithWebViews views;
    auto editor = rig.openEditor();
    ASSERT_NE (editor->page(), nullptr);
    ASSERT_TRUE (webKitLoaded()) << "the web view did not load WebKit into this process";
    editor.reset();
    checkAfterFrameworkShutdown ("WebKit is still loaded, for the threads it started", webKitLoaded);
}

// The web view's process answers with its window once it has started; one that never
// does (here its display takes the connection and says nothing) is given up after a
// while, and the editor opens without the view instead of holding the host's thread.
TEST (WindowDisplay, AWebViewProcessThatNeverAnswersIsGivenUp)
{
    const auto display = platform::environment ("DISPLAY");
    ASSERT_TRUE (display.isNotEmpty());
    // This process's own connection to the display is made before the copy is.
    ASSERT_NE (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay(), nullptr);
    std::unique_ptr<LoopbackSocket> silent;
    int number = 50;
    for (; number < 100 && silent == nullptr; ++number)
        silent = LoopbackSocket::listen (6000 + number);
    ASSERT_NE (silent, nullptr) << "no free X display number";
    --number;

    EditorRig rig;
    const WithWebViews views;
    const auto before = livingChildren();
    ::setenv ("DISPLAY", ("127.0.0.1:" + std::to_string (number)).c_str(), 1);
    auto editor = rig.openEditor();
    ::setenv ("DISPLAY", display.toRawUTF8(), 1);
    ASSERT_NE (editor, nullptr);
    ASSERT_NE (editor->page(), nullptr);

    EXPECT_GT (silent->waitReadable (0), 0) << "the web view's process never reached its display";
    EXPECT_EQ (editor->page()->getNumChildComponents(), 0) << "the view embeds a window";
    EXPECT_EQ (without (livingChildren(), before), std::set<int>()) << "the web view's process was not ended";
    EXPECT_TRUE (editor->pageUrl().startsWith ("http://127.0.0.1:")) << "the page is not served";
    // Nothing is sent to the process that has gone: that would raise SIGPIPE here.
    editor->page()->goToURL ("http://127.0.0.1:1/");
    editor.reset();
}

TEST (WindowDisplay, PluginWindowsOpenOncePerSlotFollowTheirSlotAndCloseBeforeTheirPlugin)
{
    auto script = scripts::gain().named ("Windowed");
    script.hasEditor = true;
    auto windowed = registerScript (script);
    DispatcherRig rig;
    rig.add (windowed);
    rig.add (windowed);
    HostedEditorWindows windows (*rig.chain);

    EXPECT_EQ (windows.open (1, "Vox", nullptr), "");
    EXPECT_EQ (windows.open (1, "Vox", nullptr), ""); // to the front, not a second window
    const auto uid = rig.chain->uidAt (1);
    EXPECT_EQ (windows.openUids(), std::vector<juce::uint64> ({ uid }));
    auto* window = windows.windowFor (uid);
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Windowed - Vox");
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (window->isAlwaysOnTop());
    EXPECT_EQ (windows.open (0, "", nullptr), "");
    EXPECT_EQ (windows.windowFor (rig.chain->uidAt (0))->getName(), "Windowed");

    // A moved slot keeps its window.
    ASSERT_TRUE ((bool) rig.call ("chain_edit", R"({"move":{"from":1,"to":0}})")["ok"]);
    EXPECT_EQ (windows.windowFor (uid), window);

    // The close button hides at once; the window goes with the posted close.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (windows.openUids().size(), 2u);
    ASSERT_TRUE (pumpUntil ([&] { return windows.openUids().size() == 1; }));

    // Removing the slot closes its window before its plug-in goes.
    const auto other = rig.chain->uidAt (1);
    ASSERT_NE (windows.windowFor (other), nullptr);
    ASSERT_TRUE ((bool) rig.call ("chain_edit", R"({"unload_slot":1})")["ok"]);
    EXPECT_TRUE (windows.openUids().empty());
}

TEST (WindowDisplay, TheGainFixtureShowsItsGenericWindowAndTheClipboardTakesTheDiagnostics)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    RackChain chain (formats);
    juce::String error;
    chain.insertSlot (chain.createSlot (fixtureDescription (fixtures::gainBundle), {}, {}, error));
    ASSERT_EQ (chain.numSlots(), 1) << error;
    {
        HostedEditorWindows windows (chain);
        EXPECT_EQ (windows.open (0, "Rack", nullptr), "");
        auto* window = windows.windowFor (chain.uidAt (0));
        ASSERT_NE (window, nullptr);
        EXPECT_GT (window->getContentComponent()->getWidth(), 0);
        pumpMessages (200);
    }

    EditorRig rig;
    auto editor = [&] {
        return std::make_unique<RackEditor> (rig.processor, RackEditor::Parts {
            rig.bridge, *rig.rack.dispatcher, *rig.rack.chain, rig.trim, rig.duck, rig.matchLoudness,
            [] { return juce::String ("Sonivane diagnostics\nsecond line"); }, {}, {}, {} });
    }();
    const auto* server = editor->server();
    const auto reply = httpExchange (server->port(), invokeRequest (server->port(), server->key(),
                                                                invokeBody ("copyDiagnostics", "[]")));
    EXPECT_EQ (reply.body, R"({"promiseId": 7, "result": {"ok": true, "lines": 2}})");
    EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), "Sonivane diagnostics\nsecond line");
}

TEST (WindowDisplay, TheHubsDiscoveryFileOutlivesAClosedEditor)
{
    ScratchFolder scratch;
    const auto hubFile = scratch.file().getChildFile ("hub.json");
    const ScopedEnv file ("DORVEL_HUB_FILE", hubFile.getFullPathName().toStdString());
    const ScopedEnv force ("DORVEL_FORCE_HUB", "1");
    const ScopedEnv noHub ("DORVEL_NO_HUB", std::nullopt);
    ProcessorRig rig;
    ASSERT_TRUE (pumpUntil ([&] { return hubFile.existsAsFile(); }));
    const auto announced = hubFile.loadFileAsString();

    const WithWebViews views;
    for (int round = 0; round < 2; ++round)
    {
        const auto before = livingChildren();
        std::unique_ptr<juce::AudioProcessorEditor> editor (rig->createEditorIfNeeded());
        ASSERT_NE (dynamic_cast<RackEditor*> (editor.get())->page(), nullptr);
        // The web view's copy of this process is what could take the file with it.
        std::set<int> copies;
        ASSERT_TRUE (pumpUntil ([&] { return ! (copies = without (livingChildren(), before)).empty(); }, 30000))
            << "round " << round << ": the web view made no copy of this process";
        // Closed only once the copy runs WebKit (whose own processes it starts), as a
        // user would close it: a copy closed while it still starts up is not what
        // this is about.
        ASSERT_TRUE (pumpUntil ([&] {
            return std::any_of (copies.begin(), copies.end(), [] (int copy) { return ! livingChildren (copy).empty(); });
        }, 30000)) << "round " << round << ": the web view's copy of this process never started WebKit";
        rig->editorBeingDeleted (editor.get());
        editor.reset();
        ASSERT_TRUE (pumpUntil ([&] { return without (copies, livingChildren()).size() == copies.size(); }, 30000))
            << "round " << round << ": the web view's copy of this process did not end";
        ASSERT_TRUE (hubFile.existsAsFile()) << "round " << round;
        EXPECT_EQ (hubFile.loadFileAsString(), announced);
    }
}
}
