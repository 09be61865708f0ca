// The session hub's cost over real loopback connections.
//
//   LoopbackEcho        one request line and its reply through a plain echo server
//   HubInstances        one `hub.instances` request and its reply
//   HubTrivialTool      one call of a tool that answers at once, through the job hand-off
//                       (jobs run on a worker thread standing in for the message thread)
//   RawSend4MiB         4 MiB through blocking sends of the system
//   WriteAll4MiB        the same 4 MiB through SessionHub::writeAll
//   IdleConnections     CPU time the process spends while 8 authenticated connections idle
//
// The summary gives requests per second against the echo (aim: the hub's overhead stays
// small beside the round trip), writeAll against raw sends (aim near 1) and the idle CPU
// share (aim about 0).

#include "bench/JobThread.h"
#include "dispatch/LoopbackSocket.h"
#include "dispatch/SessionHub.h"
#include "rack/SafeJson.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace
{
using dorvel::LoopbackSocket;
using dorvel::SessionHub;
using dorvel::bench::JobThread;

// The echo server takes firstPort - 1 and the drained pair firstPort - 2, both just below the
// range given to the hub, so they never compete with it for a port.
constexpr int firstPort = 45200, lastPort = 45399;


// Reads lines from a connection.
struct LineReader
{
    std::unique_ptr<LoopbackSocket> socket;
    std::string pending;

    // Gives the next line without its line feed and keeps what follows in pending for the next
    // call: "a\nb" gives "a" and leaves "b". The 5000 ms limit applies to each wait, not to the
    // whole line, so a line arriving in pieces may take longer.
    bool line (std::string& out)
    {
        for (;;)
        {
            if (auto lf = pending.find ('\n'); lf != std::string::npos)
            {
                out.assign (pending, 0, lf);
                pending.erase (0, lf + 1);
                return true;
            }
            if (socket->waitReadable (5000) != 1)
                return false;
            char buffer[65536];
            const auto got = socket->readSome (buffer, sizeof (buffer));
            if (got <= 0)
                return false;
            pending.append (buffer, (size_t) got);
        }
    }

    // The text goes out as it stands, so the caller must end it with a line feed. Replies are
    // matched by order alone: one request has to be answered before the next is sent.
    bool request (const std::string& text, std::string& reply)
    {
        return SessionHub::writeAll (*socket, juce::String::fromUTF8 (text.data(), (int) text.size()), nullptr) && line (reply);
    }
};

// A private hub with one rack whose tool answers at once, and its port and token.
struct HubRig
{
    // Declared before the hub because the hub's poster holds a reference to it; it is therefore
    // built first and destroyed last.
    JobThread jobs;
    SessionHub hub { options (jobs) };
    juce::String id;
    int port = 0;
    juce::String token;

    static SessionHub::Options options (JobThread& jobs)
    {
        SessionHub::Options o;
        o.poster = [&jobs] (std::function<void()> job) { return jobs.post (std::move (job)); };
        o.firstPort = firstPort;
        o.lastPort = lastPort;
        return o;
    }

    // Registers the rack first, then learns the port and token from the discovery file, the way a
    // separate client would.
    HubRig()
    {
        id = hub.registerAsyncInstance ("Rack", [] (const juce::String&, const juce::var&, dorvel::ToolReply reply, dorvel::StillWanted) {
            reply (dorvel::toolResult (true));
        });
        juce::var ad;
        dorvel::SafeJson::parse (SessionHub::hubFile (SessionHub::discovery()).loadFileAsString(), ad);
        port = (int) ad["port"];
        token = ad["token"].toString();
    }
    ~HubRig() { hub.unregisterInstance (id); }

    // Makes one exchange with the token before handing the connection out, so the timed loops do
    // not include the first request on a connection.
    LineReader connect() const
    {
        LineReader r { LoopbackSocket::connect (port, 2000), {} };
        std::string reply;
        r.request (request ("hub.instances"), reply);
        return r;
    }

    std::string request (const char* tool) const
    {
        return "{\"token\": \"" + token.toStdString() + "\", \"tool\": \"" + tool + "\", \"id\": 1}\n";
    }
};

// Sends the next request only after the last reply, so the time per iteration is one full round
// trip. One item per iteration makes the reported item rate requests per second.
void roundTrips (benchmark::State& state, LineReader& client, const std::string& request)
{
    std::string reply;
    for (auto _ : state)
        if (! client.request (request, reply))
        {
            state.SkipWithError ("no reply");
            return;
        }
    state.SetItemsProcessed (state.iterations());
}

void LoopbackEcho (benchmark::State& state)
{
    auto listener = LoopbackSocket::listen (firstPort - 1);
    if (listener == nullptr)
        return state.SkipWithError ("no port for the echo server");
    // Serves a single connection and ends when that closes or stays silent for 5000 ms.
    std::thread server ([&] {
        if (listener->waitReadable (5000) != 1)
            return;
        LineReader peer { listener->accept(), {} };
        std::string line;
        // line() strips the line feed, so it is put back; without it the client would never see a
        // complete line.
        while (peer.line (line))
            SessionHub::writeAll (*peer.socket, juce::String (line) + "\n", nullptr);
    });
    LineReader client { LoopbackSocket::connect (firstPort - 1, 2000), {} };
    HubRig rig; // the same request text as the hub's
    roundTrips (state, client, rig.request ("noop"));
    // Closing the client ends the server's read loop. Without this, join() would sit until the
    // server's 5000 ms wait ran out.
    client.socket.reset();
    server.join();
}

void HubInstances (benchmark::State& state)
{
    HubRig rig;
    auto client = rig.connect();
    roundTrips (state, client, rig.request ("hub.instances"));
}

void HubTrivialTool (benchmark::State& state)
{
    HubRig rig;
    auto client = rig.connect();
    // The registered callback ignores the tool's name and answers straight away, so what is timed
    // is the path to it and back.
    roundTrips (state, client, rig.request ("noop"));
}

constexpr size_t bigReply = 4u << 20;

// A connected pair whose far end is drained by a thread.
struct DrainedPair
{
    // The order of these members matters: near connects to the listener, far is accepted from it,
    // and the thread comes last because it uses far and received as soon as it starts.
    std::unique_ptr<LoopbackSocket> listener = LoopbackSocket::listen (firstPort - 2);
    std::unique_ptr<LoopbackSocket> near = LoopbackSocket::connect (firstPort - 2, 2000);
    std::unique_ptr<LoopbackSocket> far = listener->waitReadable (2000) == 1 ? listener->accept() : nullptr;
    std::atomic<size_t> received { 0 };
    std::thread drain { [this] {
        char buffer[65536];
        while (far != nullptr && far->waitReadable (-1) == 1)
        {
            const auto got = far->readSome (buffer, sizeof (buffer));
            // Zero means the other end has closed. EAGAIN only means nothing was there to read, so
            // the loop waits again.
            if (got == 0 || (got < 0 && errno != EAGAIN))
                return;
            if (got > 0)
                received += (size_t) got;
        }
    } };

    // Closing near and shutting far down bring the thread out of its wait. The join must come
    // before the members go, since the thread still reads them and destroying a joinable
    // std::thread terminates the program.
    ~DrainedPair()
    {
        near.reset();
        if (far != nullptr)
            far->shutdownNow();
        drain.join();
    }

    // received is never reset, so total is the sum over all iterations so far: after the third, 12
    // MiB. Waiting here makes an iteration last until the bytes are read at the far end, not
    // merely until the system has buffered them.
    void waitFor (size_t total) const
    {
        while (received.load() < total)
            std::this_thread::yield();
    }
};

void RawSend4MiB (benchmark::State& state)
{
    DrainedPair pair;
    const std::string text (bigReply, 'x');
    size_t total = 0;
    for (auto _ : state)
    {
        // A send may take only part of the text, so the loop goes on from the first unsent byte.
        // When the socket's buffer is full (EAGAIN) it waits for room and tries again.
        for (size_t sent = 0; sent < text.size();)
        {
            const auto n = ::send (pair.near->handle(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += (size_t) n;
            else if (errno != EAGAIN)
                return state.SkipWithError ("send failed");
            else
                pair.near->waitWritable (1000);
        }
        total += text.size();
        pair.waitFor (total);
    }
    state.SetBytesProcessed ((int64_t) total);
}

void WriteAll4MiB (benchmark::State& state)
{
    DrainedPair pair;
    // Each "x" is one byte in UTF-8, so the string holds exactly bigReply bytes, the same load as
    // the raw send.
    const juce::String text = juce::String::repeatedString ("x", (int) bigReply);
    size_t total = 0;
    for (auto _ : state)
    {
        if (! SessionHub::writeAll (*pair.near, text, nullptr))
            return state.SkipWithError ("writeAll failed");
        total += bigReply;
        pair.waitFor (total);
    }
    state.SetBytesProcessed ((int64_t) total);
}

// User and system time of all the process's threads, so work on the hub's own threads counts too.
double cpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
           + 1e-6 * ((double) usage.ru_utime.tv_usec + (double) usage.ru_stime.tv_usec);
}

void IdleConnections (benchmark::State& state)
{
    HubRig rig;
    std::vector<LineReader> clients;
    for (int i = 0; i < SessionHub::maxSessions; ++i)
        clients.push_back (rig.connect());
    for (auto _ : state)
    {
        const auto cpu = cpuSeconds();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        // This thread uses next to no CPU while asleep, so the difference belongs to the other
        // threads. 0.01 s of CPU over 2 s of wall time gives 0.5 percent.
        std::this_thread::sleep_for (std::chrono::seconds (2));
        const auto wall = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        state.counters["cpu_percent"] = 100.0 * (cpuSeconds() - cpu) / wall;
    }
}

// Much of the work runs on other threads, so wall time is what counts. UseRealTime also adds the
// "/real_time" ending by which main looks the results up.
BENCHMARK (LoopbackEcho)->UseRealTime();
BENCHMARK (HubInstances)->UseRealTime();
BENCHMARK (HubTrivialTool)->UseRealTime();
BENCHMARK (RawSend4MiB)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (WriteAll4MiB)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (IdleConnections)->UseRealTime()->Iterations (1)->Unit (benchmark::kMillisecond);

class SummaryReporter final : public benchmark::ConsoleReporter
{
public:
    // Prints as usual and also keeps the figures for the summary. Aggregate rows and failed runs
    // are left out; a repeated benchmark keeps its last run.
    void ReportRuns (const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns (runs);
        for (auto& run : runs)
            if (run.run_type == Run::RT_Iteration && ! run.error_occurred)
            {
                // This is time per iteration in the benchmark's own unit, so a ratio holds only
                // between two benchmarks registered with the same unit.
                seconds[run.run_name.str()] = run.GetAdjustedRealTime();
                if (auto it = run.counters.find ("cpu_percent"); it != run.counters.end())
                    idleCpu = it->second.value;
            }
    }

    // Gives 0 when either benchmark has no result, for example when a filter left it out. Times of
    // 30 and 20 give 1.5.
    double ratio (const char* a, const char* b) const
    {
        const auto x = seconds.find (a), y = seconds.find (b);
        return x == seconds.end() || y == seconds.end() || y->second == 0.0 ? 0.0 : x->second / y->second;
    }

    std::map<std::string, double> seconds;
    // Stays at -1 when the idle benchmark did not run.
    double idleCpu = -1.0;
};
}

// The environment has to be set before any benchmark builds a hub, and the folder is deleted after
// the last one is gone.
int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI framework;
    // The hubs advertise in a folder of their own, never in the user's data folder.
    const auto hubs = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("dorvel-hub-bench-" + juce::Uuid().toString());
    ::setenv ("DORVEL_HUB_DIR", hubs.getFullPathName().toRawUTF8(), 1);
    ::unsetenv ("DORVEL_HUB_FILE");
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks (&reporter);
    std::printf ("\nTime per request against the plain echo: hub.instances %.2fx, trivial tool %.2fx\n",
                 reporter.ratio ("HubInstances/real_time", "LoopbackEcho/real_time"),
                 reporter.ratio ("HubTrivialTool/real_time", "LoopbackEcho/real_time"));
    std::printf ("4 MiB through writeAll against raw sends: %.2fx\n",
                 reporter.ratio ("WriteAll4MiB/real_time", "RawSend4MiB/real_time"));
    std::printf ("CPU while 8 connections idle: %.2f %%\n", reporter.idleCpu);
    benchmark::Shutdown();
    hubs.deleteRecursively();
    return 0;
}
