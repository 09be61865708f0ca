#include "chat/HostedChatEngine.h"
#include "chat/HttpTransport.h"
#include "rack/JsonWriter.h"
#include "tests/chat/FakeService.h"
#include "tests/chat/HostedTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <future>

namespace dorvel::testing
{
namespace
{
    using Reply = FakeService::Reply;
    using Response = HostedChatEngine::Response;

    Response post (const ChatConfig& config, const juce::String& path, const juce::var& body, int timeoutMs = 15000)
    {
        std::atomic<bool> cancelled { false };
        return HostedChatEngine::makeHttpTransport (config, timeoutMs) (path, body, cancelled);
    }

    // A JSON object of exactly `bytes` bytes on one line.
    juce::String objectOfSize (size_t bytes)
    {
        return R"({"t": ")" + juce::String::repeatedString ("x", (int) bytes - 9) + "\"}";
    }

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }
}

TEST (HttpTransportThreaded, PostsTheBodyWithTheFourHeadersInOrder)
{
    FakeService service;
    service.on ("/v1/runs", [] (const FakeService::Request&) { return Reply::json (200, R"({"runId": "r"})"); });
    const auto body = jsonObject ({ { "a", "é" }, { "n", 0.1 } });
    const auto r = post (service.config ("tok-1"), "/v1/runs", body);
    EXPECT_EQ (r.status, 200);
    EXPECT_TRUE (r.error.isEmpty());
    EXPECT_EQ (r.json["runId"].toString(), "r");

    const auto got = service.requests();
    ASSERT_EQ (got.size(), 1u);
    EXPECT_EQ (got[0].requestLine, "POST /v1/runs HTTP/1.1");
    EXPECT_EQ (got[0].bodyText(), JsonWriter::toLine (body));
    const juce::StringArray expected { "Content-Type: application/json", "Authorization: Bearer tok-1",
                                       "X-Sonivane-Version: 0.2.4", "X-Sonivane-Platform: mac" };
    int at = -1;
    for (const auto& line : expected)
    {
        const int index = got[0].headers.indexOf (line);
        EXPECT_GT (index, at) << line << " in " << got[0].headers.joinIntoString (" | ");
        at = index;
    }
    EXPECT_EQ (HostedChatEngine::requestHeaders (service.config ("tok-1")), expected.joinIntoString ("\r\n") + "\r\n");
}

TEST (HttpTransportThreaded, BodiesOfExactlyTheLimitPassAndOneByteMoreDoesNot)
{
    FakeService service;
    const auto full = objectOfSize (HostedChatEngine::maxBodyBytes);
    const auto over = objectOfSize (HostedChatEngine::maxBodyBytes + 1);
    service.on ("/full", [&] (const FakeService::Request&) { return Reply::json (200, full); });
    service.on ("/over", [&] (const FakeService::Request&) { return Reply::json (201, over); });
    service.otherwise ([] (const FakeService::Request& r) { return Reply::json (200, R"({"got": )" + juce::String ((int) r.body.getSize()) + "}"); });

    const auto config = service.config();
    const auto sent = post (config, "/echo", json (full));
    EXPECT_EQ ((int) sent.json["got"], HostedChatEngine::maxBodyBytes);
    const auto refused = post (config, "/echo", json (over));
    EXPECT_EQ (refused.status, 0);
    EXPECT_EQ (refused.error, "request too large");
    EXPECT_EQ (service.count ("/echo"), 1); // no connection for the refused one

    const auto read = post (config, "/full", jsonObject ({}));
    EXPECT_TRUE (read.error.isEmpty());
    EXPECT_EQ (read.json["t"].toString().length(), HostedChatEngine::maxBodyBytes - 9);
    const auto tooLarge = post (config, "/over", jsonObject ({}));
    EXPECT_EQ (tooLarge.status, 201);
    EXPECT_EQ (tooLarge.error, "response too large");
}

// Broken answers: each keeps its status, none throws or crashes.
TEST (HttpTransportThreaded, BrokenAnswersAreInvalidWithTheirStatusKept)
{
    FakeService service;
    const char badUtf8[] = "{\"a\": \"\xe2\x82\"}";
    struct Case
    {
        juce::String path;
        Reply reply;
        int status;
        juce::String error;
    };
    auto cut = Reply::json (200, R"({"runId": "r", "state": "running"})");
    cut.cutAfter = 10;
    auto redirect = Reply::json (302, "");
    redirect.headers.add ("Location: " + service.endpoint() + "/elsewhere");
    const std::vector<Case> cases {
        { "/cut", cut, 200, "invalid hosted response" },
        { "/text", Reply::json (200, "not json"), 200, "invalid hosted response" },
        { "/array", Reply::json (200, "[1, 2]"), 200, "invalid hosted response" },
        { "/empty", Reply::json (200, ""), 200, "invalid hosted response" },
        { "/deep", Reply::json (200, juce::String::repeatedString ("[", 100000)), 200, "invalid hosted response" },
        { "/unavailable", Reply::json (503, "<html>busy</html>"), 503, "invalid hosted response" },
        { "/refused", Reply::json (401, R"({"reason": "x"})"), 401, "" },
        { "/redirect", redirect, 302, "invalid hosted response" },
        { "/bad-utf8", Reply::bytes (200, badUtf8, sizeof (badUtf8) - 1), 200, "" },
    };
    for (const auto& c : cases)
        service.on (c.path, [reply = c.reply] (const FakeService::Request&) { return reply; });
    service.on ("/elsewhere", [] (const FakeService::Request&) { return Reply::json (200, "{}"); });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto r = post (service.config(), c.path, jsonObject ({}));
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.error, c.error);
    }
    EXPECT_EQ (service.count ("/elsewhere"), 0); // the redirect was not followed
    // Bytes that are not UTF-8 are read one character each, never past the text.
    EXPECT_EQ (post (service.config(), "/bad-utf8", jsonObject ({})).json["a"].toString().length(), 2);
}

// The time-out bounds the whole request: late headers, a dripping body and a
// service that never answers all end near it.
TEST (HttpTransportThreaded, TheTimeOutBoundsConnectionAndReading)
{
    FakeService service;
    auto late = Reply::json (200, "{}");
    late.delayMs = 20000;
    auto drip = Reply::json (200, objectOfSize (2000));
    drip.dripBytes = 1;
    drip.dripEveryMs = 50;
    auto silent = Reply::json (200, "{}");
    silent.silent = true;
    service.on ("/late", [late] (const FakeService::Request&) { return late; });
    service.on ("/drip", [drip] (const FakeService::Request&) { return drip; });
    service.on ("/silent", [silent] (const FakeService::Request&) { return silent; });

    struct Case
    {
        juce::String path;
        int status;
        juce::String error;
        int timeoutMs;
    };
    // The dripping body's status line must come in before the time-out: a busy
    // machine gets longer for it. Its 2000 bytes take 100 s.
    for (const auto& c : { Case { "/late", 0, "hosted service could not be reached", 400 },
                           Case { "/drip", 200, "invalid hosted response", 3000 },
                           Case { "/silent", 0, "hosted service could not be reached", 400 } })
    {
        SCOPED_TRACE (c.path);
        const auto started = nowMs();
        const auto r = post (service.config(), c.path, jsonObject ({}), c.timeoutMs);
        const auto took = nowMs() - started;
        EXPECT_EQ (r.status, c.status);
        EXPECT_EQ (r.error, c.error);
        EXPECT_GE (took, c.timeoutMs - 10.0);
        EXPECT_LT (took, 10000.0); // generous; the figures are in the benchmark
    }

    // Cancel requests have their own 2.5 s, whatever the transport's time-out.
    service.on ("/v1/runs/r/cancel", [silent] (const FakeService::Request&) { return silent; });
    const auto started = nowMs();
    const auto r = post (service.config(), "/v1/runs/r/cancel", jsonObject ({}), 60000);
    EXPECT_EQ (r.error, "hosted service could not be reached");
    EXPECT_GE (nowMs() - started, 2490.0);
    EXPECT_LT (nowMs() - started, 15000.0);
}

TEST (HttpTransportThreaded, TheChatTransportWaitsFifteenSeconds)
{
    FakeService service;
    service.otherwise ([] (const FakeService::Request&) {
        auto r = Reply::json (200, "{}");
        r.silent = true;
        return r;
    });
    const auto started = nowMs();
    const auto r = post (service.config(), "/v1/runs", jsonObject ({}), 15000);
    EXPECT_EQ (r.error, "hosted service could not be reached");
    EXPECT_GE (nowMs() - started, 14990.0);
    EXPECT_LT (nowMs() - started, 30000.0);
}

// A flag set from another thread ends a slow read or a hanging connect: "cancelled".
TEST (HttpTransportThreaded, SettingTheFlagEndsTheRequest)
{
    FakeService service;
    service.otherwise ([] (const FakeService::Request&) {
        auto r = Reply::json (200, objectOfSize (5000));
        r.dripBytes = 1;
        r.dripEveryMs = 20;
        return r;
    });
    const UnansweredListener hanging;
    auto unreachable = service.config();
    unreachable.endpoint = hanging.endpoint();

    for (const auto& config : { service.config(), unreachable })
    {
        SCOPED_TRACE (config.endpoint);
        std::atomic<bool> cancelled { false };
        const auto transport = HostedChatEngine::makeHttpTransport (config, 60000);
        const auto asked = service.requests().size();
        auto running = std::async (std::launch::async, [&] { return transport ("/v1/runs", jsonObject ({}), cancelled); });
        if (config.endpoint == service.config().endpoint)
        {
            // Reading the dripping answer, however long the request took to get there.
            const auto end = nowMs() + 30000.0;
            while (service.requests().size() == asked && nowMs() < end)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
            ASSERT_GT (service.requests().size(), asked) << "the request never reached the service";
        }
        else
        {
            // The connection never completes, so this only gives it time to begin;
            // a flag set sooner ends the request all the same.
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }
        ASSERT_EQ (running.wait_for (std::chrono::milliseconds (0)), std::future_status::timeout);
        const auto started = nowMs();
        cancelled = true;
        const auto r = running.get();
        EXPECT_EQ (r.error, "cancelled");
        EXPECT_LT (nowMs() - started, 5000.0); // one 25 ms step; generous here
    }

    // A flag already set sends nothing.
    std::atomic<bool> already { true };
    const auto before = service.requests().size();
    EXPECT_EQ (HostedChatEngine::makeHttpTransport (service.config(), 1000) ("/x", jsonObject ({}), already).error, "cancelled");
    EXPECT_EQ (service.requests().size(), before);
}

// One transport keeps its connection between requests, opens another for a request
// made while the first is busy, and never reuses a connection whose answer it gave
// up on: a late answer cannot pass for the next request's.
TEST (HttpTransportThreaded, RequestsOfOneTransportShareAKeptConnection)
{
    FakeService service;
    auto late = Reply::json (200, R"({"path": "/late"})");
    late.delayMs = 60000; // the service's end cuts it short
    auto closing = Reply::json (200, R"({"path": "/closing"})");
    closing.close = true;
    service.on ("/late", [late] (const FakeService::Request&) { return late; });
    service.on ("/closing", [closing] (const FakeService::Request&) { return closing; });
    service.on ("/slow", [&] (const FakeService::Request&) {
        for (int i = 0; i < 1000 && service.count ("/slow") < 2; ++i) // answers once both are in
            if (! service.sleep (10))
                break;
        return Reply::json (200, R"({"path": "/slow"})");
    });
    service.otherwise ([] (const FakeService::Request& r) { return Reply::json (200, R"({"path": ")" + r.path + "\"}"); });

    // Time enough for a busy machine's answers, yet far short of the late one.
    const auto transport = HostedChatEngine::makeHttpTransport (service.config(), 5000);
    const auto patient = HostedChatEngine::makeHttpTransport (service.config(), 15000);
    const auto send = [&] (const juce::String& path, const HostedChatEngine::Transport* through = nullptr) {
        std::atomic<bool> cancelled { false };
        return (through != nullptr ? *through : transport) (path, jsonObject ({}), cancelled);
    };
    const auto connectionOf = [&] (const juce::String& path) {
        const auto all = service.requests();
        for (auto r = all.rbegin(); r != all.rend(); ++r)
            if (r->path == path)
                return r->connection;
        return 0;
    };

    for (const auto* path : { "/a", "/b", "/c" })
        EXPECT_EQ (send (path).json["path"].toString(), path);
    EXPECT_EQ (connectionOf ("/a"), 1);
    EXPECT_EQ (connectionOf ("/c"), 1);

    // The service closes it: the next request connects again.
    EXPECT_EQ (send ("/closing").json["path"].toString(), "/closing");
    EXPECT_EQ (send ("/d").json["path"].toString(), "/d");
    EXPECT_EQ (connectionOf ("/d"), 2);

    // Given up after the time-out: that connection is closed, not handed to the next request.
    EXPECT_EQ (send ("/late").error, "hosted service could not be reached");
    EXPECT_EQ (connectionOf ("/late"), 2);
    EXPECT_EQ (send ("/e").json["path"].toString(), "/e");
    EXPECT_EQ (connectionOf ("/e"), 3);

    // Two at once: each has a connection of its own, and both stay for later requests.
    auto other = std::async (std::launch::async, [&] { return send ("/slow", &patient); });
    EXPECT_EQ (send ("/slow", &patient).json["path"].toString(), "/slow");
    EXPECT_EQ (other.get().json["path"].toString(), "/slow");
    EXPECT_EQ (service.connections(), 5);
    for (const auto* path : { "/f", "/g", "/h" })
        EXPECT_EQ (send (path, &patient).json["path"].toString(), path);
    EXPECT_EQ (service.connections(), 5);
}

// A self-signed certificate on this computer is refused: the transport verifies TLS.
TEST (HttpTransportThreaded, ASelfSignedHttpsEndpointIsRefused)
{
    if (! juce::File ("/usr/bin/openssl").existsAsFile())
        GTEST_SKIP() << "openssl is not installed";
    ScratchFolder folder;
    const auto key = folder / "key.pem";
    const auto cert = folder / "cert.pem";
    juce::ChildProcess make;
    ASSERT_TRUE (make.start (juce::StringArray { "/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                 key.getFullPathName(), "-out", cert.getFullPathName(), "-subj", "/CN=127.0.0.1",
                                                 "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1" }));
    make.waitForProcessToFinish (60000);
    ASSERT_TRUE (cert.existsAsFile());

    // The TLS server binds a free port of its own choosing and names it ("ACCEPT
    // 127.0.0.1:<port>"): a port found free here and bound later could be taken
    // by a test running beside this one meanwhile.
    const auto said = folder / "server.txt";
    juce::ChildProcess server;
    ASSERT_TRUE (server.start (juce::StringArray { "/bin/sh", "-c", "exec /usr/bin/openssl s_server -accept 127.0.0.1:0 -cert '"
                                                   + cert.getFullPathName() + "' -key '" + key.getFullPathName() + "' -www > '"
                                                   + said.getFullPathName() + "' 2>&1" }));
    int port = 0;
    for (const auto end = nowMs() + 30000.0; port == 0 && nowMs() < end;)
    {
        const auto text = said.loadFileAsString();
        if (text.contains ("ACCEPT 127.0.0.1:"))
            port = text.fromFirstOccurrenceOf ("ACCEPT 127.0.0.1:", false, false).getIntValue();
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
    }
    ASSERT_GT (port, 0) << said.loadFileAsString();
    juce::StreamingSocket socket;
    bool up = false;
    for (int i = 0; i < 200 && ! up; ++i)
    {
        up = socket.connect ("127.0.0.1", port, 100);
        if (! up)
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
    }
    socket.close();
    ASSERT_TRUE (up);

    ChatConfig config;
    config.engine = "hosted";
    config.endpoint = "https://127.0.0.1:" + juce::String (port);
    config.accessToken = "tok";
    const auto r = post (config, "/v1/client-status", jsonObject ({}), 10000);
    server.kill();
    EXPECT_EQ (r.status, 0);
    EXPECT_EQ (r.error, "hosted service could not be reached");
}

TEST (HttpTransportThreaded, TheCancelSenderRunsJobsInOrderAndDropsThe65th)
{
    CancelSender sender;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::vector<int> ran;
    std::atomic<bool> started { false };
    std::vector<bool> queued;
    for (int i = 0; i < 66; ++i)
    {
        queued.push_back (sender.post ([&, i] (std::atomic<bool>&) {
            if (i == 0)
            {
                started = true;
                std::unique_lock<std::mutex> hold (mutex);
                released.wait (hold, [&] { return open; }); // the sender is busy with job 0
            }
            const std::lock_guard<std::mutex> hold (mutex);
            ran.push_back (i);
        }));
        // Job 0 is taken off the queue before the others come, so exactly 64 wait behind it.
        if (i == 0)
        {
            EXPECT_TRUE (pumpUntil ([&] { return started.load(); }, 20000));
        }
    }
    for (int i = 0; i < 65; ++i)
        EXPECT_TRUE (queued[(size_t) i]) << i;
    EXPECT_FALSE (queued[65]);
    {
        const std::lock_guard<std::mutex> hold (mutex);
        open = true;
    }
    released.notify_all();
    ASSERT_TRUE (pumpUntil ([&] { return sender.pending() == 0; }, 20000));
    const std::lock_guard<std::mutex> hold (mutex);
    ASSERT_EQ (ran.size(), 65u);
    EXPECT_TRUE (std::is_sorted (ran.begin(), ran.end()));
}

// At exit the job in flight is cancelled and the rest are dropped; nothing waits for the network.
TEST (HttpTransportThreaded, TheCancelSenderStopsItsJobAtOnce)
{
    FakeService service;
    service.otherwise ([] (const FakeService::Request&) {
        auto r = Reply::json (200, "{}");
        r.silent = true;
        return r;
    });
    std::atomic<int> ended { 0 };
    const auto transport = HostedChatEngine::makeHttpTransport (service.config(), 60000);
    {
        CancelSender sender;
        for (int i = 0; i < 3; ++i)
            sender.post ([&] (std::atomic<bool>& cancelled) {
                transport ("/v1/runs/r/poll", jsonObject ({}), cancelled);
                ++ended;
            });
        ASSERT_TRUE (pumpUntil ([&] { return service.count ("/poll") == 1; }));
    }
    EXPECT_EQ (ended.load(), 1);
}
}
