#pragma once

#include "window/WebViewOptions.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dorvel
{
class LoopbackSocket;

// The editor's page over HTTP on 127.0.0.1, standing in for the native functions
// and the resource provider that this framework's web view lacks. One per editor.
//
// GET "/", "/index.html" and the other resources the options' provider knows are
// served as they are, an HTML page with the shim injected at the top of its head;
// the shim gives the page `window.__JUCE__.backend`, whose "__juce__invoke" events
// become POST "/__juce__/invoke" with {"name", "params", "resultId"} and whose
// answers {"promiseId", "result"} come back as "__juce__complete" events.
//
// A POST must carry the server's key (header "X-Sonivane-Key", compared in constant
// time), the Host "127.0.0.1:<port>" exactly, and no Origin but its own (a page
// elsewhere, or a renamed host, gets 403). Other methods 405, bad JSON 400, a head
// over 16 KiB or a body over 1 MiB 413; no CORS headers are ever sent.
//
// A connection proves itself by showing the key (the header, or "k" in the query
// of its request line). One that has not within a second is closed (a request for
// a resource without the key is still answered when it comes in time). Such
// connections have places of their own, and the oldest of them gives way to a new
// connection, so that idle strangers cannot shut the page out.
//
// Threads: a listener and at most 16 connection threads (kept, each serving one
// connection at a time: at most 8 that proved, 8 that have not); each call is a job posted
// to the message thread, where the native function runs and answers (later, when
// it likes). `stop` (and the destructor) cancels waiting calls, closes every
// socket and waits for every thread; a job that reaches the message thread after
// that does nothing.
class PageServer
{
public:
    struct Settings
    {
        int firstPort = 41500; // the first free port of this range keeps the page's origin stable
        int lastPort = 41599;  // then any free port
        // Posts a job to the message thread; false when it cannot.
        std::function<bool (std::function<void()>)> post;
        int readTimeoutMs = 10000;
        int proofTimeoutMs = 1000; // to show the key (or have the answer to a request without it out)
    };

    static constexpr size_t maxHeadBytes = 16 * 1024;
    static constexpr size_t maxBodyBytes = 1024 * 1024;
    static constexpr int maxConnections = 8; // that showed the key
    static constexpr int maxUnprovenConnections = 8;
    static constexpr const char* invokePath = "/__juce__/invoke";
    static constexpr const char* keyHeader = "x-sonivane-key";

    explicit PageServer (web::Options);
    PageServer (web::Options, Settings);
    ~PageServer();

    // Listens; false when no port could be had or the system's random generator
    // failed. Message thread.
    bool start();
    void stop();

    int port() const noexcept { return boundPort; }
    const juce::String& key() const noexcept { return secret; }
    // "http://127.0.0.1:<port>/?k=<key>", the one page the web view may show.
    juce::String url() const;

    // The page with the shim as the first thing in its head.
    static juce::String withShim (const juce::String& html);

private:
    class Listener;
    class Connection;
    struct Call;
    struct Request;

    void accepted (std::unique_ptr<LoopbackSocket>);
    // Lets the connection count as one that showed the key; false when it was
    // closed to make room or `maxConnections` others already did.
    bool prove (Connection&);
    // One request on a connection, in steps; a step that refuses the request sends
    // the refusal itself, and the steps after it do not run.
    void serve (Connection&);
    std::optional<Request> readHead (Connection&, juce::int64 start, std::string& rest);
    void serveResource (Connection&, const Request&, const juce::String& path);
    bool mayCall (Connection&, const Request&, const juce::String& path, bool keyOk);
    bool readBody (Connection&, Request&, std::string rest, juce::int64 start);
    void serveCall (Connection&, const Request&);
    static void respond (Connection&, int code, const juce::String& contentType, const char* body, size_t size);
    static void respondText (Connection&, int code, const juce::String& text);

    const web::Options options;
    Settings settings;
    int boundPort = 0;
    juce::String secret;
    std::shared_ptr<int> alive = std::make_shared<int> (0);
    // What the posted jobs hold: written once, here, so the connection threads
    // read it while `stop` resets `alive`.
    const std::weak_ptr<int> aliveToken = alive;

    std::mutex connectionsLock;
    std::vector<std::unique_ptr<Connection>> connections;
    std::unique_ptr<Listener> listener;
    std::atomic<bool> stopping { false };

    JUCE_DECLARE_NON_COPYABLE (PageServer)
};
}
