// The project-state restore: whatever bytes the host hands over, the restore
// never fails unsafely; a failed restore hands the host's bytes back exactly;
// and what the rack then writes restores into a new rack that hands it back
// exactly and writes the same slots again.
#include "rack/RackPreset.h"
#include "rack/SafeJson.h"
#include "rack/SessionState.h"
#include "rack/UntrustedText.h"
#include "tests/support/TestPluginFormat.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdlib>

namespace
{
using namespace dorvel;

// Log lines of the rack are dropped: the fuzzer's output stays readable.
struct QuietLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

struct World
{
    World()
    {
        juce::Logger::setCurrentLogger (&quiet);
        testing::addTestFormats (formats);
        scripts.push_back (testing::registerScript (testing::scripts::gain().named ("Fuzz Gain").withIdentifier ("fuzz:gain")));
        scripts.push_back (testing::registerScript (testing::scripts::manyKinds().withIdentifier ("fuzz:kinds")));
        scripts.push_back (testing::registerScript (
            testing::scripts::gain().named ("Fuzz Empty").withIdentifier ("fuzz:empty").withEmptyState()));
        scripts.push_back (testing::registerScript (testing::scripts::gain().named ("Held Gain").withIdentifier ("fuzz:held")));
    }

    juce::ScopedJuceInitialiser_GUI framework; // this thread is the message thread
    QuietLogger quiet;
    juce::AudioPluginFormatManager formats;
    std::vector<testing::ScriptHandle> scripts;
};

World& world()
{
    static World w;
    return w;
}

// A rack as the processor wires it, with hooks that hold what they are given.
struct Rack
{
    Rack()
        : chain (world().formats), undo (chain)
    {
        chain.setHoldReasonHook ([] (const juce::PluginDescription& d)
        { return d.name.startsWith ("Held") ? juce::String ("held after a crash") : juce::String(); });
        chain.setMovedPluginLookup ([] (const juce::PluginDescription& d) -> std::optional<juce::PluginDescription>
        {
            if (d.fileOrIdentifier == "fuzz:moved")
                return world().scripts[0].description();
            return std::nullopt;
        });
        SessionState::Hooks hooks;
        hooks.instanceName = [this] { return name; };
        hooks.applyInstanceName = [this] (const juce::String& n) { name = n; };
        hooks.trackInfo = [this] { return track; };
        hooks.restoreTrackInfo = [this] (const juce::var& t) { track = t.isObject() ? t : juce::var(); };
        hooks.restoreConversation = [this] (const juce::var& c) { session->setConversation (c); };
        session = std::make_unique<SessionState> (chain, undo, hooks);
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock b;
        session->getState (b);
        return b;
    }

    RackChain chain;
    UndoStack undo;
    juce::String name = "Rack";
    juce::var track;
    std::unique_ptr<SessionState> session;
};

bool isWholeState (const juce::MemoryBlock& b)
{
    if (b.isEmpty() || b[b.getSize() - 1] != 0)
        return false;
    juce::var v;
    if (SafeJson::parse (textFromUntrustedBytes (b.getData(), b.getSize()), v).failed())
        return false;
    const auto version = RackPreset::versionOf (v);
    return v.getDynamicObject() != nullptr && ! v.isArray() && version && (*version == 1 || *version == 2)
           && v["slots"].isArray();
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > (1 << 20))
        return 0;
    world();

    // The first byte says whether the host asked for safe mode.
    const bool safe = (data[0] & 1) != 0;
    const juce::MemoryBlock host (data, size);

    Rack rack;
    rack.session->setState (data, (int) size, safe);
    if (rack.session->isPending())
        std::abort();

    const auto status = rack.session->restoreStatus();
    if (status == SessionState::restoreFailed && ! (rack.save() == host))
        std::abort(); // a failed restore loses nothing the host saved

    // A conversation spliced into whatever is published keeps it a whole state.
    juce::DynamicObject::Ptr chat = new juce::DynamicObject();
    chat->setProperty ("version", 1);
    rack.session->setConversation (chat.get());
    rack.session->restoreSummary();
    rack.session->restoreVar();

    // What the rack writes of itself restores into a new rack exactly.
    if (rack.session->refresh() == nullptr)
        std::abort();
    const auto own = rack.save();
    if (! isWholeState (own))
        std::abort();

    Rack next;
    next.session->setState (own.getData(), (int) own.getSize(), false);
    if (next.session->restoreStatus() != SessionState::restoreDone)
        std::abort();
    if (! (next.save() == own))
        std::abort();
    // Written again by the new rack: the same slots, plug-ins, states and labels.
    // (Numbers inside the objects that placeholders keep may move in their last
    // digits: the framework writes doubles with fewer digits than it reads.)
    if (next.session->refresh() == nullptr)
        std::abort();
    const auto again = next.save();
    juce::var a, b;
    SafeJson::parse (textFromUntrustedBytes (own.getData(), own.getSize()), a);
    SafeJson::parse (textFromUntrustedBytes (again.getData(), again.getSize()), b);
    auto same = [] (const juce::var& x, const juce::var& y)
    { return juce::JSON::toString (x, true, 15) == juce::JSON::toString (y, true, 15); };
    if (a["slots"].size() != b["slots"].size())
        std::abort();
    for (auto* key : { "instance_name", "output_gain_db", "pan" })
        if (! same (a[key], b[key]))
            std::abort();
    for (int i = 0; i < a["slots"].size(); ++i)
        for (auto* key : { "plugin", "state_b64", "preset_name", "bypassed", "preset_edited" })
            if (! same (a["slots"][i][key], b["slots"][i][key]))
                std::abort();
    return 0;
}
