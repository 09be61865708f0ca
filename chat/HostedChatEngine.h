#pragma once

#include "chat/ChatConfig.h"
#include "chat/ChatEngine.h"
#include "dispatch/AsyncTools.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace dorvel
{
// The engine that runs the user's turns on the hosted assistant service.
//
// Each turn is a Run on a worker thread of its own: it opens a run on the service,
// polls it, carries the service's tool commands to the rack on the message thread,
// posts their results, and turns what the service reports into ChatEvents, which
// reach the turn's onEvent on the message thread. stop() and the destructor only
// set flags and wake waits: nothing on the message thread waits on the network,
// and a run that leaves early hands its cancel request to a background sender.
class HostedChatEngine : public ChatEngine
{
public:
    // One HTTP answer: status 0 when none came; json is the body when it is a JSON
    // object; error is empty on success, else a short detail.
    struct Response
    {
        int status = 0;
        juce::var json;
        juce::String error;
    };

    // POSTs the body (a JSON object) to the endpoint followed by the path. Any thread;
    // setting `cancelled` from another thread ends the request in flight.
    using Transport = std::function<Response (const juce::String& path, const juce::var& body, std::atomic<bool>& cancelled)>;

    // A tool call answered at once (the rack gives none).
    using SyncTools = std::function<juce::var (const juce::String& tool, const juce::var& arguments)>;

    // The times a run works by. Every run copies them when it starts.
    struct Limits
    {
        int commandMs = 120000;        // a command may wait this long to be taken by the message thread
        int retryWindowMs = 20000;     // a failed request is retried this long
        int keepAlivePollMs = 30000;   // poll interval while a command runs
        int commandGraceMs = 120000;   // further time for a command the message thread took
        int turnLimitMs = 570000;      // a turn's polling ends after this long
        int backoffBaseMs = 250;       // first retry pause: 3/4 of it plus up to half of it
        int pollPauseMs = 100;         // pause between two polls of a running run
    };

    // Without a transport the engine makes its own (makeHttpTransport, 15000 ms).
    HostedChatEngine (ChatConfig config, juce::String instanceId, SyncTools syncTools, Transport transport,
                      int commandMs);
    ~HostedChatEngine() override;

    // The service's accepted tool commands go through it on the message thread;
    // replaces any earlier one. Each turn copies it when it starts.
    void setAsyncTools (AsyncTools);

    // Asked on the message thread when a run starts; a non-empty answer is sent
    // to the service as "trackName".
    std::function<juce::String()> trackNameProvider;

    void start (const juce::String& text, const juce::String& sessionId, OnEvent onEvent) override;
    void stop() override;
    bool hosted() const override { return true; }

    // False when the configuration has an error, no access token or another
    // endpoint; else takes it for later turns (a running turn keeps its transport).
    bool updateCredentials (const ChatConfig&) override;

    // The limits of later turns; tests scale them down.
    Limits limits;

    const ChatConfig& config() const noexcept { return configuration; }
    const juce::String& instanceId() const noexcept { return instance; }
    int commandTimeMs() const noexcept { return limits.commandMs; }
    bool hasAsyncTools() const noexcept { return static_cast<bool> (asyncTools); }
    bool hasOwnTransport() const noexcept { return ownTransport; }

    //==============================================================================
    // The HTTP side (HttpTransport.cpp).

    // A transport bound to a copy of the configuration's endpoint and token: POSTs
    // with the request headers, bounded in time (`timeoutMs`, 2500 ms for paths ending
    // in "/cancel") and size (524288 bytes each way), following no redirects.
    static Transport makeHttpTransport (const ChatConfig& config, int timeoutMs);

    // The header block of every request, each line ended by CR LF.
    static juce::String requestHeaders (const ChatConfig& config);

    // The platform word sent with every request.
    static juce::String platform();

    // The user's language code from the environment ("de" of "de_DE.UTF-8").
    static juce::String userLanguage();

    static constexpr int maxBodyBytes = 524288;

    struct Sink;
    struct Run;

private:
    struct Worker
    {
        std::shared_ptr<Run> run;
        std::thread thread;
    };

    void joinFinishedWorkers();

    ChatConfig configuration;
    juce::String instance;
    AsyncTools asyncTools;
    Transport transport;
    std::shared_ptr<Sink> currentSink;
    std::shared_ptr<Run> currentRun;
    bool ownTransport = false;
    std::vector<Worker> workers;

    JUCE_DECLARE_NON_COPYABLE (HostedChatEngine)
};
}
