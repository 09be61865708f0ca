#pragma once

#include "dispatch/AsyncTools.h"
#include "window/WebViewOptions.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <memory>
#include <optional>

namespace dorvel
{
class PageServer;
class RackChain;
class ToolDispatcher;
class UiBridge;
struct CompareDuck;
struct CompareTrim;

// The page's "compareTrim": the trim in dB (non-finite as 0, clamped to
// -12..+12), the rack revision it belongs to, whether it is a rack-off
// comparison, and active while not 0 dB; a given `rackBypassed` also switches
// the live chain's rack bypass. Message thread.
void applyCompareTrim (CompareTrim&, RackChain&, juce::uint64 revision, double gainDb, bool forBypass,
                       std::optional<bool> rackBypassed);

// The page's "compareDuck": down (with the millisecond counter) or up.
void applyCompareDuck (CompareDuck&, bool down);

// The plug-in's editor: one web view that shows the page compiled into the
// plug-in, served with its native functions by the editor's own `PageServer` on
// loopback. Nothing of the rack lives here: the editor is made when the host opens
// the window and destroyed when it closes it, and ends any listening comparison
// as it goes. Message thread.
class RackEditor : public juce::AudioProcessorEditor
{
public:
    // What the editor reaches of the rack; the processor outlives it.
    struct Parts
    {
        UiBridge& bridge;
        ToolDispatcher& dispatcher;
        RackChain& chain;
        CompareTrim& trim;
        CompareDuck& duck;
        std::atomic<bool>& matchLoudness;        // one choice for the whole host process
        std::function<juce::String()> diagnostics;
        std::function<juce::var()> openUpdate;   // void when the rack has no client status
        std::function<juce::var (const juce::String& id)> dismissNotice; // likewise
        std::function<void (const juce::String&)> copyToClipboard; // the system clipboard when empty
    };

    // The web view: it shows the one page of its editor's server and refuses to go
    // anywhere else.
    class SinglePage : public juce::WebBrowserComponent
    {
    public:
        SinglePage();
        ~SinglePage() override;

        // Only `root`, exactly.
        bool pageAboutToLoad (const juce::String& url) override;
        static bool allows (const juce::String& root, const juce::String& url);

        juce::String root;
    };

    RackEditor (juce::AudioProcessor&, Parts);

    // Withdraws the page's typing claim, ends any listening comparison (rack bypass
    // off, trim back to 0 dB and inactive), stops the page server (waiting calls
    // are cancelled) and drops the web view.
    ~RackEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    // The web view's options: native integration, the resource provider and the
    // seventeen native functions in the page's order.
    web::Options webOptions();

    // The page and its font, fresh copies, by the path the page asks for.
    static std::optional<web::Resource> resource (const juce::String& path);
    static juce::String mimeFor (const juce::String& name);

    // The editor's size on a display of this user area (none: 1100 x 760).
    static juce::Rectangle<int> initialBounds (std::optional<juce::Rectangle<int>> userArea);

    // Lines of a text as the page counts them: 0 for none, else line breaks + 1.
    static int lineCount (const juce::String&);

    // Wraps an operation from the argument list to one answer as a native function
    // that answers at once, and only while this editor lives.
    template <typename Operation>
    web::NativeFunction fromPage (Operation operation);

    // The `call` native function: answered when the tool answers, while this editor lives.
    web::NativeFunction fromPageLater();
    static ToolReply answerPageCallLater (StillWanted stillWanted, web::Completion complete);

    void compareTrim (double gainDb, bool forBypass, std::optional<bool> rackBypassed);
    void compareDuck (bool down);

    SinglePage* page() const noexcept { return webView.get(); }
    const PageServer* server() const noexcept { return pageServer.get(); }
    // The URL the web view shows; empty when the server could not start.
    juce::String pageUrl() const;

    // Whether editors make a web view (they need an X display; headless tests turn
    // them off). The page server runs either way.
    static void enableWebViews (bool);
    static bool webViewsEnabled();

private:
    void writeUrlFile();
    void removeUrlFile();

    Parts parts;
    std::unique_ptr<SinglePage> webView;
    std::unique_ptr<PageServer> pageServer;
    juce::String servedUrl;
    juce::File urlFile;

    JUCE_DECLARE_WEAK_REFERENCEABLE (RackEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RackEditor)
};
}
