// The hosted engine's HTTP transport against the tests' fake service on the loopback
// address: how long a request takes to end once its cancelled flag is set (while
// connecting to a listener that never accepts, and while a body drips in), median
// and worst of 50 against the watchdog's 25 ms step; and the CPU a turn costs while
// it polls a run that keeps running (aim: below 1% of a core).
#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "tests/chat/FakeService.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <time.h>

namespace dorvel
{
namespace
{
    using testing::FakeService;

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    double processCpuMs()
    {
        timespec t {};
        clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
    }

    // Runs 50 requests, cancels each 100 ms in, and reports the time from the flag to
    // the transport's return.
    void cancelLatency (benchmark::State& state, const ChatConfig& config)
    {
        const auto transport = HostedChatEngine::makeHttpTransport (config, 60000);
        std::vector<double> latencies;
        for (auto _ : state)
        {
            latencies.clear();
            for (int i = 0; i < 50; ++i)
            {
                std::atomic<bool> cancelled { false };
                auto running = std::async (std::launch::async, [&] {
                    auto* o = new juce::DynamicObject();
                    return transport ("/v1/runs/r/poll", juce::var (o), cancelled);
                });
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
                const auto set = nowMs();
                cancelled = true;
                running.get();
                latencies.push_back (nowMs() - set);
            }
        }
        std::sort (latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[latencies.size() / 2];
        state.counters["worst_ms"] = latencies.back();
        state.counters["watchdog_step_ms"] = StreamDeadline::stepMs;
    }

    void BM_CancelWhileConnecting (benchmark::State& state)
    {
        const testing::UnansweredListener hanging;
        FakeService service;
        auto config = service.config();
        config.endpoint = hanging.endpoint();
        cancelLatency (state, config);
    }

    void BM_CancelDuringSlowRead (benchmark::State& state)
    {
        FakeService service;
        service.otherwise ([] (const FakeService::Request&) {
            auto r = FakeService::Reply::json (200, "{\"t\": \"" + juce::String::repeatedString ("x", 100000) + "\"}");
            r.dripBytes = 1;
            r.dripEveryMs = 10;
            return r;
        });
        cancelLatency (state, service.config());
    }

    // A turn whose run keeps "running": the worker polls every 100 ms over the
    // transport's kept connection, each poll with its own watchdog. CPU of the whole
    // process (the fake service included) over the wall time, what the idle fake
    // service alone costs, and how many connections the polls opened.
    void BM_PollingTurnCpu (benchmark::State& state)
    {
        FakeService service;
        service.otherwise ([] (const FakeService::Request&) {
            return FakeService::Reply::json (200, R"({"runId": "run-1", "state": "running"})");
        });
        for (auto _ : state)
        {
            // The fake service's own share while nobody talks to it.
            const auto idleCpu0 = processCpuMs();
            const auto idleWall0 = nowMs();
            std::this_thread::sleep_for (std::chrono::seconds (2));
            const auto idlePercent = 100.0 * (processCpuMs() - idleCpu0) / (nowMs() - idleWall0);

            HostedChatEngine engine (service.config(), "bench", nullptr, nullptr, 120000);
            engine.start ("hello", "", [] (const ChatEvent&) {});
            std::this_thread::sleep_for (std::chrono::milliseconds (500)); // past the opening
            const auto cpu0 = processCpuMs();
            const auto wall0 = nowMs();
            const auto polls0 = service.count ("/poll");
            const auto connections0 = service.connections();
            std::this_thread::sleep_for (std::chrono::seconds (5));
            const auto cpu = processCpuMs() - cpu0;
            const auto wall = nowMs() - wall0;
            state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
            state.counters["idle_service_percent"] = idlePercent;
            state.counters["polls_per_s"] = 1000.0 * (service.count ("/poll") - polls0) / wall;
            state.counters["new_connections"] = service.connections() - connections0;
            engine.stop();
        }
    }
}

BENCHMARK (BM_CancelWhileConnecting)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_CancelDuringSlowRead)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_PollingTurnCpu)->Iterations (1)->Unit (benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
