// A stand-in host process for the crash pedal's tests: it notes loads the way a rack
// does and then ends the way a crashing host ends, so the test process can judge what
// it left behind.
//
//   crash_pedal_child crash <data> <id> <name> [set-up]   note a load, then die by SIGKILL
//   crash_pedal_child throw <data>                         set up "a", start "b", then throw uncaught
//   crash_pedal_child forced <data> <id>                   force-load a suspect, survive 20 s, then die
//   crash_pedal_child hold <data> <id>                     restore twice, report, wait for stdin to close
//   crash_pedal_child wait                                 print the pid, wait for stdin to close
//   crash_pedal_child collect <data> <pid> <count>         leave markers of dead processes <pid>...,
//                                                          judging the leftovers after each

#include "discovery/CrashPedal.h"
#include "rack/Clock.h"
#include "tests/discovery/ScanTestSupport.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace
{
using dorvel::testing::describe;

[[noreturn]] void dieHard()
{
    std::fflush (stdout);
    ::kill (::getpid(), SIGKILL);
    for (;;)
        ::pause();
}

void waitForStdinToClose()
{
    char c;
    while (::read (0, &c, 1) > 0)
    {
    }
}
}

int main (int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];

    if (mode == "wait")
    {
        std::printf ("%d\n", (int) ::getpid());
        std::fflush (stdout);
        waitForStdinToClose();
        return 0;
    }
    if (argc < 3)
        return 2;

    const juce::File data (juce::String::fromUTF8 (argv[2]));

    if (mode == "crash" && argc >= 5)
    {
        dorvel::CrashPedal pedal (data);
        const auto token = pedal.noteLoading (describe (argv[3], argv[4]));
        if (token.isEmpty())
            return 3;
        pedal.noteLoaded (token);
        if (argc >= 6)
            pedal.noteSetUp (token);
        dieHard();
    }

    if (mode == "throw")
    {
        dorvel::CrashPedal::installTerminateHandler (data);
        dorvel::CrashPedal pedal (data);
        const auto a = pedal.noteLoading (describe ("/plugins/a.vst3", "A"));
        pedal.noteLoaded (a);
        pedal.noteSetUp (a);
        pedal.noteLoading (describe ("/plugins/b.vst3", "B"));
        std::thread ([] { throw std::runtime_error ("plug-in failed while loading"); }).join();
        return 0;
    }

    if (mode == "forced" && argc >= 4)
    {
        dorvel::ScopedManualClock time;
        dorvel::CrashPedal pedal (data);
        const juce::String id (argv[3]);
        if (! pedal.suspect (id).has_value())
            return 4;
        pedal.forgiveIfSurvives (id);
        const auto token = pedal.noteLoading (describe (id, "Forced"));
        pedal.noteLoaded (token);
        pedal.noteSetUp (token);
        for (int i = 1; i <= 80; ++i) // 20 s of timer ticks
        {
            time.advance (250);
            pedal.tick (dorvel::clock::epochMs(), -1);
        }
        if (! pedal.suspect (id).has_value())
            return 5;
        dieHard();
    }

    if (mode == "collect" && argc >= 5)
    {
        // Process ids from the system's largest on are never alive.
        const auto first = juce::String (argv[3]).getLargeIntValue();
        const auto count = juce::String (argv[4]).getIntValue();
        const auto loading = data.getChildFile ("loading");
        loading.createDirectory();
        for (int i = 0; i < count; ++i)
        {
            const auto pid = juce::String (first + i);
            const auto marker = "{\"loads\": [{\"plugin_id\": \"/p/" + pid + ".vst3\", \"name\": \"P" + pid
                                + "\", \"at\": \"2026-01-01T00:00:00.000Z\", \"token\": \"t" + pid
                                + "\", \"set_up\": false}]}";
            if (! loading.getChildFile (pid + ".json").replaceWithText (marker))
                return 6;
            dorvel::CrashPedal pedal (data);
            pedal.collectLeftovers();
        }
        return 0;
    }

    if (mode == "hold" && argc >= 4)
    {
        dorvel::CrashPedal pedal (data);
        const juce::String id (argv[3]);
        const bool first = pedal.holdForRestore (id);
        const auto boundFirst = pedal.suspect (id).value_or (dorvel::CrashPedal::Suspect {}).session;
        const bool second = pedal.holdForRestore (id);
        const auto boundSecond = pedal.suspect (id).value_or (dorvel::CrashPedal::Suspect {}).session;
        std::printf ("%s %d %d %d\n", dorvel::CrashPedal::sessionId().toRawUTF8(), first ? 1 : 0, second ? 1 : 0,
                     boundFirst == boundSecond ? 1 : 0);
        std::fflush (stdout);
        waitForStdinToClose();
        return 0;
    }

    return 2;
}
