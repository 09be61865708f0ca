/*
 * Builds the plug-in's editor window and connects the web page in it to the rack. The constructor
 * makes the web view, starts a page server with the table from webOptions, then points the view at
 * the server's address. A call from the page lands in a lambda of that table, which reads its
 * loosely typed arguments through the small helpers below and passes them to the bridge or to what
 * Parts refers to. Except for "typing", an answer is dropped once the editor is gone. Page calls
 * and C++ callers change the comparison state through the same two free functions, and the
 * destructor uses one of them to end a comparison.
 */
#include "window/RackEditor.h"

#include "dispatch/ToolDispatcher.h"
#include "rack/Clock.h"
#include "rack/CompareStages.h"
#include "rack/ComponentLog.h"
#include "rack/Platform.h"
#include "rack/RackChain.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"
#include "window/HostKeys.h"
#include "window/PageServer.h"
#include "window/UiBridge.h"

#include "UiData.h"

#include <cfloat>
#include <cmath>
#include <limits>

namespace dorvel
{
namespace
{
    constexpr ComponentLog log { "RackEditor" };

    // One switch for the whole process; webViewsEnabled also needs a display before it says yes.
    std::atomic<bool> webViews { true };

    juce::var argument (const juce::Array<juce::var>& arguments, int index)
    {
        // A missing argument becomes a void var, so the helpers below need no length check of
        // their own. Only the upper end is tested: the index must not be negative.
        return index < arguments.size() ? arguments.getReference (index) : juce::var();
    }

    juce::String textArg (const juce::Array<juce::var>& arguments, int index)
    {
        return argument (arguments, index).toString();
    }

    // A number as the page sent it; NaN for anything that is not one.
    double numberArg (const juce::Array<juce::var>& arguments, int index)
    {
        const auto v = argument (arguments, index);
        // The type is tested first because a var holding text would convert too, "12" becoming
        // 12.0. A boolean passes and counts as 0 or 1.
        if (v.isInt() || v.isInt64() || v.isDouble() || v.isBool())
            return (double) v;
        return std::numeric_limits<double>::quiet_NaN();
    }

    // True only for a real boolean true: the number 1, the text "true" and a missing argument all
    // give false.
    bool boolArg (const juce::Array<juce::var>& arguments, int index)
    {
        const auto v = argument (arguments, index);
        return v.isBool() && (bool) v;
    }

    // A slot index: rounded to the nearest integer, halves away from zero; -1 when
    // absent, not a finite number, or past what an int holds.
    int slotArg (const juce::Array<juce::var>& arguments, int index)
    {
        const auto d = std::round (numberArg (arguments, index));
        // The range is tested while the value is still a double, since casting one that an int
        // cannot hold is undefined behaviour. So 2.5 gives 3 and 1e10 gives -1; NaN survives the
        // rounding and fails the isfinite test.
        if (! std::isfinite (d) || d < (double) std::numeric_limits<int>::min()
            || d > (double) std::numeric_limits<int>::max())
            return -1;
        return (int) d;
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();
        // The var takes a counted reference before any property is set, so the object is freed
        // even if setting one throws.
        const juce::var out (o);
        for (const auto& [key, value] : members)
            o->setProperty (key, value);
        return out;
    }

    // The bytes are copied into a vector the resource owns; the name serves only to pick the MIME
    // type.
    web::Resource copyOf (const char* data, int size, const juce::String& name)
    {
        const auto* bytes = reinterpret_cast<const std::byte*> (data);
        return { std::vector<std::byte> (bytes, bytes + size), RackEditor::mimeFor (name) };
    }
}

//==============================================================================
void applyCompareTrim (CompareTrim& trim, RackChain& chain, juce::uint64 revision, double gainDb, bool forBypass,
                       std::optional<bool> rackBypassed)
{
    // The finite test comes before the clamp, so +infinity ends as 0 dB and not as 12, while a
    // plain 20 becomes 12.
    const auto db = std::isfinite (gainDb) ? juce::jlimit (-12.0, 12.0, gainDb) : 0.0;
    trim.gainDb.store ((float) db);
    trim.revisionAtSet = revision;
    trim.forBypass = forBypass;
    // Tested on the value narrowed to float, as it was stored. FLT_MIN is the smallest normal
    // float, so 0 and denormals such as 1e-40 count as no trim.
    trim.active = std::abs ((float) db) > FLT_MIN;
    // Without a value the chain's bypass stays as it is, which is different from passing false.
    if (rackBypassed)
        chain.setRackBypassed (*rackBypassed);
}

void applyCompareDuck (CompareDuck& duck, bool down)
{
    // The start time is stored before the flag, so that it is already in place when the flag goes
    // up. A repeated down restarts the time; going up leaves the old one behind.
    if (down)
        duck.sinceMs.store (clock::millisecondCounter());
    duck.down.store (down);
}

//==============================================================================
RackEditor::SinglePage::SinglePage() : juce::WebBrowserComponent (juce::WebBrowserComponent::Options {}) {}

RackEditor::SinglePage::~SinglePage() = default;

bool RackEditor::SinglePage::allows (const juce::String& root, const juce::String& url)
{
    // While root is empty nothing may load, not even an empty address. The comparison covers the
    // query too, so the server's address without its key is refused.
    return root.isNotEmpty() && url == root;
}

bool RackEditor::SinglePage::pageAboutToLoad (const juce::String& url)
{
    return allows (root, url);
}

//==============================================================================
void RackEditor::enableWebViews (bool enabled) { webViews.store (enabled); }

bool RackEditor::webViewsEnabled()
{
    // The web view embeds a window of the X display; without one there is none.
    return webViews.load() && platform::environment ("DISPLAY").isNotEmpty();
}

juce::Rectangle<int> RackEditor::initialBounds (std::optional<juce::Rectangle<int>> userArea)
{
    if (! userArea)
        return { 1100, 760 };
    // The margins come off first, then the cap, then the floor: 1024 x 768 gives 944 x 628, and
    // 500 x 500 gives 520 x 420. The floors equal the minimum that the constructor passes to
    // setResizeLimits, so they must change together.
    return { juce::jmax (520, juce::jmin (1100, userArea->getWidth() - 80)),
             juce::jmax (420, juce::jmin (760, userArea->getHeight() - 140)) };
}

int RackEditor::lineCount (const juce::String& text)
{
    if (text.isEmpty())
        return 0;
    int breaks = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '\n')
            ++breaks;
        else if (c == '\r')
        {
            ++breaks;
            // A carriage return followed by a line feed is one break, so "a\r\nb\n" has two breaks
            // and counts as 3 lines. After a final carriage return this reads the string's
            // terminating null, which matches nothing.
            if (*p == '\n')
                ++p;
        }
    }
    return breaks + 1;
}

juce::String RackEditor::mimeFor (const juce::String& name)
{
    static const std::pair<const char*, const char*> types[] = {
        { ".html", "text/html;charset=utf-8" },   { ".htm", "text/html;charset=utf-8" },
        { ".css", "text/css;charset=utf-8" },     { ".js", "text/javascript;charset=utf-8" },
        { ".json", "application/json;charset=utf-8" }, { ".svg", "image/svg+xml;charset=utf-8" },
        { ".txt", "text/plain;charset=utf-8" },   { ".png", "image/png" },
        { ".jpg", "image/jpeg" },                 { ".jpeg", "image/jpeg" },
        { ".gif", "image/gif" },                  { ".webp", "image/webp" },
        { ".ico", "image/x-icon" },               { ".woff2", "font/woff2" },
        { ".woff", "font/woff" },                 { ".ttf", "font/ttf" },
        { ".otf", "font/otf" },
    };
    // Each ending starts with its only dot, so no name can match two of them and the order of the
    // table does not matter.
    for (const auto& [ending, type] : types)
        if (name.endsWithIgnoreCase (ending))
            return type;
    return "application/octet-stream";
}

std::optional<web::Resource> RackEditor::resource (const juce::String& path)
{
    const auto slash = path.indexOfChar ('/');
    // Everything up to the first slash is dropped, so "/fonts/InstrumentSans.woff2" becomes
    // "fonts/InstrumentSans.woff2". A path with no slash gives an empty name and therefore no
    // resource. The name is only compared with two fixed ones, and no file is opened.
    const auto name = path == "/" ? juce::String ("index.html") : (slash < 0 ? juce::String() : path.substring (slash + 1));
    if (name == "index.html")
        return copyOf (UiData::index_html, UiData::index_htmlSize, name);
    if (name == "fonts/InstrumentSans.woff2")
        return copyOf (UiData::InstrumentSans_woff2, UiData::InstrumentSans_woff2Size, name);
    return std::nullopt;
}

//==============================================================================
template <typename Operation>
web::NativeFunction RackEditor::fromPage (Operation operation)
{
    juce::WeakReference<RackEditor> editor (this);
    return [editor, operation] (const juce::Array<juce::var>& arguments, web::Completion complete) {
        auto answer = operation (arguments);
        // Checked after the operation because the editor may go away while it runs. The operation
        // itself runs unchecked, so whatever it captures must not depend on the editor being
        // alive.
        if (editor.get() != nullptr && complete)
            complete (answer);
    };
}

ToolReply RackEditor::answerPageCallLater (StillWanted stillWanted, web::Completion complete)
{
    return [stillWanted = std::move (stillWanted), complete = std::move (complete)] (const juce::var& answer) {
        // An empty stillWanted counts as no longer wanted, so the answer is dropped in that case
        // too.
        if (stillWanted && stillWanted() && complete)
            complete (answer);
    };
}

web::NativeFunction RackEditor::fromPageLater()
{
    juce::WeakReference<RackEditor> editor (this);
    auto* bridge = &parts.bridge;
    return [editor, bridge] (const juce::Array<juce::var>& arguments, web::Completion complete) {
        StillWanted stillWanted = [editor] { return editor.get() != nullptr; };
        // This takes a copy of stillWanted, which the next line moves from, so the two lines
        // cannot be swapped. The bridge and the reply then ask the same question, each with its
        // own copy.
        auto reply = answerPageCallLater (stillWanted, std::move (complete));
        bridge->callAsync (textArg (arguments, 0), argument (arguments, 1), std::move (reply), std::move (stillWanted));
    };
}

web::Options RackEditor::webOptions()
{
    using Args = juce::Array<juce::var>;
    auto* bridge = &parts.bridge;
    // The copy binds the same references but has its own copies of the callbacks, so the lambdas
    // below never reach into the editor for them.
    auto rack = parts; // references to the processor's parts, which outlive every page call
    juce::WeakReference<RackEditor> editor (this);

    return web::Options {}
        .withNativeIntegrationEnabled()
        .withResourceProvider ([] (const juce::String& path) { return resource (path); })
        .withNativeFunction ("state", fromPage ([bridge] (const Args& a) { return bridge->state (argument (a, 0)); }))
        .withNativeFunction ("call", fromPageLater())
        .withNativeFunction ("setName", fromPage ([bridge] (const Args& a) { return bridge->setName (textArg (a, 0)); }))
        .withNativeFunction ("openEditor", fromPage ([bridge] (const Args& a) { return bridge->openEditor (slotArg (a, 0)); }))
        .withNativeFunction ("closeEditor", fromPage ([bridge] (const Args& a) { return bridge->closeEditor (slotArg (a, 0)); }))
        .withNativeFunction ("chatSend", fromPage ([bridge] (const Args& a) { return bridge->chatSend (textArg (a, 0)); }))
        .withNativeFunction ("copyDiagnostics", fromPage ([rack] (const Args&) {
            const auto text = rack.diagnostics ? rack.diagnostics() : juce::String();
            if (rack.copyToClipboard)
                rack.copyToClipboard (text);
            else
                juce::SystemClipboard::copyTextToClipboard (text);
            return object ({ { "ok", true }, { "lines", lineCount (text) } });
        }))
        .withNativeFunction ("openUpdate", fromPage ([rack] (const Args&) {
            return rack.openUpdate ? rack.openUpdate() : juce::var();
        }))
        .withNativeFunction ("dismissNotice", fromPage ([rack] (const Args& a) {
            return rack.dismissNotice ? rack.dismissNotice (textArg (a, 0)) : juce::var();
        }))
        .withNativeFunction ("compareTrim", fromPage ([rack] (const Args& a) {
            const auto db = a.size() > 0 ? numberArg (a, 0) : 0.0;
            // Only a real boolean here touches the rack bypass; a missing or null third argument
            // leaves it alone.
            const auto third = argument (a, 2);
            applyCompareTrim (rack.trim, rack.chain, rack.dispatcher.revision(), db, boolArg (a, 1),
                              third.isBool() ? std::optional<bool> ((bool) third) : std::nullopt);
            // The gain is read back after clamping, so a page that asked for 20 dB learns that it
            // got 12.
            return object ({ { "ok", true },
                             { "result", (double) rack.trim.gainDb.load() },
                             { "rack_bypassed", rack.chain.isRackBypassed() } });
        }))
        .withNativeFunction ("compareDuck", fromPage ([rack] (const Args& a) {
            applyCompareDuck (rack.duck, boolArg (a, 0));
            return object ({ { "ok", true } });
        }))
        .withNativeFunction ("matchLoudness", fromPage ([rack] (const Args& a) {
            // Without a boolean this is a plain query: the setting stays and its present value is
            // the answer.
            if (const auto choice = argument (a, 0); choice.isBool())
                rack.matchLoudness.store ((bool) choice);
            return UiBridge::ok (rack.matchLoudness.load());
        }))
        .withNativeFunction ("typing", [editor] (const Args& a, web::Completion complete) {
            // Not wrapped by fromPage, because this one needs the editor's own web view and so
            // must check the editor before acting. The call is answered even when there is nothing
            // to set.
            if (auto* e = editor.get(); e != nullptr && e->webView != nullptr)
                hostKeys::setTyping (*e->webView, boolArg (a, 0));
            if (complete)
                complete ({});
        })
        .withNativeFunction ("chatStop", fromPage ([bridge] (const Args&) { return bridge->chatStop(); }))
        .withNativeFunction ("chatNew", fromPage ([bridge] (const Args&) { return bridge->chatNew(); }))
        .withNativeFunction ("chatOpen", fromPage ([bridge] (const Args& a) { return bridge->chatOpen (textArg (a, 0)); }))
        .withNativeFunction ("chatDiagnostics", fromPage ([bridge] (const Args&) { return bridge->chatDiagnostics(); }));
}

//==============================================================================
RackEditor::RackEditor (juce::AudioProcessor& processor, Parts rackParts)
    : juce::AudioProcessorEditor (processor), parts (std::move (rackParts))
{
    // The web view forks this process when it is made: the server, its socket and
    // its threads come after, so the copy has none of them.
    if (webViewsEnabled())
    {
        webView = std::make_unique<SinglePage>();
        addAndMakeVisible (*webView);
    }

    pageServer = std::make_unique<PageServer> (webOptions());
    if (pageServer->start())
    {
        // Kept as a copy because removeUrlFile still needs the address after the destructor has
        // dropped the server.
        servedUrl = pageServer->url();
        if (webView != nullptr)
        {
            // The root must be set before the navigation starts, or pageAboutToLoad would refuse
            // the page.
            webView->root = servedUrl;
            webView->goToURL (webView->root);
        }
        writeUrlFile();
    }
    else
    {
        log ("the page cannot be served: no loopback port or no random key");
    }

    setResizable (true, true);
    setResizeLimits (520, 420, 1400, 1200);
    // The displays are asked only where there is an X display to ask.
    std::optional<juce::Rectangle<int>> area;
    if (platform::environment ("DISPLAY").isNotEmpty())
        if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            area = display->userArea;
    const auto size = initialBounds (area);
    // Changing the size calls resized, which gives the web view its bounds, so the view has to
    // exist by now.
    setSize (size.getWidth(), size.getHeight());
}

RackEditor::~RackEditor()
{
    // The typing claim is withdrawn while the web view still exists, since the call needs the live
    // object. The server goes before the view, so its threads have ended by the time the view is
    // destroyed.
    if (webView != nullptr)
        hostKeys::forget (*webView);
    applyCompareTrim (parts.trim, parts.chain, parts.dispatcher.revision(), 0.0, false, false);
    pageServer.reset();
    removeUrlFile();
    webView.reset();
}

juce::String RackEditor::pageUrl() const
{
    return servedUrl;
}

void RackEditor::writeUrlFile()
{
    const auto path = platform::environment ("DORVEL_PAGE_URL_FILE");
    // A relative path is ignored, as juce::File expects an absolute one.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return;
    urlFile = juce::File (path);
    // The address contains the server's key, hence the private file. On failure urlFile is
    // cleared, so that removeUrlFile leaves whatever is at that path alone.
    if (! platform::writePrivateFile (urlFile, pageUrl() + "\n"))
    {
        log ("cannot write the page address to " + urlFile.getFullPathName());
        urlFile = juce::File();
    }
}

void RackEditor::removeUrlFile()
{
    // Another editor may have written its own address there since.
    // Read back as the small regular file written there, never through a link.
    juce::MemoryBlock bytes;
    // An unset urlFile means nothing was written, and the test stops there. Trimming removes the
    // newline that writeUrlFile added, so the text can equal the address exactly.
    if (urlFile != juce::File() && readAtMost (urlFile, 64 * 1024, bytes, Links::refuse)
        && textFromUntrustedBytes (bytes.getData(), bytes.getSize()).trim() == servedUrl)
        urlFile.deleteFile();
}

void RackEditor::compareTrim (double gainDb, bool forBypass, std::optional<bool> rackBypassed)
{
    // The revision is read at the moment of the call, just as for the page's own compareTrim.
    applyCompareTrim (parts.trim, parts.chain, parts.dispatcher.revision(), gainDb, forBypass, rackBypassed);
}

void RackEditor::compareDuck (bool down)
{
    applyCompareDuck (parts.duck, down);
}

void RackEditor::paint (juce::Graphics& g)
{
    // This plain background is all the window shows when no web view was made.
    g.fillAll (juce::Colour (0xff17181c));
}

void RackEditor::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
}
}
