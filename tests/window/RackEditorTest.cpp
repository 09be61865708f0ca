/*
 * Checks RackEditor from its static helpers up to a full window whose natives are called over
 * HTTP. Resources, MIME types, window size, allowed addresses and line counts are plain functions
 * and need no rig. The rest open an editor through EditorRig and send requests to the editor's own
 * PageServer, which runs the matching native against the bridge, the hooks and the rig's shared
 * comparison state. That state outlives the editor, so a test can close the window and look at
 * what is left behind.
 */
#include "rack/JsonWriter.h"
#include "tests/support/JsonSupport.h"
#include "tests/window/WindowTestSupport.h"
#include "window/PageServer.h"

#include "UiData.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Calls one native function through the editor's page server, as the page does.
    juce::var callNative (RackEditor& editor, const juce::String& name, const juce::String& params)
    {
        // The id 41 is sent with the call and must come back, which ties the answer to this
        // request. A status other than 200 is recorded but does not stop the helper, so the caller
        // may then go on with an empty result.
        const auto* server = editor.server();
        const auto reply = httpExchange (server->port(), invokeRequest (server->port(), server->key(),
                                                                    invokeBody (name, params, 41)));
        EXPECT_EQ (reply.status, 200) << name << " " << params << ": " << reply.body;
        const auto answer = reply.json();
        EXPECT_EQ ((int) answer["promiseId"], 41);
        return answer["result"];
    }

    std::string text (const web::Resource& r) { return std::string (reinterpret_cast<const char*> (r.data.data()), r.data.size()); }
}

TEST (RackEditor, ServesThePageAndItsFontAndNothingElse)
{
    const auto page = RackEditor::resource ("/");
    ASSERT_TRUE (page.has_value());
    EXPECT_EQ (page->mimeType, "text/html;charset=utf-8");
    // Built with an explicit size, so the comparison covers the whole embedded file and would not
    // end early at a zero byte.
    EXPECT_EQ (text (*page), std::string (UiData::index_html, (size_t) UiData::index_htmlSize));
    const auto named = RackEditor::resource ("/index.html");
    ASSERT_TRUE (named.has_value());
    EXPECT_EQ (named->data, page->data);

    const auto font = RackEditor::resource ("/fonts/InstrumentSans.woff2");
    ASSERT_TRUE (font.has_value());
    EXPECT_EQ (font->mimeType, "font/woff2");
    EXPECT_EQ ((int) font->data.size(), UiData::InstrumentSans_woff2Size);

    // Paths must match exactly: a missing first slash, a step up with "..", or a slash at the end
    // all find nothing, even where a file of that name exists.
    for (auto* path : { "", "index.html", "/shim.js", "/fonts/other.woff2", "/../index.html", "/index.html/" })
        EXPECT_FALSE (RackEditor::resource (path).has_value()) << path;
}

TEST (RackEditor, MimeTypesGoByTheEndOfTheNameInAnyCase)
{
    struct Case
    {
        const char* name;
        const char* type;
    };
    // Only the last ending counts: "x.js.map" is not JavaScript, and both it and a name without an
    // ending fall back to plain bytes.
    const Case cases[] = {
        { "a.HTML", "text/html;charset=utf-8" }, { "a.htm", "text/html;charset=utf-8" },
        { "s.css", "text/css;charset=utf-8" },   { "x.js", "text/javascript;charset=utf-8" },
        { "d.json", "application/json;charset=utf-8" }, { "i.svg", "image/svg+xml;charset=utf-8" },
        { "r.txt", "text/plain;charset=utf-8" }, { "p.png", "image/png" },
        { "photo.JPEG", "image/jpeg" },          { "p.jpg", "image/jpeg" },
        { "g.gif", "image/gif" },                { "w.webp", "image/webp" },
        { "f.ico", "image/x-icon" },             { "f.woff2", "font/woff2" },
        { "f.woff", "font/woff" },               { "f.ttf", "font/ttf" },
        { "f.otf", "font/otf" },                 { "archive", "application/octet-stream" },
        { "x.js.map", "application/octet-stream" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (RackEditor::mimeFor (c.name), c.type) << c.name;
}

TEST (RackEditor, SizesItselfToTheDisplayAndLoadsOnlyItsOwnPage)
{
    // The sizes fit a display less 80 in width, held between 520 and 1100, and less 140 in height,
    // with 420 as the least. So 1280 by 800 gives 1200, cut to 1100, by 660, and 1024 by 500 gives
    // 944 by 360, raised to 420. On a 400 by 300 display the least size wins, though it is larger
    // than the display.
    EXPECT_EQ (RackEditor::initialBounds (juce::Rectangle<int> (0, 0, 1280, 800)), juce::Rectangle<int> (1100, 660));
    EXPECT_EQ (RackEditor::initialBounds (juce::Rectangle<int> (0, 0, 1024, 500)), juce::Rectangle<int> (944, 420));
    EXPECT_EQ (RackEditor::initialBounds (juce::Rectangle<int> (0, 0, 400, 300)), juce::Rectangle<int> (520, 420));
    EXPECT_EQ (RackEditor::initialBounds (std::nullopt), juce::Rectangle<int> (1100, 760));

    const juce::String root = "http://127.0.0.1:41500/?k=abc";
    // The whole address has to be equal, not just its start: "k=abcd" begins with the allowed
    // address and is still refused.
    EXPECT_TRUE (RackEditor::SinglePage::allows (root, root));
    for (auto* other : { "http://127.0.0.1:41500/", "http://127.0.0.1:41500/?k=abcd", "http://127.0.0.1:41501/?k=abc",
                         "https://example.com/", "data:text/plain,error", "about:blank" })
        EXPECT_FALSE (RackEditor::SinglePage::allows (root, other)) << other;
    // An empty root allows nothing, not even an empty address, so an editor without a page address
    // cannot match by accident.
    EXPECT_FALSE (RackEditor::SinglePage::allows ({}, {}));

    EXPECT_EQ (RackEditor::lineCount (""), 0);
    EXPECT_EQ (RackEditor::lineCount ("one"), 1);
    // Three breaks make four lines, because the empty piece after the last break counts; only an
    // empty text has none. Below, "\r\n" is one break and a lone "\r" another, which gives three
    // lines.
    EXPECT_EQ (RackEditor::lineCount ("a\nb\nc\n"), 4);
    EXPECT_EQ (RackEditor::lineCount ("a\r\nb\rc"), 3);
}

TEST (RackEditor, RegistersTheSeventeenNativeFunctionsInThePagesOrder)
{
    EditorRig rig;
    auto editor = rig.openEditor();
    juce::StringArray names;
    // Collects the names in the order they are stored, and comparing the lists checks that order
    // as well as the names.
    for (const auto& [name, function] : editor->webOptions().natives)
        names.add (name);
    EXPECT_EQ (names, juce::StringArray ({ "state", "call", "setName", "openEditor", "closeEditor", "chatSend",
                                           "copyDiagnostics", "openUpdate", "dismissNotice", "compareTrim",
                                           "compareDuck", "matchLoudness", "typing", "chatStop", "chatNew", "chatOpen",
                                           "chatDiagnostics" }));
    EXPECT_TRUE (editor->webOptions().nativeIntegration);
    EXPECT_EQ (editor->getWidth(), 1100);
}

TEST (RackEditor, EveryNativeFunctionAnswersThroughThePageServer)
{
    auto gain = registerScript (scripts::gain());
    juce::String name = "Rack";
    // These lists record the slot each hook receives, so the test can see how the page's numbers
    // were converted and not only what was answered.
    juce::Array<int> opened, closed;
    UiBridge::Hooks hooks;
    hooks.instanceName = [&] { return name; };
    hooks.setInstanceName = [&] (const juce::String& n) { name = n; };
    // An empty string means the editor opened; any other text is the refusal that goes to the page
    // as its error. Only slot 2 opens here.
    hooks.openEditor = [&] (int slot) { opened.add (slot); return slot == 2 ? juce::String() : "no plugin in slot " + juce::String (slot); };
    hooks.closeEditor = [&] (int slot) { closed.add (slot); };
    EditorRig rig (std::move (hooks));
    rig.rack.add (gain);
    auto editor = rig.openEditor();
    auto& e = *editor;

    const auto state = callNative (e, "state", "[-1]");
    EXPECT_EQ (state["name"].toString(), "Rack");
    EXPECT_EQ (state["slot_uids"].size(), 1);

    EXPECT_TRUE ((bool) callNative (e, "call", R"(["chain_edit",{"output_gain_db":-2}])")["ok"]);
    EXPECT_EQ (callNative (e, "call", R"(["set_params",{}])")["error"].toString(), "the rack window cannot call set_params");
    // Without arguments the tool name is empty, so the refusal ends after "call " and no tool
    // runs.
    EXPECT_EQ (callNative (e, "call", "[]")["error"].toString(), "the rack window cannot call ");
    EXPECT_EQ (callNative (e, "setName", R"([" Keys "])")["result"].toString(), "Keys");
    EXPECT_EQ (name, "Keys");

    // Slot indices: halves away from zero; absent, not finite or past an int: -1.
    EXPECT_TRUE ((bool) callNative (e, "openEditor", "[1.5]")["ok"]);
    EXPECT_EQ (callNative (e, "openEditor", "[]")["error"].toString(), "no plugin in slot -1");
    EXPECT_EQ (callNative (e, "openEditor", "[-0.5]")["error"].toString(), "no plugin in slot -1");
    EXPECT_EQ (callNative (e, "openEditor", "[1e300]")["error"].toString(), "no plugin in slot -1");
    // 2147483648 is one past the largest 32-bit int, so it becomes -1 instead of being converted
    // out of range.
    EXPECT_EQ (callNative (e, "openEditor", "[2147483648]")["error"].toString(), "no plugin in slot -1");
    EXPECT_EQ (callNative (e, "openEditor", R"(["2"])")["error"].toString(), "no plugin in slot -1");
    // 1.5 was rounded to 2 and the other five became -1. The hook was asked each time, so a bad
    // index still gets its refusal from the one place that knows the slots.
    EXPECT_EQ (opened, juce::Array<int> ({ 2, -1, -1, -1, -1, -1 }));
    EXPECT_EQ (JsonWriter::toLine (callNative (e, "closeEditor", "[0.4]")), R"({"ok": true, "result": 0})");
    EXPECT_EQ (closed, juce::Array<int> ({ 0 }));

    EXPECT_EQ (callNative (e, "chatSend", R"(["hi"])")["error"].toString(), UiBridge::notSetUp);

    EXPECT_EQ (JsonWriter::toLine (callNative (e, "copyDiagnostics", "[]")), R"({"ok": true, "lines": 3})");
    EXPECT_EQ (rig.clipboard, juce::StringArray ({ rig.diagnosticsText }));

    // No client status: nothing at all.
    EXPECT_TRUE (callNative (e, "openUpdate", "[]").isVoid());
    EXPECT_TRUE (callNative (e, "dismissNotice", R"(["n1"])").isVoid());

    // The 20 dB asked for comes back as 12.0, the value really in force, so the page can show that
    // instead of its own. Below, text in place of a number counts as 0.
    EXPECT_EQ (JsonWriter::toLine (callNative (e, "compareTrim", "[20,false]")),
               R"({"ok": true, "result": 12.0, "rack_bypassed": false})");
    EXPECT_EQ ((double) callNative (e, "compareTrim", R"(["loud",false])")["result"], 0.0);
    EXPECT_FALSE (rig.trim.active);
    // The third argument switches the rack's bypass along with the trim, and both flags must be
    // set for closing the window to undo it.
    const auto bypassing = callNative (e, "compareTrim", "[-3,true,true]");
    EXPECT_TRUE ((bool) bypassing["rack_bypassed"]);
    EXPECT_TRUE (rig.trim.forBypass && rig.trim.active);
    EXPECT_TRUE ((bool) callNative (e, "compareTrim", "[-3,true]")["rack_bypassed"]); // two arguments leave it
    // The trim remembers the chain revision it was set at, and no edit has come since, so the two
    // are equal.
    EXPECT_EQ (rig.trim.revisionAtSet, rig.rack.dispatcher->revision());

    EXPECT_EQ (JsonWriter::toLine (callNative (e, "compareDuck", "[true]")), R"({"ok": true})");
    EXPECT_TRUE (rig.duck.down.load());
    // A missing argument counts as false, so the duck is lifted and not left down by an incomplete
    // call.
    callNative (e, "compareDuck", "[]");
    EXPECT_FALSE (rig.duck.down.load());

    // With no argument the call only reports the setting, which is on here; with false it turns it
    // off. The text "true" is not a boolean and does not turn it on again.
    EXPECT_EQ (JsonWriter::toLine (callNative (e, "matchLoudness", "[]")), R"({"ok": true, "result": true})");
    EXPECT_EQ (JsonWriter::toLine (callNative (e, "matchLoudness", "[false]")), R"({"ok": true, "result": false})");
    EXPECT_FALSE ((bool) callNative (e, "matchLoudness", R"(["true"])")["result"]);
    EXPECT_FALSE (rig.matchLoudness.load());

    EXPECT_TRUE (callNative (e, "typing", "[true]").isVoid());
    EXPECT_EQ (JsonWriter::toLine (callNative (e, "chatStop", "[]")), R"({"ok": true, "result": null})");
    EXPECT_EQ (callNative (e, "chatNew", "[]")["error"].toString(), UiBridge::notSetUp);
    EXPECT_EQ (callNative (e, "chatOpen", R"(["c1"])")["error"].toString(), UiBridge::notSetUp);
    EXPECT_TRUE ((bool) callNative (e, "chatDiagnostics", "[]")["ok"]);

    // Closing the window in the middle of a comparison puts the rack back.
    editor.reset();
    // The last comparison left a trim of -3 dB with the bypass on, so gain, flags and bypass each
    // have something to be put back from.
    EXPECT_FALSE (rig.rack.chain->isRackBypassed());
    EXPECT_EQ (rig.trim.gainDb.load(), 0.0f);
    EXPECT_FALSE (rig.trim.active || rig.trim.forBypass);
}

TEST (RackEditor, WritesItsPageAddressForOthersAndTakesItAwayWhenItCloses)
{
    ScratchFolder scratch;
    const auto file = scratch.file().getChildFile ("page-url.txt");
    // Set before the editor opens, since that is when the file gets written. The folder is
    // declared first and so outlives the variable and the editor that use it.
    const ScopedEnv env ("DORVEL_PAGE_URL_FILE", file.getFullPathName().toStdString());
    EditorRig rig;
    {
        // The inner block closes the editor while the folder still exists, so the last check is
        // about the editor's own clean-up.
        auto editor = rig.openEditor();
        ASSERT_TRUE (file.existsAsFile());
        EXPECT_EQ (file.loadFileAsString().trim(), editor->pageUrl());
        EXPECT_TRUE (editor->pageUrl().startsWith ("http://127.0.0.1:" + juce::String (editor->server()->port()) + "/?k="));
        EXPECT_EQ (editor->server()->key().length(), 64);
        struct stat info {};
        ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        // The mask keeps just the permission bits. Only the owner may read or write the file,
        // because the address in it contains the key that lets a caller use the natives.
        EXPECT_EQ (info.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE (file.exists());
}
}
