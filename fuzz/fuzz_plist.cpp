// Property lists and the state documents around them: whatever the bytes, reading
// never fails unsafely, and what reads writes back and reads back equal.
#include "discovery/PluginStateBlobs.h"
#include "discovery/PropertyListStandIn.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace dorvel;

    plist::Value value;
    if (plist::read (data, size, value))
    {
        juce::MemoryBlock written;
        if (! plist::writeBinary (value, written))
            std::abort();
        plist::Value back;
        if (! plist::read (written.getData(), written.getSize(), back) || back != value)
            std::abort();
    }

    // An Audio Unit's class info and the framework's VST3 state document.
    PluginStateBlobs::blobsOfState ("AudioUnit", data, size);
    PluginStateBlobs::blobsOfState ("VST3", data, size);

    const juce::MemoryBlock state (data, size);
    juce::MemoryBlock next;
    if (PluginStateBlobs::stateWithBlob ("AudioUnit", state, "data", juce::MemoryBlock ("piece", 5), "Warm", next))
    {
        auto blobs = PluginStateBlobs::blobsOfState ("AudioUnit", next.getData(), next.getSize());
        bool found = false;
        for (auto& b : blobs)
            found = found || (b.key == "data" && b.data == juce::MemoryBlock ("piece", 5));
        if (! found)
            std::abort();
    }
    return 0;
}
