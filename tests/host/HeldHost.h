/*
 * Runs the host program as a child process for a test and reaches the rack inside it through the
 * hub. The constructor spawns the child with its standard input on a pipe and its output in a
 * scratch file; a test can then write lines to it, read what it has printed so far, and end it by
 * closing the pipe. findHeldRack waits until that output says the host is holding, then fills in a
 * HeldRack, which can make tool calls from then on. A child that stop has not reaped is killed by
 * the destructor.
 */
#pragma once

#include "tests/dispatch/HubTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/MessageThread.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dorvel::testing
{
// The stand-in host holding one rack (--hold) until its standard input closes,
// its output in a file.
class HeldHost
{
public:
    HeldHost (const juce::File& scratch, std::map<std::string, std::string> overrides,
              const std::vector<std::string>& moreArguments = {})
    {
        // emplace leaves an entry the caller already put in overrides alone, so a test can still
        // set one of these itself.
        for (auto* name : { "DORVEL_NO_HUB", "DORVEL_HUB_FILE", "DORVEL_FORCE_HUB" })
            overrides.emplace (name, "");
        auto envText = childEnvironment (overrides);
        // Holds pointers into envText, so those strings must stay unchanged until the spawn.
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        output = scratch.getChildFile ("host-output.txt");
        int fds[2];
        // Close-on-exec keeps the write end out of the child: if the child held a copy, closing
        // ours would never give it end of input.
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[0], 0);
        posix_spawn_file_actions_addopen (&actions, 1, output.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Must come after 1 is opened, so that error output shares its file and write position.
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        std::vector<std::string> args { DORVEL_HOST_BINARY, "--hold", "--signal", "noise", "--seconds", "0.5" };
        args.insert (args.end(), moreArguments.begin(), moreArguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        if (posix_spawn (&pid, DORVEL_HOST_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[0]);
        input = fds[1];
    }

    ~HeldHost()
    {
        // Once stop has reaped the child, its number may belong to another process and must not be
        // signalled.
        if (pid > 0 && ! ended)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
        if (input >= 0)
            ::close (input);
    }

    // Closes standard input and waits for the exit code (-1: killed after the time).
    int stop (int timeoutMs = 60000)
    {
        ::close (input);
        input = -1;
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < end)
        {
            int status = 0;
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                ended = true;
                // An exit code of 3 gives 3; death by a signal gives -1, as a timeout does.
                return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }
        // ended stays false here, which leaves the kill to the destructor.
        return -1;
    }

    juce::String said() const { return output.loadFileAsString(); }

    // One line on the host's standard input ("remove-plugin", "open-editor", ...).
    bool send (const juce::String& line)
    {
        const auto text = line + "\n";
        return input >= 0 && ::write (input, text.toRawUTF8(), text.getNumBytesAsUTF8()) == (ssize_t) text.getNumBytesAsUTF8();
    }

    pid_t pid = 0;

private:
    juce::File output;
    int input = -1;
    bool ended = false;
};

// The hub of a held host and its one rack, found through the host's discovery file
// once the host holds its input.
struct HeldRack
{
    std::unique_ptr<HubClient> hub;
    juce::String token, id;

    // One tool call on the rack; the parsed reply (void when none came in time).
    juce::var call (const juce::String& tool, const juce::var& args, int timeoutMs = 30000) const
    {
        return hub->call (token, tool, jsonObject ({ { "instance", id }, { "args", args } }), timeoutMs);
    }
};

inline bool findHeldRack (const HeldHost& host, const juce::File& discovery, HeldRack& rack)
{
    if (! pumpUntil ([&] { return host.said().contains ("holding"); }, 60000))
        return false;
    return pumpUntil (
        [&] {
            // An absent or half-written file does not parse to an object, so the next round reads
            // it again.
            const auto ad = juce::JSON::parse (discovery.loadFileAsString());
            if (! ad.isObject())
                return false;
            rack.hub = std::make_unique<HubClient> ((int) ad["port"]);
            rack.token = ad["token"].toString();
            const auto listed = rack.hub->call (rack.token, "hub.instances");
            const auto* racks = listed["result"]["instances"].getArray();
            // A host that lists two racks keeps this false until the time runs out.
            if (racks == nullptr || racks->size() != 1)
                return false;
            rack.id = (*racks)[0]["id"].toString();
            return true;
        },
        60000);
}
}
