#include "tests/chat/FakeService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace dorvel::testing
{
namespace
{
    constexpr int stepMs = 20;
    constexpr size_t maxHeaderBytes = 65536;
    constexpr size_t maxRequestBody = 4 * 1024 * 1024;

    int loopbackListener (int backlog, int& port)
    {
        const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof (address);
        if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0 || ::listen (fd, backlog) != 0
            || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &size) != 0)
        {
            ::close (fd);
            return -1;
        }
        port = ntohs (address.sin_port);
        return fd;
    }

    // Waits up to one step for the socket to become readable; -1 on an error.
    int readable (int socket)
    {
        pollfd p { socket, POLLIN, 0 };
        return ::poll (&p, 1, stepMs);
    }
}

juce::String FakeService::Request::header (const juce::String& name) const
{
    for (const auto& line : headers)
        if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase (name))
            return line.fromFirstOccurrenceOf (":", false, false).trim();
    return {};
}

FakeService::Reply FakeService::Reply::json (int status, const juce::String& text)
{
    Reply r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Status";
    r.headers.add ("Content-Type: application/json");
    r.body.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
    return r;
}

FakeService::Reply FakeService::Reply::bytes (int status, const void* data, size_t size)
{
    Reply r;
    r.status = status;
    r.body.append (data, size);
    return r;
}

FakeService::FakeService()
{
    listener = loopbackListener (64, listeningPort);
    if (listener >= 0)
        acceptor = std::thread ([this] { acceptLoop(); });
}

FakeService::~FakeService()
{
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        stopping = true;
        for (const int s : openSockets)
            ::shutdown (s, SHUT_RDWR);
    }
    stopped.notify_all();
    if (acceptor.joinable())
        acceptor.join();
    {
        const std::lock_guard<std::mutex> hold (mutex);
        threads.swap (connections);
    }
    for (auto& t : threads)
        t.join();
    if (listener >= 0)
        ::close (listener);
}

ChatConfig FakeService::config (const juce::String& token) const
{
    ChatConfig c;
    c.engine = "hosted";
    c.endpoint = endpoint();
    c.accessToken = token;
    c.allowLocalHttp = true;
    return c;
}

void FakeService::on (const juce::String& path, Script script)
{
    const std::lock_guard<std::mutex> hold (mutex);
    scripts[path] = std::move (script);
}

void FakeService::otherwise (Script script)
{
    const std::lock_guard<std::mutex> hold (mutex);
    fallback = std::move (script);
}

std::vector<FakeService::Request> FakeService::requests() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return recorded;
}

int FakeService::count (const juce::String& pathEnd) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return (int) std::count_if (recorded.begin(), recorded.end(), [&] (const Request& r) { return r.path.endsWith (pathEnd); });
}

bool FakeService::sleep (int ms)
{
    std::unique_lock<std::mutex> hold (mutex);
    return ! stopped.wait_for (hold, std::chrono::milliseconds (ms), [this] { return stopping; });
}

FakeService::Script FakeService::scriptFor (const juce::String& path) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    const auto it = scripts.find (path);
    return it != scripts.end() ? it->second : fallback;
}

void FakeService::acceptLoop()
{
    for (;;)
    {
        {
            const std::lock_guard<std::mutex> hold (mutex);
            if (stopping)
                return;
        }
        if (readable (listener) <= 0)
            continue;
        const int s = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        const std::lock_guard<std::mutex> hold (mutex);
        if (stopping)
        {
            ::close (s);
            return;
        }
        openSockets.push_back (s);
        connections.emplace_back ([this, s] { serve (s); });
    }
}

void FakeService::serve (int socket)
{
    Request request;
    if (readRequest (socket, request))
    {
        {
            const std::lock_guard<std::mutex> hold (mutex);
            recorded.push_back (request);
        }
        const auto script = scriptFor (request.path);
        reply (socket, script ? script (request) : Reply::json (404, R"({"error": "not found"})"));
    }
    const std::lock_guard<std::mutex> hold (mutex);
    openSockets.erase (std::remove (openSockets.begin(), openSockets.end(), socket), openSockets.end());
    ::shutdown (socket, SHUT_RDWR);
    ::close (socket);
}

bool FakeService::readRequest (int socket, Request& out)
{
    std::string data;
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    char buffer[16384];
    for (;;)
    {
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
            break;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            if (stopping)
                return false;
        }
        const int ready = readable (socket);
        if (ready < 0)
            return false;
        if (ready == 0)
            continue;
        const auto n = ::recv (socket, buffer, sizeof (buffer), 0);
        if (n <= 0)
            return false;
        data.append (buffer, (size_t) n);
        if (headerEnd == std::string::npos)
        {
            headerEnd = data.find ("\r\n\r\n");
            if (headerEnd == std::string::npos)
            {
                if (data.size() > maxHeaderBytes)
                    return false;
                continue;
            }
            const auto head = juce::StringArray::fromLines (juce::String (data.substr (0, headerEnd)));
            out.requestLine = head[0];
            out.method = out.requestLine.upToFirstOccurrenceOf (" ", false, false);
            out.path = out.requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
            for (int i = 1; i < head.size(); ++i)
                if (head[i].isNotEmpty())
                    out.headers.add (head[i]);
            contentLength = (size_t) out.header ("Content-Length").getLargeIntValue();
            if (contentLength > maxRequestBody)
                return false;
        }
    }
    out.body.append (data.data() + headerEnd + 4, contentLength);
    return true;
}

bool FakeService::sendAll (int socket, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::send (socket, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
    }
    return true;
}

void FakeService::reply (int socket, const Reply& r)
{
    if (r.delayMs > 0 && ! sleep (r.delayMs))
        return;
    if (r.silent)
    {
        // Hold until the client hangs up or the service stops.
        char probe;
        for (;;)
        {
            {
                const std::lock_guard<std::mutex> hold (mutex);
                if (stopping)
                    return;
            }
            const int ready = readable (socket);
            if (ready < 0 || (ready > 0 && ::recv (socket, &probe, 1, MSG_PEEK) <= 0))
                return;
        }
    }

    juce::String head = "HTTP/1.1 " + juce::String (r.status) + " " + r.reason + "\r\n";
    head << "Content-Length: " << (juce::int64) r.body.getSize() << "\r\nConnection: close\r\n";
    for (const auto& h : r.headers)
        head << h << "\r\n";
    head << "\r\n";
    if (! sendAll (socket, head.toRawUTF8(), head.getNumBytesAsUTF8()))
        return;

    const auto* body = static_cast<const char*> (r.body.getData());
    const size_t size = r.cutAfter >= 0 ? std::min ((size_t) r.cutAfter, r.body.getSize()) : r.body.getSize();
    if (r.dripBytes <= 0)
    {
        sendAll (socket, body, size);
        return;
    }
    for (size_t at = 0; at < size; at += (size_t) r.dripBytes)
        if (! sendAll (socket, body + at, std::min ((size_t) r.dripBytes, size - at)) || ! sleep (r.dripEveryMs))
            return;
}

//==============================================================================
UnansweredListener::UnansweredListener()
{
    listener = loopbackListener (0, port);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((uint16_t) port);
    for (int i = 0; i < 4 && listener >= 0; ++i)
    {
        const int s = ::socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect (s, reinterpret_cast<sockaddr*> (&address), sizeof (address));
        fillers.push_back (s);
    }
}

UnansweredListener::~UnansweredListener()
{
    for (const int s : fillers)
        ::close (s);
    if (listener >= 0)
        ::close (listener);
}
}
