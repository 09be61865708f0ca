/*
 * Talks to the editor's page server over a raw loopback connection and builds the rig that the
 * editor tests open editors from. A request usually goes from invokeBody through invokeRequest to
 * httpExchange, which sends it on a second thread while the caller keeps the message loop running.
 * The answer is read until the connection ends or time runs out, then split into status, headers
 * and body.
 */
#include "tests/window/WindowTestSupport.h"

#include "dispatch/LoopbackSocket.h"
#include "tests/support/MessageThread.h"

#include <future>

namespace dorvel::testing
{
juce::var HttpReply::json() const
{
    juce::var value;
    (void) SafeJson::parse (juce::String::fromUTF8 (body.data(), (int) body.size()), value);
    return value;
}

HttpReply sendRequest (int port, const std::string& request, int timeoutMs)
{
    // Connecting has its own limit, apart from timeoutMs; a failure gives the default reply with
    // status 0.
    auto socket = LoopbackSocket::connect (port, 2000);
    if (socket == nullptr)
        return {};
    return sendRequestOn (*socket, request, timeoutMs);
}

HttpReply sendRequestOn (LoopbackSocket& connection, const std::string& request, int timeoutMs)
{
    HttpReply reply;
    // A server that closes or resets the connection before it has the whole request
    // (it stopped, or refused the call after its head) ends the sending; whatever it
    // answered is read below.
    (void) connection.sendAll (request.data(), request.size(), timeoutMs, {});
    std::string received;
    char buffer[8192];
    // Started after sending, so the reading gets the full timeoutMs. The unsigned difference stays
    // right when the counter wraps.
    const auto start = juce::Time::getMillisecondCounter();
    while (juce::Time::getMillisecondCounter() - start < (juce::uint32) timeoutMs)
    {
        // Short waits let the loop recheck its deadline. Zero bytes just means another round; a
        // negative result ends the reading, and what has arrived is still parsed.
        const auto got = connection.readWhenReady (buffer, sizeof (buffer), 100);
        if (got < 0)
            break;
        received.append (buffer, (size_t) got);
    }

    const auto headEnd = received.find ("\r\n\r\n");
    if (headEnd == std::string::npos)
        return reply;
    const auto head = juce::String (received.substr (0, headEnd));
    reply.body = received.substr (headEnd + 4);
    // Splits at each single character, so every CRLF leaves an empty entry that the loop below
    // skips.
    const auto lines = juce::StringArray::fromTokens (head, "\r\n", "");
    // "HTTP/1.1 200 OK" gives 200; a line without a second word gives 0.
    reply.status = juce::StringArray::fromTokens (lines[0], " ", "")[1].getIntValue();
    // Cuts at the first colon only, so a value may contain more. A repeated header keeps its last
    // value.
    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].isNotEmpty())
            reply.headers[lines[i].upToFirstOccurrenceOf (":", false, false).trim().toLowerCase().toStdString()]
                = lines[i].fromFirstOccurrenceOf (":", false, false).trim().toStdString();
    return reply;
}

HttpReply httpExchange (int port, const std::string& request, int timeoutMs)
{
    auto answer = std::async (std::launch::async, [=] { return sendRequest (port, request, timeoutMs); });
    pumpUntil ([&] { return answer.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; },
               timeoutMs + 5000);
    return answer.get();
}

std::string invokeRequest (int port, const juce::String& key, const juce::String& body, const std::string& extraHeaders)
{
    // Content-Length counts UTF-8 bytes, not characters: "é" adds 2. Any extraHeaders must end in
    // CRLF themselves, as they are spliced in directly.
    const auto bytes = body.toStdString();
    return "POST /__juce__/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
           + "\r\nContent-Type: application/json\r\nX-Sonivane-Key: " + key.toStdString() + "\r\n" + extraHeaders
           + "Content-Length: " + std::to_string (bytes.size()) + "\r\n\r\n" + bytes;
}

juce::String invokeBody (const juce::String& name, const juce::String& paramsJson, int resultId)
{
    // The name is quoted and escaped, but paramsJson goes in untouched and must already be JSON,
    // such as "[]".
    return "{\"name\":" + juce::JSON::toString (name) + ",\"params\":" + paramsJson
           + ",\"resultId\":" + juce::String (resultId) + "}";
}

IdleProcessor::IdleProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
}

EditorRig::EditorRig (UiBridge::Hooks hooks, bool withRenderer)
    : rack (withRenderer), bridge (*rack.dispatcher, *rack.chain, std::move (hooks))
{
    // A static switch, not one per rig: a test that wants web views has to enable them after
    // building its rig.
    RackEditor::enableWebViews (false);
}

EditorRig::~EditorRig() = default;

std::unique_ptr<RackEditor> EditorRig::openEditor()
{
    // The editor works on the rig's own members and its callbacks capture this, so it must be
    // destroyed before the rig. Copied text lands in the clipboard list, not the system's.
    return std::make_unique<RackEditor> (processor, RackEditor::Parts {
        bridge, *rack.dispatcher, *rack.chain, trim, duck, matchLoudness, [this] { return diagnosticsText; }, {}, {},
        [this] (const juce::String& text) { clipboard.add (text); } });
}
}
