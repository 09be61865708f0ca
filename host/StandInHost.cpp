#include "host/HostOptions.h"
#include "host/HostSession.h"
#include "host/WindowManagerAtoms.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdio>
#include <cstdlib>

// A small command-line music host: it loads a VST3 plug-in (by default the built
// Sonivane bundle) and plays audio through it as a host on this platform would.
// The main thread is the host's message thread.
int main (int argc, char** argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = dorvel::host::parseHostOptions (arguments);
    if (parsed.helpRequested)
    {
        std::fputs (dorvel::host::usageText().toRawUTF8(), stdout);
        return 0;
    }
    if (parsed.error.isNotEmpty())
    {
        std::fputs (("sonivane_host: " + parsed.error + "\n\n" + dorvel::host::usageText()).toRawUTF8(), stderr);
        return 2;
    }

    // Editors open on whatever display there is, a bare one included: the
    // framework looks the window-manager atoms up once, when it first opens it.
    if (parsed.options.editor || parsed.options.hold)
    {
        dorvel::host::ensureWindowManagerAtoms();
        // The editor's web view forks this process without exec while other
        // threads run. WebKit's own allocator, loaded here before the fork, has a
        // lock that its background thread may hold at that moment; the copy then
        // waits on it for ever and the editor never opens. The system allocator
        // is safe across a fork.
        ::setenv ("Malloc", "1", 0);
    }

    int status = 1;
    {
        juce::ScopedJuceInitialiser_GUI framework;
        status = dorvel::host::runSession (parsed.options);
    }
    return status;
}
