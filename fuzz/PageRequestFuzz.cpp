// The editor's page server, sent any bytes as an HTTP request over a real
// loopback connection: it answers with at most one whole response (a status line,
// headers and a body of the length it states) and closes the connection, and never
// fails unsafely. "@KEY@" and "@PORT@" in the input become the server's key and
// port, so the fuzzer reaches the calls behind the key.
#include "fuzz/FuzzSupport.h"
#include "window/PageServer.h"

#include <cstdint>
#include <cstdlib>

namespace
{
using namespace dorvel;

web::Resource resourceOf (const char* text, const char* mimeType)
{
    web::Resource r;
    for (auto* p = text; *p != 0; ++p)
        r.data.push_back (static_cast<std::byte> (*p));
    r.mimeType = mimeType;
    return r;
}

struct World
{
    World()
    {
        juce::Logger::setCurrentLogger (&quiet);
        auto options = web::Options {}
                           .withNativeIntegrationEnabled()
                           .withResourceProvider ([] (const juce::String& path) -> std::optional<web::Resource> {
                               if (path == "/" || path == "/index.html")
                                   return resourceOf ("<html><head><title>t</title></head><body></body></html>", "text/html");
                               if (path == "/app.js")
                                   return resourceOf ("let a = 1;", "text/javascript");
                               return std::nullopt;
                           })
                           .withNativeFunction ("echo", [] (const juce::Array<juce::var>& a, web::Completion done) {
                               done (a.isEmpty() ? juce::var() : a[0]);
                           })
                           .withNativeFunction ("twice", [] (const juce::Array<juce::var>& a, web::Completion done) {
                               done (a.size());
                               done ("again");
                           });
        PageServer::Settings settings;
        settings.firstPort = 47400;
        settings.lastPort = 47499;
        settings.readTimeoutMs = 2000;
        // Calls run on the connection's own thread: no message loop is needed.
        settings.post = [] (std::function<void()> job) {
            job();
            return true;
        };
        server = std::make_unique<PageServer> (std::move (options), std::move (settings));
        if (! server->start())
            std::abort();
    }

    juce::ScopedJuceInitialiser_GUI framework;
    fuzzing::QuietLogger quiet;
    std::unique_ptr<PageServer> server;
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
    std::string bytes (reinterpret_cast<const char*> (data), size);
    bytes = fuzzing::replaced (bytes, "@KEY@", w.server->key().toStdString());
    bytes = fuzzing::replaced (bytes, "@PORT@", std::to_string (w.server->port()));

    const auto result = fuzzing::exchange (w.server->port(), bytes, 8000, false);
    if (! result.connected || ! result.closed)
        std::abort();
    if (result.answer.empty())
        return 0; // the request never ended: nothing is answered

    // One whole response: its body is exactly as long as it says.
    const auto& a = result.answer;
    const auto headEnd = a.find ("\r\n\r\n");
    if (a.rfind ("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos)
        std::abort();
    const auto lengthAt = a.find ("Content-Length: ");
    if (lengthAt == std::string::npos || lengthAt > headEnd)
        std::abort();
    const auto length = std::strtoull (a.c_str() + lengthAt + 16, nullptr, 10);
    if (a.size() - (headEnd + 4) != length)
        std::abort();
    return 0;
}
