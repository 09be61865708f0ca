#pragma once

#include "dispatch/AsyncTools.h"
#include "dispatch/LoopbackSocket.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace dorvel
{
// The one hub of a host process through which outside programs on this computer
// reach every rack in it.
//
// While a rack is registered the hub listens on 127.0.0.1 (the first free port of
// its range) with a fresh random token and advertises port and token in a private
// discovery file. A client sends one JSON request a line ({"token", "tool",
// "instance", "args", "id"}) and gets one reply a line ({"id", "ok", "result" or
// "error"}). Each connection has a thread of its own; tool calls run as jobs on the
// message thread, where the rack's handler answers them.
//
// Locks: the hub lock guards the registry, port, token, discovery setting and job
// poster; the sessions lock guards the list of connections. They are never held
// together, and neither is held while a socket, thread, file or tool handler is at
// work. Starts and stops are serialised by a third, the lifecycle lock, which is
// held across that work but never taken by the hub's own threads.
class SessionHub : public juce::Thread
{
public:
    // One registered rack.
    struct Instance
    {
        juce::String id; // 32 lower-case hexadecimal digits
        juce::String name; // the rack's instance name
        AsyncTools handler;
        juce::Time registeredAt;
        juce::String track; // the host's track name; empty until known
    };

    // Where the discovery file goes: mode 0 an explicit file, 1 a folder that gets
    // "hub-<pid>.json", 2 an unusable setting (error says why).
    struct Discovery
    {
        int mode = 2;
        juce::File file;
        juce::String error;
    };

    struct Job;
    class ClientSession;

    // Hands a job to the thread that runs tools; false when it could not be posted.
    using JobPoster = std::function<bool (std::function<void()> job)>;
    // Fills the buffer with secure random bytes; false on failure.
    using RandomSource = std::function<bool (void* buffer, std::size_t size)>;

    static constexpr int defaultFirstPort = 41400;
    static constexpr int defaultLastPort = 41499;
    // Connections that showed the token, and connections that have not yet: a
    // stranger holding idle connections fills only the second kind, where the
    // oldest gives way to a new connection, so a client with the token always
    // gets in while fewer than `maxSessions` others with the token are connected.
    static constexpr int maxSessions = 8;
    static constexpr int maxUnprovenSessions = 8;
    static constexpr std::size_t maxLineBytes = 1048576;
    static constexpr int stopWaitMs = 2000;

    // What a hub is built with. The process's hub uses the defaults; private hubs
    // (tests, benchmarks) move the ports aside, post jobs their own way or shorten
    // the time limits.
    struct Options
    {
        JobPoster poster; // empty: the message thread
        RandomSource random; // empty: the system's generator
        std::function<juce::String()> catalogue; // empty: the tool catalogue
        int firstPort = defaultFirstPort;
        int lastPort = defaultLastPort;
        int tokenWindowMs = 1000; // a new connection must show the token within this
        int toolTimeoutMs = 600000; // a tool must answer within this
        int writeTimeoutMs = 10000; // a reply must be out within this
    };

    // The process-wide hub, made on first use. A forked copy of the process leaves
    // it alone at exit (its threads live only in the parent).
    static SessionHub& get();

    // A private hub.
    explicit SessionHub (Options options);
    ~SessionHub() override;

    // Whether a rack in this host may use the hub: false when `noHubValue` (the
    // value of DORVEL_NO_HUB) is not empty, or in the hosts that load a plug-in only
    // to inspect it (the Audio Unit information service, auval and pluginval).
    static bool shouldStartHub (juce::PluginHostType::HostType hostType, const juce::String& noHubValue);

    // Registers a rack with its tool handler and answers its new id; starts the
    // server when it does not run. Any thread.
    juce::String registerAsyncInstance (const juce::String& rackName, AsyncTools handler);

    // Removes the registration; with none left the server stops (on the message
    // thread at once, from any other thread through a posted job that stops it
    // only if still no rack is registered then).
    void unregisterInstance (const juce::String& id);

    // An unknown id is ignored.
    void renameInstance (const juce::String& id, const juce::String& rackName);
    void setInstanceTrack (const juce::String& id, const juce::String& trackName);

    // The listening port, 0 while no server runs.
    int port() const;
    // Whether the listener thread runs.
    bool isListening() const { return isThreadRunning(); }

    // The registrations, in registration order.
    std::vector<Instance> instances() const;

    // Runs one tool call on a registered rack as a client's job does (message
    // thread only). False for an unknown id.
    bool callInstance (const juce::String& id, const juce::String& tool, const juce::var& arguments, ToolReply reply,
                       StillWanted stillWanted);

    // The discovery setting from DORVEL_HUB_FILE, DORVEL_HUB_DIR or the data folder.
    static Discovery discovery();
    // The discovery file of that setting (empty in mode 2).
    static juce::File hubFile (const Discovery&);
    // Writes the discovery file for the current port and token; false on failure.
    bool writeHubFile (const Discovery&);
    // Deletes "hub-<pid>.json" files of processes that no longer run.
    static void removeStaleHubFiles (const juce::File& folder);
    // Deletes this hub's discovery file (an explicit file only while it still
    // holds this hub's port and token).
    void removeAdvertisement();

    // Connections (listener thread): takes over an accepted socket, or refuses it
    // with "too many connections" when `maxSessions` sessions have shown the token.
    // When `maxUnprovenSessions` have not, the oldest of those is closed for it.
    void addSession (std::unique_ptr<LoopbackSocket> socket);
    // Lets a session that showed the token count as one that did; false when it
    // was closed to make room, or when `maxSessions` others already did.
    bool admit (ClientSession& session);
    // Destroys the sessions whose threads have ended.
    void reapFinishedSessions();
    // Signals and closes every session, then waits for them all together.
    void stopAllSessions();

    // The reply object to one parsed request (a session's thread).
    juce::var handleRequest (const juce::var& request, ClientSession& session);
    // The `hub.instances` result.
    juce::var instancesVar() const;

    // Sends every byte of the text's UTF-8 form, in pieces, within the time limit,
    // while `stopper` (if any) is not asked to exit.
    static bool writeAll (const LoopbackSocket& socket, const juce::String& text, const juce::Thread* stopper,
                          int timeoutMs = 10000);
    // The text of a failed answer's "error" value.
    static juce::String errorText (const juce::var& error);
    // {"ok": false, "error": text}
    static juce::var handlerError (const juce::String& text);

    // A time as local time "YYYY-MM-DDTHH:MM:SS.mmm" with "Z" or the offset "+HH:MM".
    static juce::String localTimestamp (juce::Time);

    // The two reply lines that never vary.
    static constexpr const char* nestingRefusal = R"({"id":null,"ok":false,"error":"request too deeply nested"})";
    static constexpr const char* connectionRefusal = R"({"id":0,"ok":false,"error":"too many connections"})";

    SessionHub (const SessionHub&) = delete;
    SessionHub& operator= (const SessionHub&) = delete;

private:
    void run() override;

    void startIfNeeded();
    void startServer();
    void stopServer();
    void stopIfIdle();
    void clearServerState();
    bool postJob (std::function<void()> job);
    void runJob (const std::shared_ptr<Job>& job);
    // Destroys a session whose thread has ended; parks one that still runs until
    // it does (a running thread is never ended by force).
    void retire (std::unique_ptr<ClientSession> session);
    juce::String catalogueText() const;
    bool ownedByThisProcess() const noexcept;

    const Options options;
    const int ownerPid;

    // Guarded by hubLock.
    mutable juce::CriticalSection hubLock;
    std::map<juce::String, Instance> registry;
    juce::StringArray registrationOrder;
    int listeningPort = 0;
    juce::String token;
    Discovery stored;
    JobPoster poster;

    // Guarded by sessionsLock.
    juce::CriticalSection sessionsLock;
    std::vector<std::unique_ptr<ClientSession>> sessions;
    std::vector<std::unique_ptr<ClientSession>> parked; // still running after their stop wait

    std::mutex lifecycle;
    std::unique_ptr<LoopbackSocket> listener; // set and freed under the lifecycle lock, while no listener thread runs

    // Posted jobs hold a weak reference, so that one arriving after the hub is
    // gone does nothing.
    std::shared_ptr<SessionHub*> self;
};
}
