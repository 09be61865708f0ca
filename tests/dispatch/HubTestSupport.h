#pragma once

#include "dispatch/LoopbackSocket.h"
#include "dispatch/SessionHub.h"
#include "rack/SafeJson.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Scratch.h"

#include <optional>
#include <string>

namespace dorvel::testing
{
// How long a client waits for what must come (a reply, the hub closing): long
// beside a busy machine's delays under a sanitizer, and spent in full only when
// the test fails.
constexpr int hubPatienceMs = 60000;

// A hub client on a real loopback connection. The test thread is also the message
// thread, so every wait here keeps the message loop running: jobs the hub posts
// run meanwhile.
class HubClient
{
public:
    explicit HubClient (int port) : socket (LoopbackSocket::connect (port, 2000)) {}

    bool connected() const { return socket != nullptr; }

    bool send (const std::string& bytes) const
    {
        return socket != nullptr && SessionHub::writeAll (*socket, juce::String::fromUTF8 (bytes.data(), (int) bytes.size()), nullptr);
    }

    // The next line without its LF; nullopt when the hub closed first or the time ran out.
    std::optional<std::string> line (int timeoutMs = hubPatienceMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (;;)
        {
            if (const auto lf = pending.find ('\n'); lf != std::string::npos)
            {
                auto out = pending.substr (0, lf);
                pending.erase (0, lf + 1);
                return out;
            }
            if (closed || socket == nullptr || juce::Time::getMillisecondCounter() > end)
                return std::nullopt;
            readFor (5);
        }
    }

    // Whether the hub closed the connection within the time (any bytes it sent
    // before are kept for `line`).
    bool closedWithin (int timeoutMs = hubPatienceMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! closed && juce::Time::getMillisecondCounter() <= end)
            readFor (5);
        return closed;
    }

    // One request with the token; the parsed reply (void when none came).
    juce::var call (const juce::String& token, const juce::String& tool, const juce::var& extra = {}, int timeoutMs = hubPatienceMs)
    {
        auto* o = new juce::DynamicObject();
        const juce::var request (o);
        o->setProperty ("token", token);
        o->setProperty ("tool", tool);
        if (auto* more = extra.getDynamicObject())
            for (const auto& p : more->getProperties())
                o->setProperty (p.name, p.value);
        send ((juce::JSON::toString (request, true) + "\n").toStdString());
        return parsed (line (timeoutMs));
    }

    static juce::var parsed (const std::optional<std::string>& text)
    {
        juce::var v;
        if (text)
            SafeJson::parse (juce::String::fromUTF8 (text->data(), (int) text->size()), v);
        return v;
    }

    void close() { socket.reset(); }

private:
    void readFor (int ms)
    {
        pumpMessages (1);
        if (socket->waitReadable (ms) != 1)
            return;
        char buffer[65536];
        const auto got = socket->readSome (buffer, sizeof (buffer));
        if (got > 0)
            pending.append (buffer, (size_t) got);
        else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            closed = true;
    }

    std::unique_ptr<LoopbackSocket> socket;
    std::string pending;
    bool closed = false;
};

// What the discovery file of a running hub says.
struct Advertisement
{
    int port = 0;
    juce::String token;
    juce::var json;
    std::string text;
};

inline Advertisement readAdvertisement (const juce::File& file)
{
    Advertisement a;
    a.text = textOf (file);
    SafeJson::parse (juce::String::fromUTF8 (a.text.data(), (int) a.text.size()), a.json);
    a.port = (int) a.json["port"];
    a.token = a.json["token"].toString();
    return a;
}

// Ports of private hubs in tests, away from the process hub's 41400..41499.
constexpr int testFirstPort = 45600;
constexpr int testLastPort = 45999;

// Hub options as the defaults with `edit` applied.
template <typename Edit>
SessionHub::Options hubOptions (Edit&& edit)
{
    SessionHub::Options o;
    edit (o);
    return o;
}

// The defaults on the test ports.
inline SessionHub::Options testPortOptions()
{
    return hubOptions ([] (auto& o) {
        o.firstPort = testFirstPort;
        o.lastPort = testLastPort;
    });
}

// Hubs made meanwhile advertise in the folder "hubs" of a scratch folder.
struct ScratchHubFolder
{
    ScratchFolder scratch;
    ScopedEnv hubDir { "DORVEL_HUB_DIR", (scratch / "hubs").getFullPathName().toStdString() };
    ScopedEnv hubFile { "DORVEL_HUB_FILE", std::nullopt };
};

// A private hub advertising in a scratch folder, with the test ports.
struct PrivateHubRig : ScratchHubFolder
{
    explicit PrivateHubRig (SessionHub::Options options = {}, bool withPorts = true)
    {
        if (withPorts)
        {
            options.firstPort = testFirstPort;
            options.lastPort = testLastPort;
        }
        hub = std::make_unique<SessionHub> (std::move (options));
    }

    juce::File discoveryFile() const { return SessionHub::hubFile (SessionHub::discovery()); }
    Advertisement advertisement() const { return readAdvertisement (discoveryFile()); }

    std::unique_ptr<SessionHub> hub;
};
}
