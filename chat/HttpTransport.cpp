#include "chat/HttpTransport.h"

#include "chat/HostedChatEngine.h"
#include "rack/JsonWriter.h"
#include "rack/Platform.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <vector>

// The framework's web stream rounds its time-outs to whole seconds, sits up to a
// second in select() before it notices a cancel, and overflows select()'s fd_set for
// sockets numbered from 1024. Requests here drive libcurl directly instead: a multi
// handle polled with curl_multi_poll, woken by the request's watchdog through
// curl_multi_wakeup.

namespace dorvel
{
namespace
{
    using Response = HostedChatEngine::Response;

    constexpr int cancelTimeoutMs = 2500;
    constexpr int readPieceBytes = 4096;
    constexpr int pollIdleMs = 1000;

    void initialiseCurlOnce()
    {
        static const bool done = [] { return curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        juce::ignoreUnused (done);
    }

    Response failed (int status, const char* error)
    {
        Response r;
        r.status = status;
        r.error = error;
        return r;
    }

    struct Received
    {
        juce::MemoryOutputStream bytes;
        bool tooLarge = false;
        const std::atomic<bool>* cancelled = nullptr;
    };

    size_t receive (char* data, size_t size, size_t count, void* user)
    {
        auto& into = *static_cast<Received*> (user);
        const auto n = size * count;
        if (into.cancelled->load())
            return 0;
        if (into.bytes.getDataSize() + n > (size_t) HostedChatEngine::maxBodyBytes)
        {
            into.tooLarge = true;
            return 0; // ends the transfer
        }
        into.bytes.write (data, n);
        return n;
    }

    // One way to the service kept between requests. libcurl keeps the connections a
    // transfer leaves open in the multi handle, so the next request of the same
    // transport goes over the same socket (and TLS session) instead of connecting
    // again; the easy handle is reset and set up afresh for every request.
    struct Channel
    {
        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();

        bool usable() const noexcept { return easy != nullptr && multi != nullptr; }

        ~Channel()
        {
            if (easy != nullptr)
                curl_easy_cleanup (easy);
            if (multi != nullptr)
                curl_multi_cleanup (multi);
        }
    };

    // The idle channels of one transport and its copies. A request takes one for
    // itself (or makes one) and gives it back only when its transfer ended cleanly;
    // one that was cancelled, timed out or cut off is closed.
    class ChannelPool
    {
    public:
        static constexpr size_t maxIdle = 2;

        ChannelPool() : ownerPid (platform::processId()) {}

        ~ChannelPool()
        {
            // A forked copy of the process shares these sockets with the original:
            // closing a TLS connection here would end the original's session too.
            if (platform::processId() != ownerPid)
                for (auto& channel : idle)
                    (void) channel.release();
        }

        std::unique_ptr<Channel> take()
        {
            {
                const std::lock_guard<std::mutex> hold (mutex);
                if (! idle.empty())
                {
                    auto channel = std::move (idle.back());
                    idle.pop_back();
                    return channel;
                }
            }
            return std::make_unique<Channel>();
        }

        void giveBack (std::unique_ptr<Channel> channel)
        {
            std::unique_ptr<Channel> surplus;
            const std::lock_guard<std::mutex> hold (mutex);
            if (idle.size() < maxIdle)
                idle.push_back (std::move (channel));
            else
                surplus = std::move (channel); // closed outside the lock
        }

    private:
        std::mutex mutex;
        std::vector<std::unique_ptr<Channel>> idle;
        const int ownerPid;
    };

    // One transfer on a channel: the header list it owns, and the easy handle in
    // the multi handle while it runs.
    struct Transfer
    {
        Channel& channel;
        curl_slist* headers = nullptr;
        bool added = false;

        ~Transfer()
        {
            if (added)
                curl_multi_remove_handle (channel.multi, channel.easy);
            if (headers != nullptr)
                curl_slist_free_all (headers);
        }
    };

    bool loopbackEndpoint (const juce::String& url)
    {
        return url.startsWith ("http://127.0.0.1:") || url.startsWith ("http://127.0.0.1/") || url == "http://127.0.0.1";
    }

    Response request (ChannelPool& pool, const juce::String& endpoint, const juce::StringArray& headerLines,
                      int transportTimeoutMs, const juce::String& path, const juce::var& body,
                      std::atomic<bool>& cancelled)
    {
        if (cancelled)
            return failed (0, "cancelled");

        const auto text = JsonWriter::toLine (body);
        const auto bodyBytes = text.getNumBytesAsUTF8();
        if (bodyBytes > (size_t) HostedChatEngine::maxBodyBytes)
            return failed (0, "request too large");

        initialiseCurlOnce();
        auto channel = pool.take();
        if (! channel->usable())
            return failed (0, "hosted service could not be reached");
        auto* easy = channel->easy;
        curl_easy_reset (easy);
        Transfer curl { *channel };

        const auto url = endpoint + path;
        const int timeoutMs = path.endsWith ("/cancel") ? cancelTimeoutMs : transportTimeoutMs;
        for (const auto& line : headerLines)
            curl.headers = curl_slist_append (curl.headers, line.toRawUTF8());
        curl.headers = curl_slist_append (curl.headers, "Expect:"); // no 100-continue round trip

        Received received;
        received.cancelled = &cancelled;
        curl_easy_setopt (easy, CURLOPT_URL, url.toRawUTF8());
        curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt (easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt (easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt (easy, CURLOPT_POST, 1L);
        curl_easy_setopt (easy, CURLOPT_POSTFIELDS, text.toRawUTF8());
        curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) bodyBytes);
        curl_easy_setopt (easy, CURLOPT_HTTPHEADER, curl.headers);
        curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) timeoutMs);
        curl_easy_setopt (easy, CURLOPT_TIMEOUT_MS, (long) timeoutMs);
        curl_easy_setopt (easy, CURLOPT_BUFFERSIZE, (long) readPieceBytes);
        curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt (easy, CURLOPT_WRITEDATA, &received);
        if (loopbackEndpoint (endpoint))
            curl_easy_setopt (easy, CURLOPT_PROXY, ""); // a development service on this computer: never through a proxy

        if (curl_multi_add_handle (channel->multi, easy) != CURLM_OK)
            return failed (0, "hosted service could not be reached");
        curl.added = true;

        CURLcode outcome = CURLE_OK;
        {
            auto* multi = channel->multi;
            const StreamDeadline deadline (timeoutMs, cancelled, [multi] { curl_multi_wakeup (multi); });
            for (;;)
            {
                int running = 0;
                if (curl_multi_perform (multi, &running) != CURLM_OK)
                {
                    outcome = CURLE_RECV_ERROR;
                    break;
                }
                if (running == 0)
                {
                    int left = 0;
                    while (auto* message = curl_multi_info_read (multi, &left))
                        if (message->msg == CURLMSG_DONE)
                            outcome = message->data.result;
                    break;
                }
                if (deadline.expired() || cancelled)
                {
                    outcome = CURLE_OPERATION_TIMEDOUT;
                    break;
                }
                curl_multi_poll (multi, nullptr, 0, pollIdleMs, nullptr);
            }
        }

        long status = 0;
        curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);
        const bool clean = outcome == CURLE_OK && ! cancelled && ! received.tooLarge;
        if (clean)
        {
            // Out of the multi handle first: the connection then waits there for the next request.
            curl_multi_remove_handle (channel->multi, easy);
            curl.added = false;
            pool.giveBack (std::move (channel));
        }

        if (cancelled)
            return failed ((int) status, "cancelled");
        if (status == 0)
            return failed (0, "hosted service could not be reached");
        if (received.tooLarge)
            return failed ((int) status, "response too large");
        if (outcome != CURLE_OK)
            return failed ((int) status, "invalid hosted response"); // the answer was cut off

        Response response;
        response.status = (int) status;
        const auto answer = textFromUntrustedBytes (received.bytes.getData(), received.bytes.getDataSize());
        juce::var parsed;
        if (SafeJson::parse (answer, parsed).failed() || ! SafeJson::isObject (parsed))
            response.error = "invalid hosted response";
        else
            response.json = parsed;
        return response;
    }
}

//==============================================================================
StreamDeadline::StreamDeadline (int timeout, const std::atomic<bool>& cancelledFlag, std::function<void()> onExpire)
    : timeoutMs (timeout), cancelled (cancelledFlag), expire (std::move (onExpire)), thread ([this] { watch(); })
{
}

StreamDeadline::~StreamDeadline()
{
    {
        const std::lock_guard<std::mutex> hold (mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void StreamDeadline::watch()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    std::unique_lock<std::mutex> hold (mutex);
    while (! stopping)
    {
        if (cancelled.load() || std::chrono::steady_clock::now() >= end)
        {
            fired = true;
            hold.unlock();
            expire();
            return;
        }
        wake.wait_for (hold, std::chrono::milliseconds (stepMs), [this] { return stopping; });
    }
}

//==============================================================================
CancelSender::CancelSender() : ownerPid (platform::processId())
{
}

CancelSender::~CancelSender()
{
    if (platform::processId() != ownerPid)
    {
        // A forked copy: the thread this memory describes runs only in the parent.
        (void) thread.release();
        return;
    }
    {
        const std::lock_guard<std::mutex> hold (mutex);
        stopping = true;
    }
    cancelFlag = true;
    if (thread != nullptr && thread->joinable())
        thread->join();
    jobs.clear();
}

CancelSender& CancelSender::process()
{
    static CancelSender sender;
    return sender;
}

bool CancelSender::post (Job job)
{
    const std::lock_guard<std::mutex> hold (mutex);
    if (stopping || (int) jobs.size() >= maxJobs)
        return false;
    jobs.push_back (std::move (job));
    if (! running)
    {
        if (thread != nullptr && thread->joinable())
            thread->join(); // it has left its loop already
        running = true;
        thread = std::make_unique<std::thread> ([this] { drain(); });
    }
    return true;
}

int CancelSender::pending() const
{
    const std::lock_guard<std::mutex> hold (mutex);
    return (int) jobs.size() + inFlight;
}

void CancelSender::drain()
{
    juce::Thread::setCurrentThreadName ("Sonivane cancel sender");
    for (;;)
    {
        Job job;
        {
            const std::lock_guard<std::mutex> hold (mutex);
            if (stopping || jobs.empty())
            {
                running = false;
                return;
            }
            job = std::move (jobs.front());
            jobs.pop_front();
            ++inFlight;
        }
        try
        {
            job (cancelFlag);
        }
        catch (...)
        {
        }
        const std::lock_guard<std::mutex> hold (mutex);
        --inFlight;
    }
}

//==============================================================================
juce::String HostedChatEngine::platform()
{
    return "mac";
}

juce::String HostedChatEngine::requestHeaders (const ChatConfig& config)
{
    return "Content-Type: application/json\r\n"
           "Authorization: Bearer " + config.accessToken + "\r\n"
           "X-Sonivane-Version: " DORVEL_CLIENT_VERSION "\r\n"
           "X-Sonivane-Platform: " + platform() + "\r\n";
}

HostedChatEngine::Transport HostedChatEngine::makeHttpTransport (const ChatConfig& config, int timeoutMs)
{
    auto lines = juce::StringArray::fromLines (requestHeaders (config));
    lines.removeEmptyStrings();
    return [pool = std::make_shared<ChannelPool>(), endpoint = config.endpoint, lines,
            timeoutMs] (const juce::String& path, const juce::var& body, std::atomic<bool>& cancelled) {
        try
        {
            return request (*pool, endpoint, lines, timeoutMs, path, body, cancelled);
        }
        catch (...)
        {
            return failed (0, "hosted service could not be reached");
        }
    };
}
}
