#pragma once

#include "rack/Clock.h"
#include "rack/RackProcessor.h"
#include "tests/rack/AudioTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace dorvel::testing
{
// A processor as a host makes one, with the test plug-in formats added so that
// scripted plug-ins can be loaded into its chain. Tests call its timer by hand.
struct ProcessorRig
{
    ProcessorRig() : processor (std::make_unique<RackProcessor>())
    {
        addTestFormats (processor->formats());
    }

    ~ProcessorRig() { processor.reset(); }

    RackProcessor& operator*() const { return *processor; }
    RackProcessor* operator->() const { return processor.get(); }

    // Creates and appends a slot; answers its uid.
    juce::uint64 add (const ScriptHandle& script, const juce::String& format = "VST3")
    {
        return appendScript (processor->chain(), script, format);
    }

    void ticks (int n)
    {
        for (int i = 0; i < n; ++i)
            processor->tick();
    }

    // One host block of a constant level through processBlock.
    juce::AudioBuffer<float> play (int samples = 256, float level = 0.25f, int channels = 2)
    {
        auto block = steadyBlock (channels, samples, level);
        juce::MidiBuffer midi;
        processor->processBlock (block, midi);
        return block;
    }

    std::unique_ptr<RackProcessor> processor;
};

// The chat configuration of the hosted engine, written to a file of its own.
struct HostedChatConfig
{
    HostedChatConfig()
    {
        // A loopback port nobody listens on: requests are refused at once, never leave the computer.
        file.replaceWithText (R"({"engine":"hosted","endpoint":"http://127.0.0.1:1","access_token":"token","allow_local_http":true})");
    }

    ScratchFolder folder;
    juce::File file { folder / "chat.json" };
    ScopedEnv env { "DORVEL_CHAT_CONFIG", file.getFullPathName().toStdString() };
};

// An engine whose turns run until the test ends them.
class HeldEngine : public ChatEngine
{
public:
    void start (const juce::String&, const juce::String&, OnEvent onEvent) override { deliver = std::move (onEvent); }
    void stop() override { deliver = nullptr; }
    bool hosted() const override { return false; }
    bool updateCredentials (const ChatConfig&) override { return false; }

    // Answers "done" and finishes the turn.
    void end()
    {
        if (auto f = std::move (deliver))
        {
            ChatEvent text;
            text.text = "done";
            f (text);
            f (ChatEvent::finished ({}, {}, {}, {}));
        }
    }

    OnEvent deliver;
};

// A host transport that stands still.
class StoppedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (false);
        info.setTimeInSamples (0);
        return info;
    }
};

// The id of a process that has ended and been reaped.
inline int deadProcessId()
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit (0);
    int status = 0;
    ::waitpid (pid, &status, 0);
    return pid;
}
}
