/*
 * Runs chat turns against the hosted service, each on a worker thread of its own. The worker opens
 * a run, then follows its state: it polls while the service works, has requested rack commands
 * carried out on the message thread, and posts their results until the run ends. Events travel
 * back through the message queue and a Sink, which stop cuts off so that late ones are dropped. A
 * stopped worker is not waited for at once; a later start joins it when it has finished, and the
 * destructor joins all that remain.
 */
#include "chat/HostedChatEngine.h"

#include "chat/HttpTransport.h"
#include "dispatch/ToolDispatcher.h"
#include "rack/JsonWriter.h"
#include "rack/Platform.h"
#include "rack/SafeJson.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

namespace dorvel
{
namespace
{
    using SteadyClock = std::chrono::steady_clock;

    // Bounds on what is taken from the service. Some refuse a value that is too large, others cut
    // a list or ignore the entry; the place of use decides.
    constexpr int maxIdChars = 128;
    constexpr int maxCommands = 256;
    constexpr int maxChanges = 200;
    constexpr int maxAnswerChars = 32000;
    constexpr int maxPhaseChars = 40;
    constexpr int maxDraftChars = 4000;
    constexpr int maxLocaleChars = 16;
    constexpr int ownTransportTimeoutMs = 15000;

    // 1 to 128 characters of A-Z, a-z, 0-9, "-" and "_": run ids and command ids.
    bool validId (const juce::String& id)
    {
        return id.isNotEmpty() && id.length() <= maxIdChars
               && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
    }

    // A value of the service where the protocol carries text: only a JSON string
    // counts. Anything else reads as absent, so that an object never reaches the
    // conversation (or the saved project) as the framework's "Object 0x..." text.
    juce::String textOf (const juce::var& v)
    {
        return v.isString() ? v.toString() : juce::String();
    }

    bool between (const juce::String& text, int minChars, int maxChars)
    {
        return text.length() >= minChars && text.length() <= maxChars;
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        auto* o = new juce::DynamicObject();
        for (const auto& [key, value] : members)
            o->setProperty (key, value);
        return juce::var (o);
    }

    // 16 random bytes give 32 hex digits (group size 0 means no spaces). The fallback, a UUID
    // without its four dashes, has the same form.
    juce::String newRequestId()
    {
        juce::uint8 bytes[16] {};
        if (! platform::secureRandom (bytes, sizeof (bytes)))
            return juce::Uuid().toDashedString().removeCharacters ("-");
        return juce::String::toHexString (bytes, (int) sizeof (bytes), 0);
    }

    // The first 200 entries that are objects with a string "kind"; void when none.
    juce::var changeRecords (const juce::var& changes)
    {
        const auto* entries = changes.getArray();
        if (entries == nullptr)
            return {};
        juce::Array<juce::var> kept;
        for (const auto& entry : *entries)
        {
            if (kept.size() >= maxChanges)
                break;
            if (SafeJson::isObject (entry) && entry["kind"].isString())
                kept.add (entry);
        }
        return kept.isEmpty() ? juce::var() : juce::var (kept);
    }

    // Booleans and numbers written as strings are refused, as are infinities and NaN.
    bool finiteNumber (const juce::var& v)
    {
        return (v.isInt() || v.isInt64() || v.isDouble()) && std::isfinite ((double) v);
    }

    // The service's figures with only the keys the page knows, each a finite number;
    // void when nothing passed.
    juce::var measuredBlock (const juce::var& measured)
    {
        if (! SafeJson::isObject (measured))
            return {};
        auto* block = new juce::DynamicObject();
        // Owns the block from here on, so it is freed by itself when nothing passes and void is
        // returned.
        juce::var kept (block);

        const auto& tone = measured["tone_db"];
        if (SafeJson::isObject (tone))
        {
            auto* bands = new juce::DynamicObject();
            for (auto* band : { "sub", "low", "low_mid", "mid", "presence", "brilliance", "air" })
                if (finiteNumber (tone[band]))
                    bands->setProperty (band, (double) tone[band]);
            // Until it is wrapped in a var no reference count looks after the bands object, so an
            // empty one has to be deleted by hand.
            if (bands->getProperties().size() > 0)
                block->setProperty ("tone_db", juce::var (bands));
            else
                delete bands;
        }
        for (auto* key : { "level_db", "output_ldr_db", "output_crest_db", "output_width_db", "output_gain_db",
                           "level_match_short_db" })
            if (finiteNumber (measured[key]))
                block->setProperty (key, (double) measured[key]);

        return block->getProperties().size() > 0 ? kept : juce::var();
    }

    juce::String verificationOf (const juce::var& v)
    {
        const auto text = textOf (v);
        return text == "verified" || text == "partial" || text == "unverified" ? text : juce::String();
    }

    // The tool catalogue's entries by name; parsed once, it never changes.
    const juce::NamedValueSet& catalogue()
    {
        // The language runs this initialiser once even when threads meet here. If the schema
        // cannot be parsed the set stays empty, and refusalFor then lets no command through.
        static const juce::NamedValueSet tools = [] {
            juce::NamedValueSet byName;
            juce::var schema;
            if (SafeJson::parse (ToolDispatcher::schemaJson(), schema).wasOk())
                if (const auto* list = schema["tools"].getArray())
                    for (const auto& tool : *list)
                        byName.set (juce::Identifier (tool["name"].toString()), tool);
            return byName;
        }();
        return tools;
    }

    // A number with a fraction part in its JSON type, such as 3.0 read as a double, does not
    // count; 0 does.
    bool wholeNumberAtLeastZero (const juce::var& v)
    {
        return (v.isInt() || v.isInt64()) && (juce::int64) v >= 0;
    }

    // The refusal of a command, or empty when it may run. A "force" true asks the user
    // to agree to loading a crash suspect, which a hosted command cannot show, so every
    // tool whose schema takes "force" needs approval for it.
    juce::String refusalFor (const juce::String& name, const juce::var& args)
    {
        // The first rule that matches decides. These two come before the catalogue lookup, so they
        // hold whatever the schema says about the tool.
        if (name == "save_rack_preset")
            return "approval_required";
        if (name == "load_plugin" && ToolDispatcher::trueArg (args, "force"))
            return "approval_required";
        // The form of the name is tested before the lookup, since the lookup turns it into a
        // juce::Identifier, which expects a valid one.
        if (name.isEmpty() || ! juce::Identifier::isValidIdentifier (name) || ! catalogue().contains (name))
            return "unsupported_tool";

        const auto& tool = catalogue()[juce::Identifier (name)];
        const auto& properties = tool["input_schema"]["properties"];
        const auto takes = [&] (const char* key) { return SafeJson::isObject (properties) && properties.hasProperty (key); };
        if (takes ("force") && ToolDispatcher::trueArg (args, "force"))
            return "approval_required";
        // A tool that changes the rack and can be tied to a revision must name one: a missing,
        // negative or non-integer value is refused, so a hosted change states which rack it was
        // meant for.
        if ((bool) tool["mutates"] && takes ("expect_revision") && ! wholeNumberAtLeastZero (args["expect_revision"]))
            return "revision_required";
        return {};
    }
}

//==============================================================================
struct HostedChatEngine::Sink
{
    juce::CriticalSection lock; // re-entrant: onEvent may reach stop() on its thread
    // Goes from true to false once, in stop; each turn gets a Sink of its own, so it is never
    // raised again.
    bool active = true;
    OnEvent onEvent;
    AsyncTools tools;
};

// The state of one turn, kept alive by the worker and by callbacks still in the message queue. The
// inputs are set before the thread starts. commandDone and commandResult are exchanged with the
// message thread under the mutex; the run id, the progress fields and the cache belong to the
// worker alone.
struct HostedChatEngine::Run : std::enable_shared_from_this<Run>
{
    struct Cached
    {
        // The command's name and arguments as text, to tell a repeated command from an id used for
        // another one.
        juce::String key;
        juce::var result;
    };

    Transport transport;
    // Weak, so that the engine decides how long events are wanted: once stop lets go of the Sink,
    // the run cannot bring it back.
    std::weak_ptr<Sink> sink;
    juce::String instanceId, userText, sessionId, trackName;
    juce::String requestId = newRequestId();
    juce::String runId;
    // How many entries of the service's notes list have been handled, including those too long or
    // empty to show.
    int notesSeen = 0;
    juce::String lastPhase, lastDraft;
    std::atomic<bool> cancelled { false };
    // Set as the worker's last step, so joining a finished worker hardly waits.
    std::atomic<bool> finished { false };
    Limits limits;
    std::mutex mutex;
    std::condition_variable condition;
    bool commandDone = false;
    juce::var commandResult;
    std::map<juce::String, Cached> cache;
    juce::Random random;

    void cancel()
    {
        {
            // The flag changes under the mutex so that a waiter cannot test it, miss the
            // notification and then sleep on for its full time.
            const std::lock_guard<std::mutex> hold (mutex);
            cancelled = true;
        }
        condition.notify_all();
    }

    // Waits; false when the run was cancelled meanwhile.
    bool pause (int ms)
    {
        std::unique_lock<std::mutex> hold (mutex);
        // The condition also signals finished commands, so the predicate makes sure that only a
        // cancel or the elapsed time ends this wait.
        condition.wait_for (hold, std::chrono::milliseconds (ms), [this] { return cancelled.load(); });
        return ! cancelled;
    }

    juce::String path (const char* leaf) const { return "/v1/runs/" + runId + "/" + leaf; }
    juce::var instanceBody() const { return object ({ { "instanceId", instanceId } }); }

    //==========================================================================
    void post (const ChatEvent& event)
    {
        // Whether the event is still wanted is tested on delivery, not when it is queued; this is
        // what drops events that were waiting when the turn was stopped. The captured pointer
        // keeps the run alive until then.
        juce::MessageManager::callAsync ([run = shared_from_this(), event] {
            if (run->cancelled)
                return;
            const auto target = run->sink.lock();
            if (target == nullptr)
                return;
            const juce::ScopedLock hold (target->lock);
            if (target->active && target->onEvent)
                target->onEvent (event);
        });
    }

    void fail (const juce::String& detail, ChatEvent::Failure failure)
    {
        ChatEvent event;
        event.kind = ChatEvent::Kind::failed;
        event.text = detail;
        event.failure = failure;
        post (event);
    }

    void postText (ChatEvent::Kind kind, const juce::String& text)
    {
        ChatEvent event;
        event.kind = kind;
        event.text = text;
        post (event);
    }

    //==========================================================================
    static bool retried (const Response& r)
    {
        // Server errors are retried, and so are a 200 whose body could not be read and a request
        // that got no response. A cancelled or oversized exchange would end the same way again,
        // and other statuses are answers to be judged by accept.
        if (r.status >= 500)
            return true;
        if (r.status == 200)
            return r.error == "invalid hosted response";
        return r.status == 0 && r.error.isNotEmpty() && r.error != "cancelled" && r.error != "request too large"
               && r.error != "response too large";
    }

    Response send (const juce::String& requestPath, const juce::var& body)
    {
        auto response = transport (requestPath, body, cancelled);
        // The window opens after the first attempt, so a slow first request does not use it up.
        // Each retry sends the same body, with the same request or command id in it.
        const auto windowEnd = SteadyClock::now() + std::chrono::milliseconds (limits.retryWindowMs);
        for (int attempt = 0; retried (response) && ! cancelled; ++attempt)
        {
            // Rounded up, so that a remaining fraction of a millisecond counts as 1 and not as an
            // expired window.
            const auto left = std::chrono::ceil<std::chrono::milliseconds> (windowEnd - SteadyClock::now()).count();
            if (left <= 0)
                break;
            // The delay doubles up to the fifth attempt and varies by a quarter either way. With a
            // base of 1000 ms, attempt 0 waits 750 to 1250 ms and attempt 4 and later ones 12000
            // to 20000 ms, cut to what is left of the window.
            const auto base = (juce::int64) limits.backoffBaseMs << std::min (attempt, 4);
            const auto wait = std::min<juce::int64> (3 * base / 4 + randomUpTo (base / 2), left);
            // Posted once for a row of failures. As lastPhase now differs from the service's
            // phase, takeProgress posts that phase again after the connection is back, even when
            // it is the same as before.
            if (lastPhase != "reconnecting")
            {
                lastPhase = "reconnecting";
                postText (ChatEvent::Kind::phase, lastPhase);
            }
            // On a cancel the last failed response is returned; the failure that accept then posts
            // for it is dropped by post, because the run is cancelled.
            if (! pause ((int) wait))
                break;
            response = transport (requestPath, body, cancelled);
        }
        return response;
    }

    // nextInt excludes its upper bound, hence the 1 added to make "most" a possible result.
    juce::int64 randomUpTo (juce::int64 most) { return most <= 0 ? 0 : (juce::int64) random.nextInt ((int) most + 1); }

    // Whether a response may go on; posts the failure of one that may not.
    bool accept (const Response& r)
    {
        if (r.status == 200 && r.error.isEmpty() && SafeJson::isObject (r.json))
            return true;
        // Statuses 410, 429 and 503 need the reason as well. A 410 or 503 with another reason ends
        // as requestFailed, while any other 429 is a rate limit, so the order of the two 429 tests
        // matters.
        const auto reason = textOf (r.json["reason"]);
        using F = ChatEvent::Failure;
        if (r.status == 401 || r.status == 403)
            fail ("hosted account session was refused", F::credentialRefused);
        else if (r.status == 410 && reason == "sessionLost")
            fail ("hosted session is gone", F::sessionLost);
        else if (r.status == 426)
            fail ("hosted service needs a newer plugin", F::clientOutdated);
        else if (r.status == 429 && reason == "runInProgress")
            fail ("hosted run in progress elsewhere", F::runInProgress);
        else if (r.status == 429)
            fail ("hosted rate limit", F::rateLimited);
        else if (r.status == 503 && reason == "serviceUnavailable")
            fail ("hosted AI service unavailable", F::serviceUnavailable);
        else
            fail ("hosted request failed", F::requestFailed);
        return false;
    }

    void takeProgress (const juce::var& answer)
    {
        // Answers repeat the phase and draft they gave before, so only a value that differs from
        // the last one is posted. One that is empty or too long is ignored whole, not cut.
        const auto phase = textOf (answer["phase"]);
        if (between (phase, 1, maxPhaseChars) && phase != lastPhase)
        {
            lastPhase = phase;
            postText (ChatEvent::Kind::phase, phase);
        }
        const auto draft = textOf (answer["draft"]);
        if (between (draft, 1, maxDraftChars) && draft != lastDraft)
        {
            lastDraft = draft;
            postText (ChatEvent::Kind::draft, draft);
        }
        // The list is taken to grow at its end: with 2 notes seen and 5 in the answer, the last 3
        // are posted. A shorter list posts nothing.
        if (const auto* notes = answer["notes"].getArray())
            for (; notesSeen < notes->size(); ++notesSeen)
            {
                const auto note = textOf (notes->getReference (notesSeen));
                if (between (note, 1, maxDraftChars))
                    postText (ChatEvent::Kind::text, note);
            }
    }

    // State "done"; false when the run must still send its cancel request.
    bool finishDone (const juce::var& answer)
    {
        const auto text = textOf (answer["text"]);
        if (text.length() > maxAnswerChars)
        {
            // An oversized answer is not shown in part. False makes work send the cancel request
            // although the service called the run done.
            fail ("hosted answer too long", ChatEvent::Failure::requestFailed);
            return false;
        }
        if (text.isNotEmpty())
            postText (ChatEvent::Kind::text, text);
        // A turn that did not complete but left a text still counts as finished, since the text
        // was just posted; without one there is nothing to show, so it fails.
        if (textOf (answer["status"]) != "completed" && text.isEmpty())
        {
            fail ("hosted turn ended without completing the intent", ChatEvent::Failure::requestFailed);
            return true;
        }
        post (ChatEvent::finished (textOf (answer["sessionId"]), changeRecords (answer["changes"]),
                                   measuredBlock (answer["measured"]), verificationOf (answer["verification"])));
        return true;
    }

    // States "error" and "cancelled".
    void finishStopped (const juce::var& answer, bool error)
    {
        // "changed" tells what became of the rack: "partial" and "unknown" have closings of their
        // own. The reason is read only for state "error".
        const auto changed = textOf (answer["changed"]);
        const auto reason = error ? textOf (answer["reason"]) : juce::String();
        juce::String lead;
        if (reason == "serviceUnavailable")
        {
            // With no change to report, this goes out as a typed failure. If the rack was or may
            // have been touched, the run goes on to a closing line that says so.
            if (changed.isEmpty() || changed == "none")
            {
                fail ("hosted run ended: " + reason, ChatEvent::Failure::serviceUnavailable);
                return;
            }
            lead = "The AI service is unavailable right now. Try again later.";
        }
        if (changed.isEmpty())
        {
            fail ("hosted turn stopped", ChatEvent::Failure::requestFailed);
            return;
        }

        // For example, "partial" after an error without a lead gives "It could not finish; these
        // changes were made.", and "none" after a cancel gives "Stopped. Nothing was changed."
        juce::String closing;
        if (changed == "partial")
            closing = lead.isNotEmpty() ? lead + " These changes were made."
                      : error           ? "It could not finish; these changes were made."
                                        : "Stopped after these changes.";
        else if (changed == "unknown")
            closing = lead.isNotEmpty() ? lead + " The rack is shown as it is now."
                                        : "It stopped while changing the rack; the rack is shown as it is now.";
        else
            closing = error || lead.isNotEmpty() ? "It could not finish. Nothing was changed." : "Stopped. Nothing was changed.";

        // Sent as a finished turn, not a failed one, so that the records of a partial change reach
        // the session along with the text. No session id, figures or verification go with it.
        postText (ChatEvent::Kind::text, closing);
        post (ChatEvent::finished ({}, changed == "partial" ? changeRecords (answer["changes"]) : juce::var(), {}, {}));
    }

    //==========================================================================
    // One command of the service, run on the message thread; true when its result
    // is in commandResult.
    bool dispatch (const juce::var& command)
    {
        const auto id = textOf (command["id"]);
        const auto name = textOf (command["name"]);
        const auto args = command["args"];
        if (! validId (id) || ! SafeJson::isObject (args))
        {
            fail ("invalid hosted command", ChatEvent::Failure::requestFailed);
            return false;
        }

        // A command id stands for one command. When the service repeats it with the same name and
        // arguments, the kept result is given again and the rack is not touched twice; with
        // different ones the turn fails.
        const auto key = name + ":" + JsonWriter::toLine (args);
        if (const auto cached = cache.find (id); cached != cache.end())
        {
            if (cached->second.key != key)
            {
                fail ("hosted command ID was reused", ChatEvent::Failure::requestFailed);
                return false;
            }
            commandResult = cached->second.result;
            return true;
        }
        // Counts different ids, so a repeat of a known command is still answered at the limit.
        if ((int) cache.size() >= maxCommands)
        {
            fail ("hosted command limit exceeded", ChatEvent::Failure::requestFailed);
            return false;
        }

        {
            // Reset before the call is queued; done afterwards, it could wipe an answer that had
            // already come in.
            const std::lock_guard<std::mutex> hold (mutex);
            commandDone = false;
            commandResult = juce::var();
        }
        // True while nobody has claimed the command. The message thread claims it to run it, the
        // worker to give it up; exchange lets just one of them win, so a command given up here
        // cannot start later.
        auto pending = std::make_shared<std::atomic<bool>> (true);
        juce::MessageManager::callAsync ([run = shared_from_this(), pending, name, args] {
            run->runCommand (*pending, name, args);
        });

        const auto firstDeadline = SteadyClock::now() + std::chrono::milliseconds (limits.commandMs);
        const auto secondDeadline = firstDeadline + std::chrono::milliseconds (limits.commandGraceMs);
        auto deadline = firstDeadline;
        std::unique_lock<std::mutex> hold (mutex);
        while (! commandDone && ! cancelled)
        {
            // Wakes for the deadline or for the next keep-alive poll, whichever comes first.
            const auto wakeAt = std::min (deadline, SteadyClock::now() + std::chrono::milliseconds (limits.keepAlivePollMs));
            condition.wait_until (hold, wakeAt, [this] { return commandDone || cancelled.load(); });
            if (commandDone || cancelled)
                break;

            if (SteadyClock::now() >= deadline)
            {
                // The second deadline is reached only by a command that had started, so the rack
                // may be half changed, and the failure says unfinished.
                if (deadline == secondDeadline)
                {
                    hold.unlock();
                    fail ("local rack command did not finish", ChatEvent::Failure::rackUnfinished);
                    return false;
                }
                deadline = secondDeadline;
                // At the first deadline a command still unclaimed has done nothing and is
                // withdrawn with a plain failure. One that is already running gets the grace time
                // instead.
                if (pending->exchange (false))
                {
                    hold.unlock();
                    fail ("local rack did not answer", ChatEvent::Failure::requestFailed);
                    return false;
                }
                continue;
            }

            // The mutex is released for the request: the tool's reply takes it on the message
            // thread, which would otherwise stand still for as long as the request lasts.
            hold.unlock();
            const auto alive = transport (path ("poll"), instanceBody(), cancelled);
            const auto state = textOf (alive.json["state"]);
            // Only a clear sign that the run is over stops the wait. Any other outcome, a lost
            // connection included, is passed over, and the next poll asks again.
            if (alive.status == 404 || alive.status == 410
                || (alive.status == 200 && (state == "done" || state == "error" || state == "cancelled")))
            {
                fail ("hosted run ended during a rack command", ChatEvent::Failure::rackUnfinished);
                return false;
            }
            // The command may have finished while the mutex was free; the loop condition looks at
            // that before waiting again.
            hold.lock();
        }
        if (cancelled)
            return false;
        // Reached only with an answer in hand and the mutex held, so neither an unfinished nor a
        // cancelled command is kept.
        cache[id] = { key, commandResult };
        return true;
    }

    void runCommand (std::atomic<bool>& pending, const juce::String& name, const juce::var& args)
    {
        if (cancelled || ! pending.exchange (false))
            return;

        // Only the first reply counts. A tool may answer and then throw, and the second answer
        // from the catch block must not replace the first.
        auto replied = std::make_shared<std::atomic<bool>> (false);
        ToolReply reply = [run = shared_from_this(), replied] (const juce::var& answer) {
            if (replied->exchange (true))
                return;
            {
                const std::lock_guard<std::mutex> hold (run->mutex);
                run->commandResult = answer;
                run->commandDone = true;
            }
            run->condition.notify_all();
        };

        if (const auto refusal = refusalFor (name, args); refusal.isNotEmpty())
        {
            reply (toolError (refusal));
            return;
        }

        AsyncTools tools;
        // The tools are copied under the lock and called after it is released, so the Sink is not
        // held locked while a tool works.
        if (const auto target = sink.lock())
        {
            const juce::ScopedLock hold (target->lock);
            if (target->active && ! cancelled)
                tools = target->tools;
        }
        if (! tools)
        {
            // Comes up when the turn was stopped or the engine was given no tools. It goes back as
            // a result, so the worker does not wait for its deadline.
            reply (toolError ("rack_unavailable"));
            return;
        }
        try
        {
            // The last argument lets a tool that works on after this call ask whether the turn
            // still wants its answer.
            tools (name, args, reply, [run = shared_from_this()] { return ! run->cancelled.load(); });
        }
        catch (...)
        {
            reply (toolError ("local_tool_failed"));
        }
    }

    //==========================================================================
    juce::var openBody() const
    {
        // Built once for the opening request, so each retry carries the same requestId.
        auto body = object ({ { "requestId", requestId },
                              { "instanceId", instanceId },
                              { "userText", userText },
                              { "sessionId", sessionId },
                              { "locale", userLanguage().substring (0, maxLocaleChars) } });
        if (trackName.isNotEmpty())
            body.getDynamicObject()->setProperty ("trackName", trackName);
        return body;
    }

    void work()
    {
        auto response = send ("/v1/runs", openBody());
        if (! accept (response))
            return;
        runId = textOf (response.json["runId"]);
        // The id becomes part of the paths of later requests, so it is checked first. Without a
        // valid one no cancel request can be addressed either, hence the return.
        if (! validId (runId))
        {
            fail ("invalid hosted run ID", ChatEvent::Failure::requestFailed);
            return;
        }

        bool ended = false; // the service ended the run itself: no cancel request
        // Counted from the opened run and looked at once per round, so a request or command under
        // way is not cut short by it.
        const auto turnEnd = SteadyClock::now() + std::chrono::milliseconds (limits.turnLimitMs);
        using F = ChatEvent::Failure;
        while (! cancelled)
        {
            const auto& answer = response.json;
            if (SteadyClock::now() > turnEnd)
            {
                fail ("hosted turn timed out", F::requestFailed);
                break;
            }
            if (textOf (answer["runId"]) != runId)
            {
                fail ("hosted run changed identity", F::requestFailed);
                break;
            }
            // Before the state is judged, so that notes of the last answer come ahead of its
            // closing text.
            takeProgress (answer);

            const auto state = textOf (answer["state"]);
            if (state == "done")
            {
                ended = finishDone (answer);
                break;
            }
            if (state == "error" || state == "cancelled")
            {
                finishStopped (answer, state == "error");
                ended = true;
                break;
            }
            if (state == "tool")
            {
                const auto command = answer["command"];
                if (! dispatch (command))
                    break;
                // The response to a posted result carries the run's next state, so no separate
                // poll follows a command.
                response = send (path ("result"), resultBody (textOf (command["id"])));
            }
            else if (state == "running")
            {
                if (! pause (limits.pollPauseMs))
                    break;
                response = send (path ("poll"), instanceBody());
            }
            else
            {
                fail ("unknown hosted run state", F::requestFailed);
                break;
            }

            // Tested ahead of accept, which would report a 404 as an ordinary failed request.
            if (response.status == 404)
            {
                fail ("hosted run is gone (the service restarted)", F::runGone);
                break;
            }
            if (! accept (response))
                break;
        }

        // Also reached after a local cancel. The run's own flag may be set by then and would stop
        // this request too, so it goes through a separate sender with its own flag, and with
        // copies of all it needs so that the run can end.
        if (! ended)
            CancelSender::process().post ([transport = transport, cancelPath = path ("cancel"),
                                           body = instanceBody()] (std::atomic<bool>& senderCancelled) {
                transport (cancelPath, body, senderCancelled);
            });
    }

    // The body that posts the command's answer. An answer too large for one request
    // goes as its own failure, so that the run goes on.
    juce::var resultBody (const juce::String& commandId) const
    {
        const auto bodyWith = [&] (const juce::var& result) {
            return object ({ { "instanceId", instanceId }, { "commandId", commandId }, { "result", result } });
        };
        auto body = bodyWith (commandResult);
        // The whole body is measured as UTF-8 bytes, not characters: the ids around the result
        // count, and an accented letter takes two.
        if (JsonWriter::toLine (body).getNumBytesAsUTF8() > (size_t) maxBodyBytes)
            body = bodyWith (toolError ("result_too_large"));
        return body;
    }
};

//==============================================================================
HostedChatEngine::HostedChatEngine (ChatConfig config, juce::String instanceId, SyncTools syncTools, Transport given,
                                    int commandMs)
    : configuration (std::move (config)), instance (std::move (instanceId)), transport (std::move (given))
{
    // At least 1 ms, so that a zero or negative value still gives a deadline ahead.
    limits.commandMs = std::max (1, commandMs);
    if (! transport)
    {
        transport = makeHttpTransport (configuration, ownTransportTimeoutMs);
        // Tells updateCredentials that it may build a new transport; one handed in from outside is
        // kept.
        ownTransport = true;
    }
    // A synchronous tool answers before the call returns, so it has no use for the question
    // whether the answer is still wanted.
    if (syncTools)
        asyncTools = [tools = std::move (syncTools)] (const juce::String& tool, const juce::var& arguments,
                                                      ToolReply reply, StillWanted) { reply (tools (tool, arguments)); };
}

HostedChatEngine::~HostedChatEngine()
{
    stop();
    // All are cancelled before the first join, so that they wind down side by side. A worker
    // waiting for a command wakes on the cancel, so this join does not depend on the message
    // thread running it.
    for (auto& worker : workers)
        worker.run->cancel();
    for (auto& worker : workers)
        if (worker.thread.joinable())
            worker.thread.join();
}

void HostedChatEngine::setAsyncTools (AsyncTools tools)
{
    // A running turn keeps the tools copied into its Sink; new ones apply from the next start.
    asyncTools = std::move (tools);
}

void HostedChatEngine::stop()
{
    // Moving the pointers out leaves the members empty, so a second stop does nothing. The Sink is
    // shut before the run is cancelled, and the worker is left to end by itself.
    if (auto sink = std::move (currentSink))
    {
        const juce::ScopedLock hold (sink->lock);
        sink->active = false;
        sink->onEvent = nullptr;
        sink->tools = nullptr;
    }
    if (auto run = std::move (currentRun))
        run->cancel();
}

void HostedChatEngine::joinFinishedWorkers()
{
    for (auto it = workers.begin(); it != workers.end();)
    {
        // A worker that is still winding down is passed over, so start does not wait for a request
        // of an earlier turn.
        if (it->run->finished)
        {
            if (it->thread.joinable())
                it->thread.join();
            it = workers.erase (it);
        }
        else
        {
            ++it;
        }
    }
}

void HostedChatEngine::start (const juce::String& text, const juce::String& sessionId, OnEvent onEvent)
{
    stop();
    joinFinishedWorkers();

    auto sink = std::make_shared<Sink>();
    sink->onEvent = std::move (onEvent);
    sink->tools = asyncTools;

    auto run = std::make_shared<Run>();
    // The run works on its own copies, so updateCredentials can replace the engine's transport
    // without touching a turn under way.
    run->transport = transport;
    run->sink = sink;
    run->instanceId = instance;
    run->userText = text;
    run->sessionId = sessionId;
    run->trackName = trackNameProvider ? trackNameProvider() : juce::String();
    run->limits = limits;

    currentSink = sink;
    currentRun = run;
    // The thread captures the run and not the engine. An exception must not leave it, since that
    // would end the process, and finished is set after the catch so that it holds for failed turns
    // too.
    workers.push_back ({ run, std::thread ([run] {
                             juce::Thread::setCurrentThreadName ("Sonivane chat turn");
                             try
                             {
                                 run->work();
                             }
                             catch (...)
                             {
                                 run->fail ("hosted request failed", ChatEvent::Failure::requestFailed);
                             }
                             run->finished = true;
                         }) });
}

bool HostedChatEngine::updateCredentials (const ChatConfig& config)
{
    // Credentials are taken over only for the same endpoint; otherwise false is returned and the
    // engine stays as it was.
    if (config.error.isNotEmpty() || config.accessToken.isEmpty() || config.endpoint != configuration.endpoint)
        return false;
    configuration = config;
    if (ownTransport)
        transport = makeHttpTransport (configuration, ownTransportTimeoutMs);
    return true;
}

juce::String HostedChatEngine::userLanguage()
{
    // In the order of precedence of POSIX locales; the first variable that is not empty decides.
    // "de_AT.UTF-8" gives "de", while "C.UTF-8" gives "C" and so no language, without a look at
    // the variables after it.
    for (auto* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const auto value = platform::environment (name);
        if (value.isEmpty())
            continue;
        const auto code = value.upToFirstOccurrenceOf ("_", false, false)
                              .upToFirstOccurrenceOf (".", false, false)
                              .upToFirstOccurrenceOf ("@", false, false);
        return code == "C" || code == "POSIX" ? juce::String() : code;
    }
    return {};
}
}
