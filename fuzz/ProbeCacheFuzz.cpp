// A probe cache file as it may be found in the data folder: whatever the bytes,
// reading it never fails unsafely; a cache read is an object, the card that
// carries it is written as JSON that reads back, and the cache written again from
// it reads again.
#include "dispatch/ProbeRun.h"
#include "dispatch/ToolDispatcher.h"
#include "fuzz/FuzzSupport.h"
#include "rack/JsonWriter.h"
#include "rack/SafeJson.h"

#include <cstdint>
#include <cstdlib>

namespace
{
using namespace dorvel;

struct World
{
    World()
    {
        juce::Logger::setCurrentLogger (&quiet);
        folder.createDirectory();
        ::setenv ("DORVEL_DATA_DIR", folder.getFullPathName().toRawUTF8(), 1);
        description.name = "Fuzz Gain";
        description.pluginFormatName = "VST3";
        description.fileOrIdentifier = "/fuzz/Gain.vst3";
        description.version = "1.0.0";
        description.uniqueId = 7;
        description.deprecatedUid = 7;
        file = ToolDispatcher::probeCacheFile (description);
        file.getParentDirectory().createDirectory();
    }
    ~World() { folder.deleteRecursively(); }

    juce::ScopedJuceInitialiser_GUI framework;
    fuzzing::QuietLogger quiet;
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("dorvel-fuzz-probe-" + juce::String (::getpid()));
    juce::PluginDescription description;
    juce::File file;
};

World& world()
{
    static World w;
    return w;
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& w = world();
    if (! w.file.replaceWithData (data, size) && size > 0)
        std::abort();

    const auto cached = ToolDispatcher::cachedProbe (w.description);
    if (cached.isVoid())
        return 0;
    if (! SafeJson::isObject (cached))
        std::abort();

    // The card that carries it goes out as JSON that reads back.
    juce::DynamicObject::Ptr card = new juce::DynamicObject();
    card->setProperty ("name", "Fuzz Gain");
    const auto answer = probeRun::withMeasured (ToolDispatcher::ok (card.get()), cached);
    juce::var back;
    if (SafeJson::parse (JsonWriter::toLine (answer), back).failed() || ! SafeJson::isObject (back))
        std::abort();

    // Written again as the cache keeps it, it reads again.
    if (! probeRun::writeWhole (w.file, juce::JSON::toString (probeRun::roundedForCache (cached), false)))
        std::abort();
    if (! SafeJson::isObject (ToolDispatcher::cachedProbe (w.description)))
        std::abort();
    return 0;
}
