/*
 * Runs a real PageServer on a loopback port and talks HTTP to it, to check what it serves, whom it
 * refuses and how it copes with many or silent connections. Natives run as jobs on the message
 * thread, which is the test's own thread, so blocking requests are sent from std::async threads
 * while the test pumps messages. A "hold" call stays open until the test runs its stored
 * completion, and the size of that list tells a test when its calls have arrived. Status 0 in a
 * reply stands for a connection that ended or timed out without an HTTP answer.
 */
#include "rack/JsonWriter.h"
#include "dispatch/LoopbackSocket.h"
#include "tests/support/MessageThread.h"
#include "tests/support/Threads.h"
#include "tests/window/WindowTestSupport.h"
#include "window/PageServer.h"

#include <gtest/gtest.h>

#include <future>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // A page server whose natives answer at once ("echo"), never on their own
    // ("hold": the completion is kept for the test) or with nothing ("nothing").
    struct ServerRig
    {
        // The natives capture this, so the rig has to stay where it was built: a moved rig would
        // leave them writing to the old object.
        explicit ServerRig (PageServer::Settings settings = {})
        {
            auto options = web::Options {}
                               .withNativeIntegrationEnabled()
                               .withResourceProvider ([] (const juce::String& path) { return RackEditor::resource (path); })
                               .withNativeFunction ("echo", [this] (const juce::Array<juce::var>& a, web::Completion done) {
                                   ++echoes;
                                   done (a.isEmpty() ? juce::var() : a[0]);
                               })
                               .withNativeFunction ("hold", [this] (const juce::Array<juce::var>&, web::Completion done) {
                                   // The request stays open on its connection until a test calls
                                   // the stored completion, which is how the tests fill places for
                                   // as long as they need.
                                   held.push_back (std::move (done));
                               })
                               .withNativeFunction ("nothing", [] (const juce::Array<juce::var>&, web::Completion done) {
                                   done ({});
                               });
            server = std::make_unique<PageServer> (std::move (options), std::move (settings));
            EXPECT_TRUE (server->start());
        }

        int port() const { return server->port(); }
        // Reads the port and key from the live server, so it must not be called once the server
        // has been reset.
        std::string invoke (const juce::String& body, const std::string& extra = {}) const
        {
            return invokeRequest (port(), server->key(), body, extra);
        }

        std::unique_ptr<PageServer> server;
        // Declared after the server and so destroyed before it: completions a test has not called
        // are dropped while the server still exists. There is no lock, since the natives fill the
        // list on the thread that also reads it.
        std::vector<web::Completion> held;
        int echoes = 0;
    };

    std::string get (int port, const std::string& path, const std::string& extra = {})
    {
        // The last line break closes the head, so each line in extra must bring its own "\r\n".
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port) + "\r\n" + extra + "\r\n";
    }

    // Connections that show no key: every other one says nothing at all, the rest
    // start a request head and never end it.
    std::vector<std::unique_ptr<LoopbackSocket>> strangers (int port, int count)
    {
        // A connection that fails is reported and left out, so the list can be shorter than count.
        std::vector<std::unique_ptr<LoopbackSocket>> out;
        for (int i = 0; i < count; ++i)
        {
            auto socket = LoopbackSocket::connect (port, 2000);
            EXPECT_NE (socket, nullptr);
            if (socket == nullptr)
                continue;
            if (i % 2 == 1)
            {
                // The 16 bytes are the 14 of "GET / HTTP/1.1" and one line break. Without the
                // blank line that ends a head, the server is left waiting for more.
                EXPECT_TRUE (socket->sendAll ("GET / HTTP/1.1\r\n", 16, 2000, [] { return false; }));
            }
            out.push_back (std::move (socket));
        }
        return out;
    }

    // Whether the server closed the connection before the time ran out; what it
    // sent before goes to `received`.
    bool closedWithin (LoopbackSocket& socket, int timeoutMs, std::string& received)
    {
        char buffer[4096];
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < end)
        {
            // Short waits of 100 ms let the loop look at its deadline again. A result of 0 only
            // means nothing came yet and appends nothing; a negative one is taken as the end of
            // the connection.
            const auto got = socket.readWhenReady (buffer, sizeof (buffer), 100);
            if (got < 0)
                return true;
            received.append (buffer, (size_t) got);
        }
        return false;
    }
}

TEST (PageServerThreaded, ServesThePageWithTheShimFirstInItsHead)
{
    ServerRig rig;
    EXPECT_GE (rig.port(), 41500);
    EXPECT_LE (rig.port(), 41599);

    const auto page = httpExchange (rig.port(), get (rig.port(), "/?k=" + rig.server->key().toStdString()));
    EXPECT_EQ (page.status, 200);
    EXPECT_EQ (page.headers.at ("content-type"), "text/html;charset=utf-8");
    const auto head = page.body.find ("<head>");
    ASSERT_NE (head, std::string::npos);
    // "<head>" is six characters long, so head + 6 is the place right behind it: the shim has to
    // run before any script of the page that calls natives.
    EXPECT_EQ (page.body.find ("<script>", head), head + 6);
    EXPECT_NE (page.body.find ("__juce__invoke"), std::string::npos);

    // This request carries no key and still gets the page: the key guards the calls, not the
    // static files.
    const auto same = httpExchange (rig.port(), get (rig.port(), "/index.html"));
    EXPECT_EQ (same.body, page.body);
    const auto font = httpExchange (rig.port(), get (rig.port(), "/fonts/InstrumentSans.woff2"));
    EXPECT_EQ (font.status, 200);
    EXPECT_EQ (font.headers.at ("content-type"), "font/woff2");
    // WOFF2 files begin with the signature "wOF2", so this shows the binary data came through
    // without a change at its start.
    EXPECT_EQ (font.body.substr (0, 4), "wOF2");
}

TEST (PageServerThreaded, AnswersThePagesCallsAndRefusesEveryOtherCaller)
{
    ServerRig rig;
    const auto port = rig.port();
    const auto own = "127.0.0.1:" + std::to_string (port);
    const auto key = rig.server->key().toStdString();
    const auto echo = invokeBody ("echo", R"([{"a":[1,"two"]}])", 3);

    const auto answered = httpExchange (port, rig.invoke (echo));
    EXPECT_EQ (answered.status, 200);
    EXPECT_EQ (answered.body, R"({"promiseId": 3, "result": {"a": [1, "two"]}})");
    EXPECT_EQ (answered.headers.at ("content-type"), "application/json;charset=utf-8");
    // A native that completes with an empty var still gets an answer, with null as its result, so
    // the page's promise can settle.
    EXPECT_EQ (httpExchange (port, rig.invoke (invokeBody ("nothing", "[]", 4))).body, R"({"promiseId": 4, "result": null})");
    // A browser sends Origin with a POST even to the page's own server, so the server's own
    // address has to pass.
    EXPECT_EQ (httpExchange (port, rig.invoke (echo, "Origin: http://" + own + "\r\n")).status, 200);

    // Works out Content-Length from the body, so a case fails for the fault it names and not for a
    // wrong length.
    auto post = [&] (const std::string& headers, const std::string& body) {
        return "POST /__juce__/invoke HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string (body.size())
               + "\r\n\r\n" + body;
    };
    const auto body = echo.toStdString();
    const auto goodHeaders = "Host: " + own + "\r\nX-Sonivane-Key: " + key + "\r\n";
    struct Case
    {
        const char* what;
        std::string request;
        int status;
    };
    // Each request spoils one thing about a good call. The wrong key has the right length of 64,
    // and the short one is the real key less its last character. The body that is too large is
    // 1048577 bytes, one more than 1 MiB, and is refused on its declared length alone, as no body
    // follows.
    const std::vector<Case> cases = {
        { "no key", post ("Host: " + own + "\r\n", body), 403 },
        { "wrong key", post ("Host: " + own + "\r\nX-Sonivane-Key: " + std::string (64, '0') + "\r\n", body), 403 },
        { "key cut short", post ("Host: " + own + "\r\nX-Sonivane-Key: " + key.substr (0, 63) + "\r\n", body), 403 },
        { "renamed host", post ("Host: localhost:" + std::to_string (port) + "\r\nX-Sonivane-Key: " + key + "\r\n", body), 403 },
        { "no host", post ("X-Sonivane-Key: " + key + "\r\n", body), 403 },
        { "foreign origin", post (goodHeaders + "Origin: https://example.com\r\n", body), 403 },
        { "null origin", post (goodHeaders + "Origin: null\r\n", body), 403 },
        { "other path", "POST /other HTTP/1.1\r\n" + goodHeaders + "Content-Length: 2\r\n\r\n{}", 404 },
        { "unknown function", post (goodHeaders, invokeBody ("nope", "[]").toStdString()), 404 },
        { "bad JSON", post (goodHeaders, "{\"name\":"), 400 },
        { "not an object", post (goodHeaders, "[1]"), 400 },
        { "params not a list", post (goodHeaders, R"({"name":"echo","params":{},"resultId":1})"), 400 },
        { "too deep", post (goodHeaders, std::string (300, '[') + std::string (300, ']')), 400 },
        { "body too large", "POST /__juce__/invoke HTTP/1.1\r\n" + goodHeaders + "Content-Length: 1048577\r\n\r\n", 413 },
        { "head too large", "GET / HTTP/1.1\r\nX-Pad: " + std::string (17000, 'x') + "\r\n\r\n", 413 },
        { "chunked", "POST /__juce__/invoke HTTP/1.1\r\n" + goodHeaders + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400 },
        { "put", "PUT /__juce__/invoke HTTP/1.1\r\n" + goodHeaders + "Content-Length: 0\r\n\r\n", 405 },
        { "options", "OPTIONS /__juce__/invoke HTTP/1.1\r\nHost: " + own + "\r\nOrigin: https://example.com\r\n\r\n", 405 },
        { "missing file", get (port, "/secret.txt"), 404 },
        { "invoke by GET", get (port, "/__juce__/invoke"), 404 },
        { "not HTTP", "HELLO\r\n\r\n", 400 },
    };
    for (const auto& c : cases)
    {
        const auto reply = httpExchange (port, c.request);
        EXPECT_EQ (reply.status, c.status) << c.what;
        // Names are matched from position 0, so any header that starts with "access-control-"
        // fails. Such headers are what would let a browser hand a reply to a page of another
        // origin.
        for (const auto& [name, value] : reply.headers)
            EXPECT_EQ (name.rfind ("access-control-", 0), std::string::npos) << c.what << ": " << name;
    }
    // The two are the plain echo and the one with the server's own Origin; the "nothing" call does
    // not count here.
    EXPECT_EQ (rig.echoes, 2); // no refused call ran
}

TEST (PageServerThreaded, ACallThatWaitsHoldsNobodyElseUp)
{
    ServerRig rig;
    const auto port = rig.port();
    // Sent from another thread because the test thread has to keep pumping messages for the native
    // to run at all.
    auto pending = std::async (std::launch::async, [&] {
        return sendRequest (port, rig.invoke (invokeBody ("hold", "[]", 9)), 20000);
    });
    // Waiting for the stored completion makes sure the call is pending before the polls start;
    // otherwise they could be answered ahead of it and prove nothing.
    ASSERT_TRUE (pumpUntil ([&] { return rig.held.size() == 1; }));

    for (int poll = 0; poll < 5; ++poll)
        EXPECT_EQ (httpExchange (port, rig.invoke (invokeBody ("echo", "[1]", poll))).status, 200);

    rig.held[0] (juce::JSON::parse (R"({"ok":true,"result":"rendered"})"));
    // A wait of zero only asks whether the reply is there, so messages keep running between the
    // looks. Once it is ready, get() returns without blocking.
    ASSERT_TRUE (pumpUntil ([&] { return pending.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }));
    EXPECT_EQ (pending.get().body, R"({"promiseId": 9, "result": {"ok": true, "result": "rendered"}})");
}

TEST (PageServerThreaded, StoppingWhileCallsWaitEndsThemWithoutAnAnswerOrADeadlock)
{
    ServerRig rig;
    const auto port = rig.port();
    std::vector<std::future<HttpReply>> waiting;
    // Each request is built here and moved into its thread's closure. Building it inside the
    // thread would read the server, which is destroyed below while these threads may still be
    // running.
    for (int i = 0; i < 3; ++i)
        waiting.push_back (std::async (std::launch::async, [port, request = rig.invoke (invokeBody ("hold", "[]", i))] {
            return sendRequest (port, request, 20000);
        }));
    ASSERT_TRUE (pumpUntil ([&] { return rig.held.size() == 3; }));

    // One more call is on its way to the message thread when the server goes.
    auto late = std::async (std::launch::async, [port, request = rig.invoke (invokeBody ("echo", "[]"))] {
        return sendRequest (port, request, 20000);
    });
    // All three calls are known to be waiting, so destroying the server on the message thread
    // would hang here if it waited for natives to complete first.
    rig.server.reset();
    for (auto& w : waiting)
        EXPECT_EQ (w.get().status, 0);
    // Whether this call got in before the stop is a matter of timing, so its status is not
    // checked, only that it ends.
    late.get();
    pumpMessages (50); // a job posted before the stop finds the server gone
    for (auto& done : rig.held)
        done ("too late"); // answers after the stop go nowhere
}

TEST (PageServerThreaded, TakesAtMostEightConnectionsAtOnce)
{
    ServerRig rig;
    const auto port = rig.port();
    std::vector<std::future<HttpReply>> waiting;
    // The rig is captured by reference because it outlives these threads' work; i is copied, since
    // the loop changes it.
    for (int i = 0; i < PageServer::maxConnections; ++i)
        waiting.push_back (std::async (std::launch::async, [&, i] {
            return sendRequest (port, rig.invoke (invokeBody ("hold", "[]", i)), 20000);
        }));
    ASSERT_TRUE (pumpUntil ([&] { return (int) rig.held.size() == PageServer::maxConnections; }));

    // All eight places are taken by held calls, so a ninth gets no answer, although its native
    // would reply at once.
    EXPECT_EQ (httpExchange (port, rig.invoke (invokeBody ("echo", "[]")), 3000).status, 0);
    for (auto& done : rig.held)
        done (1);
    for (auto& w : waiting)
    {
        ASSERT_TRUE (pumpUntil ([&] { return w.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }));
        EXPECT_EQ (w.get().status, 200);
    }
    // Finished connections make room again.
    int status = 0;
    // A reply can reach the client a little before the server has given up the connection's place,
    // so one refusal right afterwards is no failure. Up to 50 tries, each after 20 ms of messages,
    // give it time.
    for (int attempt = 0; attempt < 50 && status != 200; ++attempt)
    {
        pumpMessages (20);
        status = httpExchange (port, rig.invoke (invokeBody ("echo", "[]")), 3000).status;
    }
    EXPECT_EQ (status, 200);
}

// A burst of the page's calls leaves more connection threads than calls may wait at
// once; a thread whose call has ended holds no place, whichever thread serves next.
TEST (PageServerThreaded, CallsThatHaveEndedHoldNoPlace)
{
    PageServer::Settings patient;
    patient.proofTimeoutMs = 120000; // the connection opened early waits for the test
    ServerRig rig (patient);
    const auto port = rig.port();
    // Counts by thread name, so it shows the server's own threads and not those std::async starts
    // for the requests.
    const auto pageCallThreads = [] { return threadsNamed ("Dorvel page call"); };
    const auto hold = [&] (int id) {
        return std::async (std::launch::async, [port, request = rig.invoke (invokeBody ("hold", "[]", id))] {
            return sendRequest (port, request, 30000);
        });
    };

    // Seven calls wait, a connection opens and says nothing yet, and an eighth call
    // comes: nine threads, eight of them with calls that showed the key.
    std::vector<std::future<HttpReply>> waiting;
    for (int i = 0; i < PageServer::maxConnections - 1; ++i)
        waiting.push_back (hold (i));
    ASSERT_TRUE (pumpUntil ([&] { return (int) rig.held.size() == PageServer::maxConnections - 1; }));
    auto early = LoopbackSocket::connect (port, 2000);
    ASSERT_NE (early, nullptr);
    // Seven held calls and the silent connection make eight threads. The eighth call may only be
    // sent after this, so that the early connection's thread is already there when the calls reach
    // their limit.
    ASSERT_TRUE (pumpUntil ([&] { return pageCallThreads() == PageServer::maxConnections; }));
    waiting.push_back (hold (PageServer::maxConnections - 1));
    ASSERT_TRUE (pumpUntil ([&] { return (int) rig.held.size() == PageServer::maxConnections; }));
    EXPECT_EQ (pageCallThreads(), PageServer::maxConnections + 1);

    for (auto& done : rig.held)
        done (1);
    for (auto& w : waiting)
    {
        ASSERT_TRUE (pumpUntil ([&] { return w.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }));
        EXPECT_EQ (w.get().status, 200);
    }

    // Every call waits no more: the early connection's call and those after it are answered.
    auto late = std::async (std::launch::async, [&early, request = rig.invoke (invokeBody ("echo", "[3]", 3))] {
        return sendRequestOn (*early, request, 30000);
    });
    ASSERT_TRUE (pumpUntil ([&] { return late.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }));
    const auto answered = late.get();
    EXPECT_EQ (answered.status, 200);
    EXPECT_EQ (answered.body, R"({"promiseId": 3, "result": 3})");
    // Three calls on fresh connections show that more than a single place came free.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ (httpExchange (port, rig.invoke (invokeBody ("echo", "[1]", call)), 30000).status, 200);
}

TEST (PageServerThreaded, IdleStrangersCannotShutThePageOut)
{
    PageServer::Settings patient;
    patient.proofTimeoutMs = 120000; // the strangers stay until newcomers displace them
    ServerRig rig (patient);
    const auto port = rig.port();

    // Seven of the page's calls wait, and more strangers than have places hold on.
    std::vector<std::future<HttpReply>> waiting;
    // Seven held calls leave just one of the eight places for the echo call below.
    for (int i = 0; i < PageServer::maxConnections - 1; ++i)
        waiting.push_back (std::async (std::launch::async, [&, i] {
            return sendRequest (port, rig.invoke (invokeBody ("hold", "[]", i)), 30000);
        }));
    ASSERT_TRUE (pumpUntil ([&] { return (int) rig.held.size() == PageServer::maxConnections - 1; }));
    // Two more than maxUnprovenConnections, so silent connections fill that allowance. The list
    // keeps the sockets open to the end of the test; dropping it would free the places and make
    // the check pass for the wrong reason.
    const auto held = strangers (port, PageServer::maxUnprovenConnections + 2);

    // The page loads, and its eighth call is answered.
    EXPECT_EQ (httpExchange (port, get (port, "/?k=" + rig.server->key().toStdString()), 20000).status, 200);
    const auto answered = httpExchange (port, rig.invoke (invokeBody ("echo", "[5]", 8)), 20000);
    EXPECT_EQ (answered.status, 200);
    EXPECT_EQ (answered.body, R"({"promiseId": 8, "result": 5})");

    for (auto& done : rig.held)
        done (1);
    for (auto& w : waiting)
    {
        ASSERT_TRUE (pumpUntil ([&] { return w.wait_for (std::chrono::milliseconds (0)) == std::future_status::ready; }, 30000));
        EXPECT_EQ (w.get().status, 200);
    }
}

TEST (PageServerThreaded, AConnectionThatShowsNoKeyInTimeIsClosedUnanswered)
{
    PageServer::Settings slowReads;
    // Ten minutes is far longer than the 60 seconds waited below, so a read timeout cannot be what
    // closes the connections.
    slowReads.readTimeoutMs = 600000; // only the time to show the key can end them
    ServerRig rig (slowReads);
    // Two strangers cover both kinds: the first says nothing, the second has sent a request line
    // without ending its head.
    for (auto& stranger : strangers (rig.port(), 2))
    {
        std::string received;
        EXPECT_TRUE (closedWithin (*stranger, 60000, received));
        // Not even an error status is sent, also to the one that had begun a request.
        EXPECT_EQ (received, "");
    }
}
}
