// What racks cost a host process while nobody looks at them: N Sonivane bundles
// loaded through the framework's VST3 hosting, asleep (no editor, no conversation),
// the transport stopped and music flowing through them in blocks of 512 at 48 kHz,
// at the pace of the audio, from one audio thread; this program's main thread runs
// its message loop as a host's does. After the racks have settled, every thread of
// the process is read from /proc/self/task at the start and the end of the measured
// time: wakes (voluntary context switches) per second and CPU time (user + system)
// as a share of one core, per thread name. The host's own threads (those this program
// ran before it loaded a rack, and its audio thread) are listed apart from the rest,
// which the racks' binary started (its message thread "JUCE Plugin Mes", its timer
// thread, its workers).
//
//   rack_idle_bench [seconds, default 10] [N, default 1] [more N ...]
//
// RACK_IDLE_BENCH_BUNDLE names another Sonivane bundle to measure (one built from
// an earlier commit, say) in place of this build's. Run it under taskset.
#include "host/HostPlayHead.h"
#include "host/PluginHost.h"
#include "tests/analysis/SignalSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>
#include <unistd.h>
#include <sys/syscall.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

struct Task
{
    juce::String name;
    long long wakes = 0;
    long long ticks = 0; // user + system, in clock ticks
};

std::map<int, Task> readTasks()
{
    std::map<int, Task> tasks;
    for (const auto& dir : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        Task t;
        t.name = dir.getChildFile ("comm").loadFileAsString().trim();
        juce::StringArray lines;
        lines.addLines (dir.getChildFile ("status").loadFileAsString());
        for (const auto& line : lines)
            if (line.startsWith ("voluntary_ctxt_switches:"))
                t.wakes = line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
        // The fields after the name in parentheses: state is the 3rd, utime the 14th.
        const auto stat = dir.getChildFile ("stat").loadFileAsString().fromLastOccurrenceOf (")", false, false);
        auto fields = juce::StringArray::fromTokens (stat, " ", "");
        fields.removeEmptyStrings();
        if (fields.size() > 12)
            t.ticks = fields[11].getLargeIntValue() + fields[12].getLargeIntValue();
        tasks[dir.getFileName().getIntValue()] = t;
    }
    return tasks;
}

juce::File rackBundle()
{
    const auto other = juce::SystemStats::getEnvironmentVariable ("RACK_IDLE_BENCH_BUNDLE", {});
    return juce::File (other.isNotEmpty() ? other : juce::String (DORVEL_SONIVANE_BUNDLE));
}

int measure (int racks, double seconds)
{
    // The host's threads: those that run before the first rack is loaded, with this
    // program's own timer thread started first (the framework's hosting starts it).
    struct HostTimer : juce::Timer
    {
        void timerCallback() override {}
    } hostTimer;
    hostTimer.startTimer (1000);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    std::vector<int> hostThreads;
    for (const auto& [tid, task] : readTasks())
        hostThreads.push_back (tid);

    std::vector<std::unique_ptr<dorvel::host::PluginHost>> hosts;
    dorvel::host::HostPlayHead::Transport transport;
    transport.playing = false;
    dorvel::host::HostPlayHead playHead (transport);
    for (int i = 0; i < racks; ++i)
    {
        auto host = std::make_unique<dorvel::host::PluginHost>();
        for (auto error : { host->load (rackBundle()), host->setChannels (2), host->prepare (rate, blockSize, false) })
            if (error.isNotEmpty())
            {
                std::fprintf (stderr, "rack %d: %s\n", i, error.toRawUTF8());
                return 1;
            }
        host->instance()->setPlayHead (&playHead);
        hosts.push_back (std::move (host));
    }

    const auto music = dorvel::testing::musicLike (10.0, 5, -6.0, rate);
    std::atomic<bool> stop { false };
    std::atomic<int> audioTid { 0 };
    std::thread audio ([&] {
        audioTid = (int) syscall (SYS_gettid);
        juce::AudioBuffer<float> block (2, blockSize);
        juce::MidiBuffer midi;
        auto next = std::chrono::steady_clock::now();
        int position = 0;
        while (! stop)
        {
            for (auto& host : hosts)
            {
                if (position + blockSize > music.getNumSamples())
                    position = 0;
                for (int ch = 0; ch < 2; ++ch)
                    block.copyFrom (ch, 0, music, ch, position, blockSize);
                host->instance()->processBlock (block, midi);
            }
            position += blockSize;
            next += std::chrono::microseconds ((long long) (1.0e6 * blockSize / rate));
            std::this_thread::sleep_until (next);
        }
    });

    auto* mm = juce::MessageManager::getInstance();
    mm->runDispatchLoopUntil (3000); // the racks settle
    const auto before = readTasks();
    const auto start = std::chrono::steady_clock::now();
    mm->runDispatchLoopUntil ((int) (seconds * 1000.0));
    const auto after = readTasks();
    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();

    hostThreads.push_back (audioTid.load());
    const auto tick = (double) sysconf (_SC_CLK_TCK);
    struct Sum
    {
        double wakes = 0.0, cpu = 0.0;
        int threads = 0;
    };
    std::map<juce::String, Sum> byName;
    Sum rack, host;
    for (const auto& [tid, end] : after)
    {
        const auto it = before.find (tid);
        const auto startTask = it != before.end() ? it->second : Task { end.name, 0, 0 };
        const auto wakes = (double) (end.wakes - startTask.wakes) / elapsed;
        const auto cpu = 100.0 * (double) (end.ticks - startTask.ticks) / tick / elapsed;
        const auto own = std::find (hostThreads.begin(), hostThreads.end(), tid) != hostThreads.end();
        auto& sum = own ? host : rack;
        sum.wakes += wakes;
        sum.cpu += cpu;
        ++sum.threads;
        auto& named = byName[(own ? "host: " : "") + end.name];
        named.wakes += wakes;
        named.cpu += cpu;
        ++named.threads;
    }
    std::printf ("%d rack(s) asleep, transport stopped, %.1f s measured\n", racks, elapsed);
    std::printf ("  %-28s %8s %10s %8s\n", "thread", "count", "wakes/s", "cpu %");
    for (const auto& [name, s] : byName)
        std::printf ("  %-28s %8d %10.1f %8.2f\n", name.toRawUTF8(), s.threads, s.wakes, s.cpu);
    std::printf ("  %-28s %8d %10.1f %8.2f\n", "= the racks' threads", rack.threads, rack.wakes, rack.cpu);
    std::printf ("  %-28s %8d %10.1f %8.2f\n", "= the host's threads", host.threads, host.wakes, host.cpu);
    std::fflush (stdout);

    stop = true;
    audio.join();

    // How long the racks' message thread takes to end once the last rack is gone
    // (its stop, at the end of the last instance's release).
    const auto messageThreadRuns = [] {
        for (const auto& [tid, task] : readTasks())
            if (task.name == "JUCE Plugin Mes")
                return true;
        return false;
    };
    const auto closing = std::chrono::steady_clock::now();
    hosts.clear();
    const auto released = std::chrono::steady_clock::now();
    while (messageThreadRuns() && std::chrono::steady_clock::now() - released < std::chrono::seconds (5))
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    const auto ms = [] (auto d) { return std::chrono::duration<double, std::milli> (d).count(); };
    std::printf ("  unloading the racks took %.1f ms; their message thread %s %.1f ms after that\n",
                 ms (released - closing), messageThreadRuns() ? "still ran" : "had ended",
                 ms (std::chrono::steady_clock::now() - released));
    return 0;
}
}

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto data = juce::File::createTempFile ("rack-idle-bench");
    data.createDirectory();
    setenv ("DORVEL_DATA_DIR", data.getFullPathName().toRawUTF8(), 0);

    const auto seconds = argc > 1 ? std::max (1.0, std::atof (argv[1])) : 10.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back (std::max (1, std::atoi (argv[i])));
    if (counts.empty())
        counts = { 1 };

    int result = 0;
    for (auto racks : counts)
        result |= measure (racks, seconds);
    data.deleteRecursively();
    return result;
}
