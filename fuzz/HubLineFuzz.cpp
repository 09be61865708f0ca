// The session hub's request lines, sent over a real loopback connection to a
// private hub: whatever the bytes, the hub answers every line it takes with one
// reply line (a JSON object with "ok"), closes the connection when the client
// is done, and never fails unsafely. "@TOKEN@" and "@INSTANCE@" in the input
// become the hub's token and its rack's id, so the fuzzer reaches the tools.
#include "dispatch/SessionHub.h"
#include "fuzz/FuzzSupport.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
using namespace dorvel;

struct World
{
    World()
    {
        juce::Logger::setCurrentLogger (&quiet);
        ::setenv ("DORVEL_HUB_FILE", discoveryFile.getFile().getFullPathName().toRawUTF8(), 1);

        SessionHub::Options options;
        // Jobs run on the connection's own thread: no message loop is needed.
        options.poster = [] (std::function<void()> job) {
            job();
            return true;
        };
        options.random = [] (void* buffer, std::size_t size) {
            std::memset (buffer, 0x5a, size);
            return true;
        };
        options.firstPort = 47300;
        options.lastPort = 47399;
        options.toolTimeoutMs = 200;
        options.writeTimeoutMs = 2000;
        hub = std::make_unique<SessionHub> (options);
        instance = hub->registerAsyncInstance ("Fuzz Rack", [] (const juce::String& tool, const juce::var& args,
                                                                 ToolReply reply, StillWanted stillWanted) {
            if (tool == "echo")
                reply (toolResult (args));
            else if (tool == "wanted")
                reply (toolResult (stillWanted()));
            else if (tool == "silent")
                return; // answers never: the hub's time limit ends the call
            else if (tool == "throw")
                throw std::runtime_error ("fuzz");
            else
                reply (toolError ("unknown tool " + tool));
        });
        for (int i = 0; i < 32; ++i)
            token << "5a";
    }

    juce::ScopedJuceInitialiser_GUI framework;
    fuzzing::QuietLogger quiet;
    juce::TemporaryFile discoveryFile { ".json" };
    std::unique_ptr<SessionHub> hub;
    juce::String instance;
    juce::String token;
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
    if (w.hub->port() == 0)
        std::abort();

    std::string bytes (reinterpret_cast<const char*> (data), size);
    bytes = fuzzing::replaced (bytes, "@TOKEN@", w.token.toStdString());
    bytes = fuzzing::replaced (bytes, "@INSTANCE@", w.instance.toStdString());

    const auto result = fuzzing::exchange (w.hub->port(), bytes, 8000, false);
    if (! result.connected)
        std::abort();
    // The hub ends every connection whose client has finished sending.
    if (! result.closed)
        std::abort();

    // Each reply is one line holding a JSON object with a boolean "ok".
    const auto lines = juce::StringArray::fromLines (textFromUntrustedBytes (result.answer.data(), result.answer.size()));
    int replies = 0;
    for (const auto& line : lines)
    {
        if (line.isEmpty())
            continue;
        ++replies;
        juce::var reply;
        if (SafeJson::parse (line, reply).failed() || ! SafeJson::isObject (reply) || ! reply["ok"].isBool())
            std::abort();
    }
    if (replies > (int) std::count (bytes.begin(), bytes.end(), '\n'))
        std::abort();
    return 0;
}
