/*
 * Runs a scripted HTTP server with one thread that accepts and one for each connection. A
 * connection thread loops through readRequest, the record, scriptFor and reply until one of them
 * ends the connection. The mutex guards the scripts, the records, the socket list and the stop
 * flag, and it is not held while a script runs or bytes are sent. A pipe that becomes readable at
 * stop wakes the threads blocked in poll(), and a condition variable wakes those in sleep().
 */
#include "tests/chat/FakeService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace dorvel::testing
{
namespace
{
    constexpr size_t maxHeaderBytes = 65536;
    constexpr size_t maxRequestBody = 4 * 1024 * 1024;

    // Returns a listening socket that the caller must close, or -1 with `port` left as it was.
    // Binding to port 0 lets the system pick a free port, which getsockname then reports.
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
    // On failure no thread is started and the descriptors stay -1, which the destructor's checks
    // allow for.
    if (::pipe2 (wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    listener = loopbackListener (64, listeningPort);
    if (listener >= 0)
        acceptor = std::thread ([this] { acceptLoop(); });
}

FakeService::~FakeService()
{
    // The flag is set under the mutex that acceptLoop holds when it registers a socket, so a new
    // connection is either in the list and shut here or sees the flag and is closed there. The
    // sockets are only shut, since each connection thread closes its own.
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> hold (mutex);
        stopping = true;
        for (const int s : openSockets)
            ::shutdown (s, SHUT_RDWR);
    }
    if (wake[1] >= 0)
    {
        const char byte = 1;
        (void) ::write (wake[1], &byte, 1);
    }
    stopped.notify_all();
    // The acceptor is joined first, so that no connection thread can be added after the list is
    // taken. Those threads need the mutex to finish, which is why they are joined without it.
    if (acceptor.joinable())
        acceptor.join();
    {
        const std::lock_guard<std::mutex> hold (mutex);
        threads.swap (connectionThreads);
    }
    for (auto& t : threads)
        t.join();
    for (const int fd : { listener, wake[0], wake[1] })
        if (fd >= 0)
            ::close (fd);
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

int FakeService::connections() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return accepted;
}

// True means the full time passed. The wait releases the mutex, and a stop that came earlier makes
// it return false at once.
bool FakeService::sleep (int ms)
{
    std::unique_lock<std::mutex> hold (mutex);
    return ! stopped.wait_for (hold, std::chrono::milliseconds (ms), [this] { return stopping; });
}

// Hands out a copy, so the script runs without the lock and may itself call sleep() or requests().
// It is empty when neither the path nor the fallback has a script.
FakeService::Script FakeService::scriptFor (const juce::String& path) const
{
    const std::lock_guard<std::mutex> hold (mutex);
    const auto it = scripts.find (path);
    return it != scripts.end() ? it->second : fallback;
}

// Returns 1 when the socket has data or was hung up, which the caller's next call tells apart, 0
// when the service stops and -1 when poll fails. Stopping wins if both are ready. The wake byte is
// not read, so it stays there for every other thread.
int FakeService::waitReadable (int socket)
{
    pollfd p[2] { { socket, POLLIN, 0 }, { wake[0], POLLIN, 0 } };
    for (;;)
    {
        const int n = ::poll (p, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[1].revents != 0)
            return n < 0 ? -1 : 0;
        return 1;
    }
}

void FakeService::acceptLoop()
{
    for (;;)
    {
        const int ready = waitReadable (listener);
        if (ready < 0)
            return;
        if (ready == 0)
            return; // stopping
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
        const int connection = ++accepted;
        connectionThreads.emplace_back ([this, s, connection] { serve (s, connection); });
    }
}

void FakeService::serve (int socket, int connection)
{
    std::string buffered; // bytes of the next request read with the last one
    for (;;)
    {
        Request request;
        request.connection = connection;
        if (! readRequest (socket, buffered, request))
            break;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            // Recorded before the script runs, so a test can see a request that is still
            // unanswered.
            recorded.push_back (request);
        }
        const auto script = scriptFor (request.path);
        const bool clientCloses = request.header ("Connection").equalsIgnoreCase ("close");
        if (! reply (socket, script ? script (request) : Reply::json (404, R"({"error": "not found"})"), clientCloses))
            break;
    }
    const std::lock_guard<std::mutex> hold (mutex);
    // Leaving the list and closing happen under one lock; otherwise the destructor could shut a
    // descriptor number that had been given out again.
    openSockets.erase (std::remove (openSockets.begin(), openSockets.end(), socket), openSockets.end());
    ::shutdown (socket, SHUT_RDWR);
    ::close (socket);
}

// Reads until one whole request is in `data`, moves it to `out` and leaves the surplus for the
// next call. For "POST /a HTTP/1.1", "Content-Length: 2" and the body "{}", headerEnd is 35, the
// body starts at 39 and the request ends at 41. False means the connection is to be dropped.
bool FakeService::readRequest (int socket, std::string& data, Request& out)
{
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    char buffer[16384];
    for (;;)
    {
        if (headerEnd == std::string::npos)
        {
            headerEnd = data.find ("\r\n\r\n");
            if (headerEnd != std::string::npos)
            {
                const auto head = juce::StringArray::fromLines (juce::String (data.substr (0, headerEnd)));
                out.requestLine = head[0];
                out.method = out.requestLine.upToFirstOccurrenceOf (" ", false, false);
                out.path = out.requestLine.fromFirstOccurrenceOf (" ", false, false).upToFirstOccurrenceOf (" ", false, false);
                for (int i = 1; i < head.size(); ++i)
                    if (head[i].isNotEmpty())
                        out.headers.add (head[i]);
                // A missing header counts as 0. A negative value becomes huge in the cast and is
                // refused by the limit below.
                contentLength = (size_t) out.header ("Content-Length").getLargeIntValue();
                if (contentLength > maxRequestBody)
                    return false;
            }
            else if (data.size() > maxHeaderBytes)
            {
                return false;
            }
        }
        if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
            break;

        if (waitReadable (socket) <= 0)
            return false;
        const auto n = ::recv (socket, buffer, sizeof (buffer), 0);
        if (n <= 0)
            return false;
        data.append (buffer, (size_t) n);
    }
    out.body.append (data.data() + headerEnd + 4, contentLength);
    data.erase (0, headerEnd + 4 + contentLength);
    return true;
}

bool FakeService::sendAll (int socket, const char* data, size_t size)
{
    while (size > 0)
    {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return, where SIGPIPE would end the test process.
        const auto n = ::send (socket, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t) n;
    }
    return true;
}

// Returns true only if the connection can carry another request.
bool FakeService::reply (int socket, const Reply& r, bool clientCloses)
{
    if (r.delayMs > 0 && ! sleep (r.delayMs))
        return false;
    if (r.silent)
    {
        // Hold until the client hangs up or the service stops.
        char ignored[256];
        while (waitReadable (socket) > 0 && ::recv (socket, ignored, sizeof (ignored), 0) > 0)
        {
        }
        return false;
    }

    const bool closes = r.close || clientCloses || r.cutAfter >= 0;
    juce::String head = "HTTP/1.1 " + juce::String (r.status) + " " + r.reason + "\r\n";
    // The length is that of the whole body even when cutAfter shortens it: with 100 bytes and
    // cutAfter 10 the client is promised 100, gets 10 and sees the connection close.
    head << "Content-Length: " << (juce::int64) r.body.getSize() << "\r\n";
    if (closes)
        head << "Connection: close\r\n";
    for (const auto& h : r.headers)
        head << h << "\r\n";
    head << "\r\n";
    if (! sendAll (socket, head.toRawUTF8(), head.getNumBytesAsUTF8()))
        return false;

    const auto* body = static_cast<const char*> (r.body.getData());
    const size_t size = r.cutAfter >= 0 ? std::min ((size_t) r.cutAfter, r.body.getSize()) : r.body.getSize();
    if (r.dripBytes <= 0)
        return sendAll (socket, body, size) && ! closes;
    // A body of 10 bytes with dripBytes 4 goes out as 4, 4 and 2, with a pause after each piece,
    // the last included.
    for (size_t at = 0; at < size; at += (size_t) r.dripBytes)
        if (! sendAll (socket, body + at, std::min ((size_t) r.dripBytes, size - at)) || ! sleep (r.dripEveryMs))
            return false;
    return ! closes;
}

//==============================================================================
UnansweredListener::UnansweredListener()
{
    listener = loopbackListener (0, port);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons ((uint16_t) port);
    // Nothing accepts these connections, so they take up the queue of the zero backlog. They are
    // non-blocking because a connect that finds the queue full would otherwise hang here.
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
