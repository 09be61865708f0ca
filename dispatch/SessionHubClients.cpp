/*
 * Carries a client connection from accepted socket to closed one. A session's thread gathers bytes
 * into lines and hands each to handleRequest, which checks the token and then admission before it
 * looks at the tool. Two tools are answered right there; the others become a Job posted for
 * runJob, and the session's thread waits on that job until an answer, a timeout, a stop or a
 * hang-up. The remaining methods keep the session list: addSession fills it, admit promotes within
 * it, and retire, reapFinishedSessions and stopAllSessions clear it while sparing sessions whose
 * threads still run.
 */
#include "dispatch/SessionHubParts.h"

#include "rack/Clock.h"
#include "rack/JsonWriter.h"
#include "rack/OnMessageThread.h"
#include "rack/SameSecret.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <cerrno>

namespace dorvel
{
namespace
{
    juce::var reply (const juce::var& id, bool ok, const juce::var& value)
    {
        auto* o = new juce::DynamicObject();
        // The var takes ownership of the object before its properties are set, so nothing has to
        // delete it.
        const juce::var out (o);
        o->setProperty ("id", id);
        o->setProperty ("ok", ok);
        o->setProperty (ok ? "result" : "error", value);
        return out;
    }

    // Strict on type: the number 1 or the string "true" counts as false.
    bool flag (const juce::var& v) { return v.isBool() && (bool) v; }

    juce::int64 elapsedSince (juce::int64 startMs) { return clock::monotonicMs() - startMs; }
}

//==============================================================================
SessionHub::ClientSession::ClientSession (SessionHub& owner, std::unique_ptr<LoopbackSocket> connection)
    : juce::Thread ("Dorvel hub client"), hub (owner), socket (std::move (connection))
{
}

SessionHub::ClientSession::~ClientSession()
{
    // The hub destroys a session only once its thread has ended; this is the
    // last guard, and it never ends the thread by force.
    interrupt();
    // A negative time means no limit, so this returns only once the thread has ended.
    waitForThreadToExit (-1);
}

void SessionHub::ClientSession::interrupt()
{
    // The flag goes up before the socket is shut down, so a thread woken by the shutdown already
    // finds it set.
    signalThreadShouldExit();
    socket->shutdownNow();
}

void SessionHub::ClientSession::run()
{
    const auto start = clock::monotonicMs();
    std::string line;
    line.reserve (256);
    char buffer[4096];

    while (! threadShouldExit() && socket->isConnected())
    {
        // Tested between reads, which wait up to 200 ms each, so with a window of 1000 ms a silent
        // connection closes after roughly 1200 ms. Once admitted, a session has no such limit and
        // may sit idle.
        if (! authenticated.load() && elapsedSince (start) > hub.options.tokenWindowMs)
            break;
        const auto got = socket->readWhenReady (buffer, sizeof (buffer), 200);
        if (got < 0)
            break;
        if (got == 0)
            continue;

        bool open = true;
        // A request may arrive over several reads, since the line outlives the buffer, and one
        // read may hold several requests, which are answered in order.
        for (long i = 0; i < got && open; ++i)
        {
            if (buffer[i] != '\n')
            {
                // A line may hold exactly maxLineBytes bytes before its newline; one byte more
                // ends the connection.
                if (line.size() >= maxLineBytes)
                    open = false; // too long: closed without a reply
                else
                    line.push_back (buffer[i]);
                continue;
            }
            open = serveLine (line);
            line.clear();
        }
        if (! open)
            break;
    }
    socket->shutdownNow();
}

bool SessionHub::ClientSession::serveLine (const std::string& line)
{
    const auto text = textFromUntrustedBytes (line.data(), line.size());
    // Depth is judged on the raw text before the parser sees it. The id is not known at this
    // point, so the fixed refusal carries a null one.
    if (SafeJson::nestedTooDeeply (text.toRawUTF8()))
    {
        writeAll (*socket, juce::String (nestingRefusal) + "\n", this, hub.options.writeTimeoutMs);
        return false;
    }

    juce::var request;
    (void) SafeJson::parse (text, request); // a refusal leaves it void: "invalid JSON request"
    const auto answer = hub.handleRequest (request, *this);
    if (! writeAll (*socket, JsonWriter::toLine (answer) + "\n", this, hub.options.writeTimeoutMs))
        return false;
    // A connection without the token gets one answer and no more.
    return authenticated.load();
}

//==============================================================================
juce::var SessionHub::handleRequest (const juce::var& request, ClientSession& session)
{
    if (! SafeJson::isObject (request))
        return reply (0, false, "invalid JSON request");

    // A request without an id is answered with id 0.
    const auto id = request.hasProperty ("id") ? request["id"] : juce::var (0);
    {
        juce::String expected;
        {
            // The token is copied so that the comparison runs outside the hub lock.
            const juce::ScopedLock hold (hubLock);
            expected = token;
        }
        if (! sameSecret (expected, request["token"].toString()))
            return reply (id, false, "bad token");
    }
    if (! admit (session))
        return reply (id, false, "too many connections");

    const auto tool = request["tool"].toString();
    if (tool == "hub.instances")
        return reply (id, true, instancesVar());
    if (tool == "hub.schema")
    {
        juce::var catalogue;
        if (SafeJson::parse (catalogueText(), catalogue).failed())
            return reply (id, false, "the tool catalogue is not valid JSON");
        return reply (id, true, catalogue);
    }

    // Shared by this thread and the posted job: after a timeout this method returns while the
    // handler may still be using the job.
    auto job = std::make_shared<Job>();
    job->tool = tool;
    job->instance = request["instance"].toString();
    job->args = request["args"];

    std::weak_ptr<SessionHub*> weak = self;
    if (! postJob ([weak, job] {
            if (auto hubStillThere = weak.lock())
                (*hubStillThere)->runJob (job);
        }))
    {
        job->cancelled = true;
        return reply (id, false, "hub is shutting down");
    }

    const auto start = clock::monotonicMs();
    const auto& socket = session.connection();
    juce::String failure;
    // The first pass skips the time check, so even a tiny limit gives the tool one wait of up to
    // 100 ms. Later passes notice a timeout, stop or hang-up within about that long.
    for (bool first = true;; first = false)
    {
        if (! first && elapsedSince (start) > options.toolTimeoutMs)
        {
            failure = "tool timed out";
            break;
        }
        if (session.threadShouldExit())
        {
            failure = "hub is shutting down";
            break;
        }
        if (job->done.wait (100))
        {
            // Safe to read without a lock because runJob stores the result before it signals.
            const auto& answer = job->result;
            if (flag (answer["ok"]))
                return reply (id, true, answer["result"]);
            return reply (id, false, errorText (answer["error"]));
        }
        // Readable data alone does not end the wait, as the client may already have sent its next
        // line; peerHungUp has to agree.
        if (! socket.isConnected() || (socket.waitReadable (0) != 0 && socket.peerHungUp()))
        {
            failure = "client hung up";
            break;
        }
    }
    // A job not yet begun returns at once in runJob; a running handler learns of it through
    // stillWanted.
    job->cancelled = true;
    return reply (id, false, failure);
}

void SessionHub::runJob (const std::shared_ptr<Job>& job)
{
    if (job->cancelled.load())
        return;

    AsyncTools handler;
    bool found = false;
    {
        const juce::ScopedLock hold (hubLock);
        auto target = job->instance;
        // A request that names no instance goes to the rack registered first.
        if (target.isEmpty() && ! registrationOrder.isEmpty())
            target = registrationOrder[0];
        if (const auto i = registry.find (target); i != registry.end())
        {
            // Copied so that the handler runs after the hub lock is released, and stays valid if
            // the rack is unregistered meanwhile.
            handler = i->second.handler;
            found = true;
        }
    }

    if (! found)
    {
        job->result = handlerError ("unknown instance");
        job->done.signal();
        return;
    }
    if (job->cancelled.load())
        return;

    // The first answer counts; the reply and its copies share the flag.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // Owns the job through its captures, so a handler may keep it and answer after runJob has
    // returned.
    ToolReply answer = [job, answered] (const juce::var& result) {
        if (answered->exchange (true))
            return;
        job->result = result;
        job->done.signal();
    };
    StillWanted stillWanted = [job] { return ! job->cancelled.load(); };

    try
    {
        handler (job->tool, job->args, answer, stillWanted);
    }
    catch (const std::exception& e)
    {
        // Goes through the same flag: if the handler answered before it threw, that answer stands
        // and this one is dropped.
        answer (handlerError ("tool threw: " + juce::String (e.what())));
    }
    catch (...)
    {
        answer (handlerError ("tool threw an unknown exception"));
    }
}

bool SessionHub::callInstance (const juce::String& id, const juce::String& tool, const juce::var& arguments,
                               ToolReply reply, StillWanted stillWanted)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("SessionHub::callInstance");
    AsyncTools handler;
    {
        const juce::ScopedLock hold (hubLock);
        const auto found = registry.find (id);
        if (found == registry.end())
            return false;
        handler = found->second.handler;
    }
    // An empty function is replaced, so handlers can call stillWanted without testing it.
    if (! stillWanted)
        stillWanted = [] { return true; };
    handler (tool, arguments, std::move (reply), std::move (stillWanted));
    return true;
}

juce::var SessionHub::instancesVar() const
{
    juce::Array<juce::var> list;
    {
        const juce::ScopedLock hold (hubLock);
        for (const auto& id : registrationOrder)
        {
            // at() throws for an id missing from the registry, so the order list and the registry
            // must change together under the hub lock.
            const auto& instance = registry.at (id);
            // A rack with no name or the name "Rack" is shown by its track: name "Rack" on track
            // "Bass" lists as "Bass", while "rack" still says "Rack".
            const bool useTrack = (instance.name.isEmpty() || instance.name == "Rack") && instance.track.isNotEmpty();
            auto* o = new juce::DynamicObject();
            list.add (juce::var (o));
            o->setProperty ("id", instance.id);
            o->setProperty ("name", useTrack ? instance.track : instance.name);
            o->setProperty ("rack", instance.name);
            o->setProperty ("track", instance.track.isNotEmpty() ? juce::var (instance.track) : juce::var());
            o->setProperty ("sample_rate", juce::var());
            o->setProperty ("registered_at", localTimestamp (instance.registeredAt));
        }
    }
    auto* result = new juce::DynamicObject();
    result->setProperty ("instances", list);
    return juce::var (result);
}

//==============================================================================
void SessionHub::addSession (std::unique_ptr<LoopbackSocket> socket)
{
    int proven = 0;
    std::unique_ptr<ClientSession> displaced;
    {
        const juce::ScopedLock hold (sessionsLock);
        int unproven = 0;
        auto oldestUnproven = sessions.end();
        for (auto it = sessions.begin(); it != sessions.end(); ++it)
        {
            if ((*it)->authenticated.load())
                ++proven;
            else
            {
                if (unproven == 0)
                    oldestUnproven = it; // the list is in the order of arrival
                ++unproven;
            }
        }
        // With the proven places full the newcomer is refused below, so nobody is displaced for
        // it. Otherwise, at 8 unproven sessions the oldest leaves and the newcomer brings the
        // count back to 8.
        if (proven < maxSessions && unproven >= maxUnprovenSessions)
        {
            (*oldestUnproven)->evicted = true;
            displaced = std::move (*oldestUnproven);
            sessions.erase (oldestUnproven);
        }
    }
    if (displaced != nullptr)
    {
        // Done after the lock is released, since it works on a socket.
        displaced->interrupt();
        retire (std::move (displaced)); // reaped once its thread has ended
    }
    if (proven >= maxSessions)
    {
        writeAll (*socket, juce::String (connectionRefusal) + "\n", this, options.writeTimeoutMs);
        return; // the socket closes with it
    }

    auto session = std::make_unique<ClientSession> (*this, std::move (socket));
    if (! session->startThread())
        return;
    {
        // Checked under the lock: a stop signals this thread before it takes the
        // list, so a session either lands in the list it takes or is ended here.
        const juce::ScopedLock hold (sessionsLock);
        if (! threadShouldExit())
        {
            sessions.push_back (std::move (session));
            return;
        }
    }
    session->interrupt();
    session->waitForThreadToExit (stopWaitMs);
    retire (std::move (session));
}

bool SessionHub::admit (ClientSession& session)
{
    if (session.authenticated.load())
        return true; // never displaced once admitted
    const juce::ScopedLock hold (sessionsLock);
    // Set by addSession under this same lock, so a session is either admitted first and kept, or
    // displaced first and turned away here.
    if (session.evicted)
        return false;
    int proven = 0;
    // This session is not yet marked, so the count covers only others: with 7 proven it becomes
    // the eighth, with 8 it is refused.
    for (const auto& s : sessions)
        proven += s->authenticated.load() ? 1 : 0;
    if (proven >= maxSessions)
        return false;
    session.authenticated = true;
    return true;
}

void SessionHub::retire (std::unique_ptr<ClientSession> session)
{
    // An ended session is destroyed when the parameter goes out of scope.
    if (! session->isThreadRunning())
        return;
    const juce::ScopedLock hold (sessionsLock);
    parked.push_back (std::move (session));
}

void SessionHub::reapFinishedSessions()
{
    // Declared outside the locked block, so the sessions are destroyed after the lock is released.
    std::vector<std::unique_ptr<ClientSession>> ended;
    {
        const juce::ScopedLock hold (sessionsLock);
        for (auto* list : { &sessions, &parked })
        {
            for (auto it = list->begin(); it != list->end();)
            {
                if ((*it)->isThreadRunning())
                    ++it;
                else
                {
                    ended.push_back (std::move (*it));
                    it = list->erase (it);
                }
            }
        }
    }
}

void SessionHub::stopAllSessions()
{
    std::vector<std::unique_ptr<ClientSession>> all;
    {
        const juce::ScopedLock hold (sessionsLock);
        // The swap empties the shared list in one step, leaving the waits below to work on a
        // private one.
        all.swap (sessions);
    }
    // Every session is told first, so that they wind down together and the whole
    // stop waits about one bound, not one per session.
    for (auto& session : all)
        session->interrupt();
    const auto deadline = clock::monotonicMs() + stopWaitMs;
    // Each wait gets what is left of the shared bound: if the first takes 1500 of 2000 ms, the
    // next has 500. The floor of 0 matters, because a negative time would wait without limit.
    for (auto& session : all)
        session->waitForThreadToExit ((int) juce::jmax ((juce::int64) 0, deadline - clock::monotonicMs()));
    for (auto& session : all)
        retire (std::move (session));
}

//==============================================================================
bool SessionHub::writeAll (const LoopbackSocket& socket, const juce::String& text, const juce::Thread* stopper,
                           int timeoutMs)
{
    // The size is in UTF-8 bytes without the terminating zero, not in characters. A null stopper
    // means only the time limit can cut the sending short.
    return socket.sendAll (text.toRawUTF8(), text.getNumBytesAsUTF8(), timeoutMs,
                           [stopper] { return stopper != nullptr && stopper->threadShouldExit(); });
}

juce::String SessionHub::errorText (const juce::var& error)
{
    if (error.isString())
        return error.toString();
    if (error.isVoid() || error.isUndefined())
        return "handler returned invalid error";
    // Other values, such as a number or an object, are passed on as their JSON text.
    return JsonWriter::toLine (error);
}

juce::var SessionHub::handlerError (const juce::String& text)
{
    // Has the shape of a handler's own answer, so handleRequest unpacks both the same way.
    auto* o = new juce::DynamicObject();
    o->setProperty ("ok", false);
    o->setProperty ("error", text);
    return juce::var (o);
}
}
