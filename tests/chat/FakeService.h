#pragma once

#include "chat/ChatConfig.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorvel::testing
{
// The tests' own stand-in for the hosted service: an HTTP/1.1 server on 127.0.0.1
// only, on a free port, answering each request by a script chosen by its path. A
// connection stays open for further requests (keep-alive) until the client closes
// it or a reply ends it. It records every request as it came: the request line, the
// header lines in order, the body and the connection it came on. Its threads sleep
// in poll() until a socket has something for them. Stopping (the destructor) wakes
// every script that waits, shuts and closes every socket and joins every thread.
class FakeService
{
public:
    struct Request
    {
        juce::String requestLine, method, path;
        juce::StringArray headers; // "Name: value", in order
        juce::MemoryBlock body;
        int connection = 0; // 1 for the first connection accepted, 2 for the next, ...

        juce::String bodyText() const { return body.toString(); }
        juce::var json() const { return juce::JSON::parse (bodyText()); }
        juce::String header (const juce::String& name) const;
    };

    struct Reply
    {
        int status = 200;
        juce::String reason = "OK";
        juce::StringArray headers;
        juce::MemoryBlock body;
        int delayMs = 0;       // silence before the status line
        bool silent = false;   // never answers; holds the connection until the client or the server ends it
        int dripBytes = 0;     // the body in pieces of this many bytes ...
        int dripEveryMs = 0;   // ... this far apart
        int cutAfter = -1;     // claims the whole body, sends this many bytes and closes
        bool close = false;    // says "Connection: close" and closes after the reply

        static Reply json (int status, const juce::String& text);
        static Reply bytes (int status, const void* data, size_t size);
    };

    using Script = std::function<Reply (const Request&)>;

    FakeService();
    ~FakeService();

    int port() const noexcept { return listeningPort; }
    juce::String endpoint() const { return "http://127.0.0.1:" + juce::String (listeningPort); }

    // A usable hosted configuration for this service (loopback HTTP allowed).
    ChatConfig config (const juce::String& token = "secret-token") const;

    // The script for one exact path; `otherwise` for every path without one (404 when unset).
    void on (const juce::String& path, Script script);
    void otherwise (Script script);

    std::vector<Request> requests() const;
    int count (const juce::String& pathEnd) const;

    // How many connections were accepted so far.
    int connections() const;

    // Sleeps up to `ms`, ended early when the service stops; false then.
    bool sleep (int ms);

private:
    void acceptLoop();
    void serve (int socket, int connection);
    int waitReadable (int socket);
    bool readRequest (int socket, std::string& buffered, Request& out);
    bool reply (int socket, const Reply& r, bool clientCloses);
    bool sendAll (int socket, const char* data, size_t size);
    Script scriptFor (const juce::String& path) const;

    int listener = -1;
    int listeningPort = 0;
    int wake[2] { -1, -1 }; // written once at stop: every poll() wakes
    int accepted = 0;
    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::map<juce::String, Script> scripts;
    Script fallback;
    std::vector<Request> recorded;
    std::vector<int> openSockets;
    std::vector<std::thread> connectionThreads;
    std::thread acceptor;
};

// A TCP listener on 127.0.0.1 whose queue is full: a connection to it hangs in
// connecting until the client gives up.
class UnansweredListener
{
public:
    UnansweredListener();
    ~UnansweredListener();
    juce::String endpoint() const { return "http://127.0.0.1:" + juce::String (port); }

private:
    int listener = -1;
    std::vector<int> fillers;
    int port = 0;
};
}
