#pragma once

#include "dispatch/LoopbackSocket.h"
#include "rack/CompareStages.h"
#include "tests/dispatch/DispatchTestSupport.h"
#include "window/RackEditor.h"
#include "window/UiBridge.h"

#include <map>
#include <string>

namespace dorvel::testing
{
// One HTTP answer as the server sent it.
struct HttpReply
{
    int status = 0;                              // 0: the connection closed without an answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    juce::var json() const;
};

// Sends the raw request to 127.0.0.1:port and reads until the server closes;
// blocks the calling thread (not the message thread: the server needs it).
HttpReply sendRequest (int port, const std::string& request, int timeoutMs = 10000);
// The same on a connection the caller opened earlier.
HttpReply sendRequestOn (LoopbackSocket& connection, const std::string& request, int timeoutMs = 10000);

// sendRequest from another thread while this (the message) thread runs its loop.
HttpReply httpExchange (int port, const std::string& request, int timeoutMs = 10000);

// A POST to the page server's invoke path, with the server's own Host and key.
std::string invokeRequest (int port, const juce::String& key, const juce::String& body,
                           const std::string& extraHeaders = {});

// {"name": name, "params": params, "resultId": id} as the shim sends it.
juce::String invokeBody (const juce::String& name, const juce::String& paramsJson, int resultId = 7);

// A processor for the editor to belong to; it does nothing.
struct IdleProcessor : juce::AudioProcessor
{
    IdleProcessor();
    const juce::String getName() const override { return "Idle"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

// A rack as the editor sees it: tools over test plug-ins, a bridge with the hooks
// the test sets, the comparison stages and a match-loudness choice of its own.
struct EditorRig
{
    explicit EditorRig (UiBridge::Hooks hooks = {}, bool withRenderer = false);
    ~EditorRig();

    // A new editor (without a web view) whose page server is running.
    std::unique_ptr<RackEditor> openEditor();

    DispatcherRig rack;
    UiBridge bridge;
    CompareTrim trim;
    CompareDuck duck;
    std::atomic<bool> matchLoudness { true };
    IdleProcessor processor;
    juce::StringArray clipboard;
    juce::String diagnosticsText = "line one\nline two\n";
};
}
