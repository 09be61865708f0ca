// chat.json as the user may leave it: whatever the bytes, reading the file never
// fails unsafely, and a configuration read without an error is one the engines
// can use (a hosted one with a valid endpoint and a token of sane form).
#include "chat/ChatConfig.h"
#include "fuzz/FuzzSupport.h"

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
        ::setenv ("DORVEL_CHAT_CONFIG", file.getFile().getFullPathName().toRawUTF8(), 1);
    }

    juce::ScopedJuceInitialiser_GUI framework;
    fuzzing::QuietLogger quiet;
    juce::TemporaryFile file { ".json" };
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
    if (! w.file.getFile().replaceWithData (data, size) && size > 0)
        std::abort();

    const auto config = ChatConfig::load();
    if (config.error.isNotEmpty())
        return 0;
    if (config.engine == "hosted")
    {
        if (! ChatConfig::validHostedEndpoint (config.endpoint, config.allowLocalHttp) || config.endpoint.endsWithChar ('/')
            || config.accessToken.isEmpty() || config.accessToken.containsAnyOf ("\r\n\t "))
            std::abort();
    }
    else if (config.engine == "claude-code")
    {
        if (config.effort.isEmpty())
            std::abort();
    }
    else
    {
        std::abort(); // an unknown engine is always an error
    }
    return 0;
}
