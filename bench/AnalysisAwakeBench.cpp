// What an awake rack's analysis costs beside an asleep one, as a music host runs it:
// N racks' live analysis engines, made as the rack makes its own (48 kHz, stereo, 3 s
// window, staggered FFT phases), each with the rack's capture ring beside it, fed
// music-like audio in blocks of 512 at the pace of the audio (one block every 10.7 ms)
// from one audio thread as the rack's audio callback feeds them (input, capture with
// the host's transport, output), with the transport stopped and then playing. The
// engine does not read the transport; the capture does.
//
//   analysis_awake_bench [seconds per segment, default 4] [N ..., default 1 8 32]
//
// The racks sleep and wake in turn, nine segments each, in one process with the same
// engines. Each awake segment is set against the asleep one before it, and the figures
// are the median of those nine differences: a machine whose speed drifts over a minute
// (a virtual one, a laptop) then weighs on both states alike, and a segment in which
// the machine stalled the process moves the figure no more than any other segment.
// Half a second after each change is not counted (waking allocates and first touches
// the buffers, which a rack does once in ten minutes, not once a segment).
//
// Give it two cores (taskset -c 4,5): the audio thread and the meter workers then
// share them as a host's audio thread and the racks' workers share a machine.
// CPU is counted as CPU time (the process's, and the audio thread's own), over the
// audio time fed, so that other work on the machine does not enter the figures:
//   per rack, % of a core = (CPU awake - CPU asleep) / N / audio seconds * 100
// split into the audio thread's part (the analysis feed) and the rest (the two
// "Dorvel Meters" workers of each engine); the mean of the nine differences is shown
// beside the median. Wakes are the voluntary context switches of all the process's
// threads, per second of audio. Last comes the wake floor: what
// two threads that only wake every 20 ms (the workers' rhythm) cost on this machine.
#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "tests/analysis/SignalSupport.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

double cpuSeconds (clockid_t clock)
{
    timespec t {};
    clock_gettime (clock, &t);
    return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
}

// The voluntary context switches of every thread of this process so far.
long long processWakes()
{
    long long total = 0;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
    {
        juce::StringArray lines;
        lines.addLines (task.getChildFile ("status").loadFileAsString());
        for (const auto& line : lines)
            if (line.startsWith ("voluntary_ctxt_switches:"))
                total += line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    }
    return total;
}

struct Figures
{
    double processCpu = 0.0, audioThreadCpu = 0.0, wakes = 0.0, audioSeconds = 0.0;
};

constexpr int segmentsPerState = 9;

// One asleep segment and the awake segment after it.
using Pair = std::array<Figures, 2>;

// Runs N engines asleep and awake in turn, `seconds` of counted audio per segment.
std::vector<Pair> run (int racks, bool playing, double seconds, const juce::AudioBuffer<float>& music)
{
    std::vector<std::unique_ptr<dorvel::AnalysisEngine>> engines;
    std::vector<std::unique_ptr<dorvel::CaptureBuffer>> captures;
    for (int i = 0; i < racks; ++i)
    {
        auto engine = std::make_unique<dorvel::AnalysisEngine> (dorvel::AnalysisEngine::nextInstancePhase());
        engine->prepare (rate, 2, 3, true);
        engine->setAwake (false);
        engines.push_back (std::move (engine));
        captures.push_back (std::make_unique<dorvel::CaptureBuffer>());
        captures.back()->prepare (rate);
    }

    std::vector<Pair> pairs ((size_t) segmentsPerState); // [0] asleep, [1] awake
    std::thread audio ([&] {
        const auto period = std::chrono::duration<double> (blockSize / rate);
        const auto settleBlocks = (int) (0.5 * rate / blockSize);
        const auto measuredBlocks = (int) (seconds * rate / blockSize);
        auto next = std::chrono::steady_clock::now();
        int position = 0;
        juce::int64 block = 0;
        for (int segment = 0; segment < 2 * segmentsPerState; ++segment)
        {
            const auto awake = segment % 2 == 1;
            // Between blocks, as the rack's own timer changes it: no block is in flight.
            for (auto& engine : engines)
                engine->setAwake (awake);
            auto& f = pairs[(size_t) segment / 2][awake ? 1 : 0];
            double processStart = 0.0, threadStart = 0.0;
            long long wakesStart = 0;
            for (int b = 0; b < settleBlocks + measuredBlocks; ++b, ++block)
            {
                if (b == settleBlocks)
                {
                    processStart = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID);
                    threadStart = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
                    wakesStart = processWakes();
                }
                if (position + blockSize > music.getNumSamples())
                    position = 0;
                const juce::AudioBuffer<float> audioBlock (const_cast<float* const*> (music.getArrayOfReadPointers()),
                                                           2, position, blockSize);
                position += blockSize;
                juce::AudioPlayHead::PositionInfo where;
                where.setIsPlaying (playing);
                where.setBpm (120.0);
                where.setTimeInSamples (playing ? block * blockSize : 0);
                for (size_t r = 0; r < engines.size(); ++r)
                {
                    engines[r]->pushInput (audioBlock);
                    captures[r]->write (audioBlock, playing, 120.0, *where.getTimeInSamples(), &where);
                    engines[r]->pushOutput (audioBlock);
                }
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
            f.processCpu = cpuSeconds (CLOCK_PROCESS_CPUTIME_ID) - processStart;
            f.audioThreadCpu = cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - threadStart;
            f.wakes = (double) (processWakes() - wakesStart);
            f.audioSeconds = measuredBlocks * blockSize / rate;
        }
    });
    audio.join();
    return pairs;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double mean (const std::vector<double>& values)
{
    double sum = 0.0;
    for (auto v : values)
        sum += v;
    return values.empty() ? 0.0 : sum / (double) values.size();
}
}

// What waking alone costs on this machine: two threads that wake every 20 ms, as an
// awake rack's two meter workers do, and do nothing else. On a virtual machine a
// wake can cost far more than the work a worker does in it.
double wakeFloorPercent (double seconds)
{
    const auto wakes = (int) std::ceil (seconds * 1000.0 / 20.0);
    std::array<double, 2> cpu {}, wall {};
    const auto body = [&] (size_t i) {
        juce::WaitableEvent never;
        const auto start = cpuSeconds (CLOCK_THREAD_CPUTIME_ID);
        const auto began = std::chrono::steady_clock::now();
        for (int w = 0; w < wakes; ++w)
            never.wait (20);
        cpu[i] = cpuSeconds (CLOCK_THREAD_CPUTIME_ID) - start;
        wall[i] = std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
    };
    std::thread first (body, 0), second (body, 1);
    first.join();
    second.join();
    return 100.0 * (cpu[0] / wall[0] + cpu[1] / wall[1]);
}

int main (int argc, char** argv)
{
    const auto seconds = argc > 1 ? std::max (1.0, std::atof (argv[1])) : 4.0;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back (std::max (1, std::atoi (argv[i])));
    if (counts.empty())
        counts = { 1, 8, 32 };

    const auto music = dorvel::testing::musicLike (10.0, 11, -1.0, rate);
    std::printf ("%6s %10s %10s %10s %12s %12s %12s %12s %10s\n", "racks", "transport", "asleep %", "awake %",
                 "per rack %", "(mean)", "audio thr %", "workers %", "wakes/s");
    for (auto racks : counts)
    for (auto playing : { false, true })
    {
        const auto pairs = run (racks, playing, seconds, music);
        const auto share = [] (double cpu, const Figures& f) { return 100.0 * cpu / f.audioSeconds; };
        std::vector<double> asleep, awake, perRack, audioPart, wakes;
        for (const auto& p : pairs)
        {
            asleep.push_back (share (p[0].processCpu, p[0]));
            awake.push_back (share (p[1].processCpu, p[1]));
            perRack.push_back ((awake.back() - asleep.back()) / racks);
            audioPart.push_back ((share (p[1].audioThreadCpu, p[1]) - share (p[0].audioThreadCpu, p[0])) / racks);
            wakes.push_back (p[1].wakes / p[1].audioSeconds - p[0].wakes / p[0].audioSeconds);
        }
        const auto rackFigure = median (perRack);
        const auto audioFigure = median (audioPart);
        std::printf ("%6d %10s %10.2f %10.2f %12.3f %12.3f %12.3f %12.3f %10.0f\n", racks,
                     playing ? "playing" : "stopped", median (asleep), median (awake), rackFigure, mean (perRack),
                     audioFigure, rackFigure - audioFigure, median (wakes));
        std::fflush (stdout);
    }
    std::printf ("wake floor: two threads that wake every 20 ms and do nothing: %.3f %% of a core\n",
                 wakeFloorPercent (seconds * segmentsPerState));
    return 0;
}
