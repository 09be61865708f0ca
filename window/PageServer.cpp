#include "window/PageServer.h"

#include "dispatch/LoopbackSocket.h"
#include "rack/Clock.h"
#include "rack/JsonWriter.h"
#include "rack/Platform.h"
#include "rack/SameSecret.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include "UiData.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

namespace dorvel
{
namespace
{
    const char* reasonFor (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 400: return "Bad Request";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 413: return "Payload Too Large";
            case 503: return "Service Unavailable";
            default: return "Error";
        }
    }

    juce::String hexKey()
    {
        juce::uint8 bytes[32];
        if (! platform::secureRandom (bytes, sizeof (bytes)))
            return {};
        return juce::String::toHexString (bytes, (int) sizeof (bytes), 0).toLowerCase();
    }

    bool defaultPost (std::function<void()> job)
    {
        return juce::MessageManager::callAsync (std::move (job));
    }

    // The value of "k" in the query of a request target ("/?k=<key>", the page's own address).
    juce::String queryKey (const juce::String& target)
    {
        const auto query = target.fromFirstOccurrenceOf ("?", false, false);
        for (const auto& part : juce::StringArray::fromTokens (query, "&", ""))
            if (part.startsWith ("k="))
                return part.substring (2);
        return {};
    }
}

// One page call, shared by its connection's thread and the message thread.
struct PageServer::Call
{
    juce::String reply; // the answer's JSON, made on the message thread
    juce::WaitableEvent done { true };
    std::atomic<bool> answered { false };
};

struct PageServer::Request
{
    juce::String method, target;
    std::map<juce::String, juce::String> headers; // names in lower case
    std::string body;

    std::optional<juce::String> header (const char* name) const;
};

namespace
{
    // False when the system has no thread to give.
    template <typename Body>
    bool startThread (std::thread& thread, Body&& body)
    {
        try
        {
            thread = std::thread (std::forward<Body> (body));
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
}

//==============================================================================
// The thread that accepts; stopped by shutting its socket, never by force.
class PageServer::Listener
{
public:
    Listener (PageServer& s, std::unique_ptr<LoopbackSocket> l) : server (s), socket (std::move (l)) {}
    ~Listener() { finish(); }

    bool start() { return startThread (worker, [this] { run(); }); }

    void interrupt()
    {
        exitRequested = true;
        socket->shutdownNow();
    }

    void finish()
    {
        interrupt();
        if (worker.joinable())
            worker.join();
    }

private:
    void run()
    {
        juce::Thread::setCurrentThreadName ("Dorvel page");
        while (! exitRequested.load())
        {
            const int ready = socket->waitReadable (200);
            if (ready < 0)
                break;
            if (ready > 0)
                if (auto connection = socket->accept())
                    server.accepted (std::move (connection));
        }
    }

    PageServer& server;
    const std::unique_ptr<LoopbackSocket> socket;
    std::atomic<bool> exitRequested { false };
    std::thread worker;
};

// A thread that serves one connection at a time and then waits for the next: the
// threads stay for the server's life, so a call does not pay for starting one
// (a new thread's first run can wait milliseconds on a busy machine).
class PageServer::Connection
{
public:
    explicit Connection (PageServer& s) : server (s) {}
    ~Connection() { finish(); }

    bool start() { return startThread (worker, [this] { run(); }); }

    // Gives this thread a connection to serve; false while it serves another.
    bool take (std::unique_ptr<LoopbackSocket>& given)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            if (busy || exitRequested.load())
                return false;
            next = std::move (given);
            arrived = clock::monotonicMs();
            busy = true;
        }
        wake.notify_one();
        return true;
    }

    struct State
    {
        bool busy = false;
        bool proven = false;
        bool answered = false; // the connection's request has had its answer
        juce::int64 arrived = 0; // when the connection it serves, or will serve next, came
    };

    // What the listener weighs when a connection comes (connections lock held).
    State state()
    {
        const std::lock_guard<std::mutex> hold (lock);
        return { busy, proven.load(), finishing(), arrived };
    }

    // Closes the connection this thread serves or is about to serve, which has not
    // shown the key, and gives it the new one to serve next; false when it cannot.
    bool displaceFor (std::unique_ptr<LoopbackSocket>& given)
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            if (! busy || proven.load() || finishing() || exitRequested.load())
                return false;
            if (socket != nullptr)
                socket->shutdownNow();
            next = std::move (given); // one given but not yet taken up closes here
            arrived = clock::monotonicMs();
        }
        wake.notify_one();
        return true;
    }

    // False once the connection was displaced (connections lock held).
    bool markProven()
    {
        const std::lock_guard<std::mutex> hold (lock);
        if (next != nullptr || exitRequested.load())
            return false;
        proven = true;
        return true;
    }

    // Whether the connection has had its time to show the key.
    bool unprovenTooLong() const
    {
        return ! proven.load() && clock::monotonicMs() - since.load() > server.settings.proofTimeoutMs;
    }

    bool threadShouldExit() const noexcept { return exitRequested.load(); }

    // Ends the connection being served (a blocked read or wait returns) and the thread.
    void interrupt()
    {
        {
            const std::lock_guard<std::mutex> hold (lock);
            exitRequested = true;
            if (socket != nullptr)
                socket->shutdownNow();
        }
        wake.notify_one();
    }

    void finish()
    {
        interrupt();
        if (worker.joinable())
            worker.join();
    }

    bool send (const char* bytes, size_t size)
    {
        return socket->sendAll (bytes, size, server.settings.readTimeoutMs,
                                [this] { return threadShouldExit() || unprovenTooLong(); });
    }

    // The connection being served; set and cleared under the lock by this thread.
    std::unique_ptr<LoopbackSocket> socket;

private:
    // The connection has had its answer and only lets the client read it, with no
    // other waiting to be served next (lock held).
    bool finishing() const { return answered && next == nullptr; }

    void run()
    {
        juce::Thread::setCurrentThreadName ("Dorvel page call");
        std::unique_lock<std::mutex> hold (lock);
        for (;;)
        {
            wake.wait (hold, [this] { return exitRequested.load() || next != nullptr; });
            if (exitRequested.load())
                return;
            socket = std::move (next);
            proven = false;
            answered = false;
            since = clock::monotonicMs();
            hold.unlock();

            server.serve (*this);
            // Answered: the connection holds no place among those that showed the
            // key any longer (this thread stays, and serves the next one), and it
            // is not closed under the client while the client reads the answer.
            hold.lock();
            proven = false;
            answered = true;
            hold.unlock();
            drain();
            socket->shutdownNow();

            hold.lock();
            socket.reset();
            busy = next != nullptr; // one that displaced the last
        }
    }

    // What the client sent beyond what was read (a refused request's rest): closing
    // with it unread would reset the connection and could lose the answer there.
    // The answer is ended first, so a client that reads to the end of the stream is
    // not kept waiting while the rest is drained.
    void drain()
    {
        socket->finishSending();
        char buffer[4096];
        const auto start = clock::monotonicMs();
        while (! threadShouldExit() && clock::monotonicMs() - start < 200 && socket->waitReadable (20) > 0)
            if (socket->readSome (buffer, sizeof (buffer)) <= 0)
                break;
    }

    PageServer& server;
    std::mutex lock;
    std::condition_variable wake;
    std::unique_ptr<LoopbackSocket> next;
    bool busy = false;
    bool answered = false;
    juce::int64 arrived = 0;
    // Written under the lock; read without it by this thread's own sends.
    std::atomic<bool> proven { false };
    std::atomic<juce::int64> since { 0 };
    std::atomic<bool> exitRequested { false };
    std::thread worker;
};

//==============================================================================
PageServer::PageServer (web::Options webOptions) : PageServer (std::move (webOptions), Settings {}) {}

PageServer::PageServer (web::Options webOptions, Settings given)
    : options (std::move (webOptions)), settings (std::move (given))
{
    if (! settings.post)
        settings.post = defaultPost;
}

PageServer::~PageServer()
{
    stop();
}

bool PageServer::start()
{
    if (listener != nullptr)
        return true;
    secret = hexKey();
    if (secret.isEmpty())
        return false;

    std::unique_ptr<LoopbackSocket> socket;
    for (int p = settings.firstPort; p <= settings.lastPort && socket == nullptr; ++p)
        socket = LoopbackSocket::listen (p);
    if (socket == nullptr)
        socket = LoopbackSocket::listen (0);
    if (socket == nullptr || (boundPort = socket->localPort()) == 0)
        return false;

    listener = std::make_unique<Listener> (*this, std::move (socket));
    if (! listener->start())
    {
        listener.reset();
        boundPort = 0;
        return false;
    }
    return true;
}

void PageServer::stop()
{
    stopping = true;
    alive.reset();
    if (listener != nullptr)
        listener->interrupt();
    std::vector<std::unique_ptr<Connection>> ending;
    {
        const std::lock_guard<std::mutex> hold (connectionsLock);
        ending = std::move (connections);
        connections.clear();
    }
    for (auto& c : ending)
        c->interrupt();
    ending.clear(); // each waits for its thread
    listener.reset();
    // A connection the listener accepted while it was being stopped.
    const std::lock_guard<std::mutex> hold (connectionsLock);
    connections.clear();
}

juce::String PageServer::url() const
{
    return "http://127.0.0.1:" + juce::String (boundPort) + "/?k=" + secret;
}

juce::String PageServer::withShim (const juce::String& html)
{
    const auto shim = "<script>" + juce::String::fromUTF8 (UiData::shim_js, UiData::shim_jsSize) + "</script>";
    const auto head = html.indexOfIgnoreCase ("<head");
    if (head >= 0)
    {
        const auto end = html.indexOfChar (head, '>');
        if (end >= 0)
            return html.substring (0, end + 1) + shim + html.substring (end + 1);
    }
    return shim + html;
}

void PageServer::accepted (std::unique_ptr<LoopbackSocket> socket)
{
    const std::lock_guard<std::mutex> hold (connectionsLock);
    if (stopping.load())
        return;
    int proven = 0, unproven = 0;
    Connection* idle = nullptr;
    Connection* oldestUnproven = nullptr;
    juce::int64 oldestArrival = 0;
    for (auto& c : connections)
    {
        const auto state = c->state();
        if (! state.busy)
            idle = idle != nullptr ? idle : c.get();
        else if (state.proven)
            ++proven;
        else if (! state.answered)
        {
            ++unproven;
            if (oldestUnproven == nullptr || state.arrived < oldestArrival)
            {
                oldestUnproven = c.get();
                oldestArrival = state.arrived;
            }
        }
    }
    if (proven >= maxConnections)
        return; // closed unanswered: the page's call fails and says so
    if (unproven >= maxUnprovenConnections && oldestUnproven != nullptr && oldestUnproven->displaceFor (socket))
        return;
    if (idle != nullptr && idle->take (socket))
        return;
    if ((int) connections.size() >= maxConnections + maxUnprovenConnections)
        return;
    auto connection = std::make_unique<Connection> (*this);
    if (connection->start() && connection->take (socket))
        connections.push_back (std::move (connection));
}

bool PageServer::prove (Connection& connection)
{
    const std::lock_guard<std::mutex> hold (connectionsLock);
    int proven = 0;
    for (auto& c : connections)
        if (c.get() != &connection && c->state().proven)
            ++proven;
    return proven < maxConnections && connection.markProven();
}

//==============================================================================
void PageServer::respond (Connection& connection, int code, const juce::String& contentType, const char* body,
                          size_t size)
{
    juce::String text;
    text << "HTTP/1.1 " << code << " " << reasonFor (code) << "\r\n"
         << "Content-Type: " << contentType << "\r\n"
         << "Content-Length: " << (juce::int64) size << "\r\n"
         << "Cache-Control: no-store\r\n"
         << "X-Content-Type-Options: nosniff\r\n"
         << "Connection: close\r\n\r\n";
    if (connection.send (text.toRawUTF8(), text.getNumBytesAsUTF8()) && size > 0)
        connection.send (body, size);
}

void PageServer::respondText (Connection& connection, int code, const juce::String& text)
{
    respond (connection, code, "text/plain;charset=utf-8", text.toRawUTF8(), text.getNumBytesAsUTF8());
}

std::optional<juce::String> PageServer::Request::header (const char* name) const
{
    const auto found = headers.find (name);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

void PageServer::serve (Connection& connection)
{
    const auto start = clock::monotonicMs();
    std::string rest;
    auto request = readHead (connection, start, rest);
    if (! request)
        return;

    const auto path = request->target.upToFirstOccurrenceOf ("?", false, false);
    const bool keyOk = sameSecret (secret, request->header (keyHeader).value_or (juce::String()));
    if (keyOk || sameSecret (secret, queryKey (request->target)))
        if (! prove (connection))
            return respondText (connection, 503, "too many connections");
    if (request->method == "GET" || request->method == "HEAD")
        return serveResource (connection, *request, path);
    if (request->method != "POST")
        return respondText (connection, 405, "method not allowed");
    if (! mayCall (connection, *request, path, keyOk))
        return;
    if (readBody (connection, *request, std::move (rest), start))
        serveCall (connection, *request);
}

// The head, within the time to show the key (nothing shows it before the head ends);
// what came after it is left in `rest`.
std::optional<PageServer::Request> PageServer::readHead (Connection& connection, juce::int64 start,
                                                         std::string& rest)
{
    auto& socket = *connection.socket;
    std::string head;
    char buffer[8192];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos)
    {
        if (connection.threadShouldExit() || clock::monotonicMs() - start > settings.proofTimeoutMs)
            return std::nullopt;
        const auto got = socket.readWhenReady (buffer, sizeof (buffer), 200);
        if (got < 0)
            return std::nullopt;
        head.append (buffer, (size_t) got);
        headEnd = head.find ("\r\n\r\n");
        if ((headEnd == std::string::npos ? head.size() : headEnd + 4) > maxHeadBytes)
        {
            respondText (connection, 413, "request head too large");
            return std::nullopt;
        }
    }
    rest = head.substr (headEnd + 4);
    head.resize (headEnd);

    Request request;
    const auto lines = juce::StringArray::fromTokens (textFromUntrustedBytes (head.data(), head.size()), "\r\n", "");
    const auto first = juce::StringArray::fromTokens (lines[0], " ", "");
    if (first.size() != 3 || ! first[2].startsWith ("HTTP/1."))
    {
        respondText (connection, 400, "bad request line");
        return std::nullopt;
    }
    request.method = first[0];
    request.target = first[1];
    for (int i = 1; i < lines.size(); ++i)
    {
        if (lines[i].isEmpty())
            continue;
        const auto colon = lines[i].indexOfChar (':');
        if (colon <= 0)
        {
            respondText (connection, 400, "bad header");
            return std::nullopt;
        }
        const auto name = lines[i].substring (0, colon).trim().toLowerCase();
        const auto value = lines[i].substring (colon + 1).trim();
        if (request.headers.count (name) != 0 && (name == "host" || name == "origin" || name == keyHeader
                                                   || name == "content-length"))
        {
            respondText (connection, 400, "repeated header");
            return std::nullopt;
        }
        request.headers[name] = value;
    }
    return request;
}

// GET and HEAD: a resource the options' provider knows, an HTML page with the shim in it.
void PageServer::serveResource (Connection& connection, const Request& request, const juce::String& path)
{
    auto resource = path == invokePath || ! options.resources ? std::nullopt : options.resources (path);
    if (! resource)
        return respondText (connection, 404, "not found");
    if (resource->mimeType.startsWith ("text/html") && options.nativeIntegration)
    {
        const auto page = withShim (juce::String::fromUTF8 (reinterpret_cast<const char*> (resource->data.data()),
                                                            (int) resource->data.size()));
        const auto bytes = page.toRawUTF8();
        resource->data.assign (reinterpret_cast<const std::byte*> (bytes),
                               reinterpret_cast<const std::byte*> (bytes) + page.getNumBytesAsUTF8());
    }
    if (request.method == "HEAD")
        return respond (connection, 200, resource->mimeType, nullptr, 0);
    respond (connection, 200, resource->mimeType, reinterpret_cast<const char*> (resource->data.data()),
             resource->data.size());
}

// Who may call: this page only. False once the refusal is sent.
bool PageServer::mayCall (Connection& connection, const Request& request, const juce::String& path, bool keyOk)
{
    const auto own = "127.0.0.1:" + juce::String (boundPort);
    const auto host = request.header ("host");
    const auto origin = request.header ("origin");
    if (! keyOk || ! host || *host != own || (origin && *origin != "http://" + own))
    {
        respondText (connection, 403, "forbidden");
        return false;
    }
    if (path != invokePath || ! options.nativeIntegration)
    {
        respondText (connection, 404, "not found");
        return false;
    }
    if (request.header ("transfer-encoding"))
    {
        respondText (connection, 400, "a length is needed");
        return false;
    }
    return true;
}

// The body, of the length the head gave, starting with what came after the head.
bool PageServer::readBody (Connection& connection, Request& request, std::string rest, juce::int64 start)
{
    const auto lengthText = request.header ("content-length").value_or ("0");
    if (! lengthText.containsOnly ("0123456789") || lengthText.isEmpty() || lengthText.length() > 10)
    {
        respondText (connection, lengthText.containsOnly ("0123456789") && lengthText.isNotEmpty() ? 413 : 400,
                    "bad length");
        return false;
    }
    const auto length = (size_t) lengthText.getLargeIntValue();
    if (length > maxBodyBytes)
    {
        respondText (connection, 413, "request body too large");
        return false;
    }
    auto& socket = *connection.socket;
    char buffer[8192];
    request.body = std::move (rest);
    while (request.body.size() < length)
    {
        if (connection.threadShouldExit() || clock::monotonicMs() - start > settings.readTimeoutMs)
            return false;
        const auto got = socket.readWhenReady (buffer, sizeof (buffer), 200);
        if (got < 0)
            return false;
        request.body.append (buffer, (size_t) got);
    }
    request.body.resize (length);
    return true;
}

// The call the body names, run on the message thread; its answer goes back when it comes.
void PageServer::serveCall (Connection& connection, const Request& request)
{
    juce::var call;
    const auto text = textFromUntrustedBytes (request.body.data(), request.body.size());
    if (SafeJson::parse (text, call).failed() || ! SafeJson::isObject (call) || ! call["name"].isString()
        || ! (call["params"].isArray() || call["params"].isVoid()))
        return respondText (connection, 400, "bad call");

    const auto name = call["name"].toString();
    web::NativeFunction function;
    for (const auto& [registered, f] : options.natives)
        if (registered == name)
            function = f;
    if (! function)
        return respondText (connection, 404, "no such function");

    juce::Array<juce::var> arguments;
    if (auto* list = call["params"].getArray())
        arguments = *list;

    auto job = std::make_shared<Call>();
    std::weak_ptr<int> serverAlive = aliveToken;
    const auto promiseId = call["resultId"];
    const bool posted = ! stopping.load() && settings.post ([job, serverAlive, function, arguments, promiseId] {
        if (serverAlive.lock() == nullptr)
            return;
        function (arguments, [job, promiseId] (const juce::var& result) {
            if (job->answered.exchange (true))
                return;
            // Written here, where the answer's objects are not changing under it.
            auto* reply = new juce::DynamicObject();
            const juce::var out (reply);
            reply->setProperty ("promiseId", promiseId);
            reply->setProperty ("result", result);
            job->reply = JsonWriter::toLine (out);
            job->done.signal();
        });
    });
    if (! posted)
        return respondText (connection, 503, "the rack is shutting its window");

    auto& socket = *connection.socket;
    while (! job->done.wait (100))
    {
        if (connection.threadShouldExit() || ! socket.isConnected()
            || (socket.waitReadable (0) != 0 && socket.peerHungUp()))
            return; // the page went, or the editor: nobody reads the answer
    }

    const auto& json = job->reply;
    respond (connection, 200, "application/json;charset=utf-8", json.toRawUTF8(), json.getNumBytesAsUTF8());
}
}
