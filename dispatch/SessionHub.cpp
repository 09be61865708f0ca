/*
 * Keeps a registry of racks and runs a loopback server for as long as at least one is registered.
 * The first registration picks a port, makes a random token, writes both to a discovery file and
 * starts the thread that accepts connections and turns them into sessions; removing the last rack
 * undoes all of it. The lifecycle mutex serialises starting and stopping, while hubLock guards the
 * registry, port, token and stored file location. Where both are needed, lifecycle is taken first;
 * the other order could deadlock.
 */
#include "dispatch/SessionHub.h"
#include "dispatch/ToolDispatcher.h"

#include "dispatch/SessionHubParts.h"
#include "rack/Clock.h"
#include "rack/ComponentLog.h"
#include "rack/DataDirectory.h"
#include "rack/JsonWriter.h"
#include "rack/OnMessageThread.h"
#include "rack/Platform.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <climits>

namespace dorvel
{
namespace
{
    constexpr ComponentLog log { "SessionHub" };
    // The discovery file holds a port and a token: far less than this.
    constexpr juce::int64 maxDiscoveryFileBytes = 64 * 1024;

    // The tool catalogue that `hub.schema` serves.
    juce::String toolCatalogue() { return ToolDispatcher::schemaJson(); }

    juce::File defaultHubsFolder() { return sonivaneDataDirectory().getChildFile ("hubs"); }

    juce::String twoDigits (int v) { return juce::String (v).paddedLeft ('0', 2); }
}

//==============================================================================
SessionHub& SessionHub::get()
{
    // Built on first use and stopped at process end, but only by the process that
    // built it: a copy of the process made by fork (the editor's web view on this
    // platform) inherits the object without its threads, and must neither wait for
    // them nor touch the parent's socket or discovery file.
    struct Holder
    {
        // A plain pointer, because a forked copy has to be able to leave the object undeleted; a
        // smart pointer would destroy it there too.
        SessionHub* hub = new SessionHub (Options {});
        const int pid = platform::processId();
        ~Holder()
        {
            if (platform::processId() == pid)
                delete hub;
        }
    };
    static Holder holder;
    return *holder.hub;
}

SessionHub::SessionHub (Options hubOptions)
    : juce::Thread ("Dorvel SessionHub"),
      options (std::move (hubOptions)),
      ownerPid (platform::processId()),
      self (std::make_shared<SessionHub*> (this))
{
    // The default returns false when the message could not be posted, and unregisterInstance
    // relies on that to stop the server itself.
    poster = options.poster ? options.poster
                            : JobPoster ([] (std::function<void()> job) { return juce::MessageManager::callAsync (std::move (job)); });
}

SessionHub::~SessionHub()
{
    if (! ownedByThisProcess())
        return;

    // Jobs already posted hold only a weak pointer to this, so from here on they find nothing and
    // do nothing.
    self.reset();
    {
        const std::lock_guard<std::mutex> hold (lifecycle);
        if (isThreadRunning() || port() != 0)
            stopServer();
    }
    // Nothing of this object may outlive it: wait for every thread for good.
    signalThreadShouldExit();
    // stopServer gives up after stopWaitMs, so the thread may still be alive, and in that case
    // listener was kept. The shutdown is repeated every 100 ms until the thread has gone.
    while (! waitForThreadToExit (100))
        if (listener != nullptr)
            listener->shutdownNow();
    stopAllSessions();
    for (auto& session : parked)
        session->waitForThreadToExit (-1);
}

juce::String SessionHub::catalogueText() const
{
    return options.catalogue ? options.catalogue() : toolCatalogue();
}

bool SessionHub::ownedByThisProcess() const noexcept { return platform::processId() == ownerPid; }

bool SessionHub::shouldStartHub (juce::PluginHostType::HostType hostType, const juce::String& noHubValue)
{
    // Any non-empty value turns the hub off, "0" included.
    if (noHubValue.isNotEmpty())
        return false;
    using Host = juce::PluginHostType;
    // These hosts only inspect or validate plug-ins, so no user session is there to serve.
    return hostType != Host::AppleInfoHelper && hostType != Host::AUVal && hostType != Host::pluginval;
}

//==============================================================================
juce::String SessionHub::registerAsyncInstance (const juce::String& rackName, AsyncTools handler)
{
    Instance instance;
    instance.id = juce::Uuid().toString();
    instance.name = rackName;
    instance.handler = std::move (handler);
    instance.registeredAt = juce::Time (clock::epochMs());
    // Copied out first, because the instance is moved into the registry and the id is still needed
    // as key and return value.
    const auto id = instance.id;
    {
        const juce::ScopedLock hold (hubLock);
        // The map and the order list change under one hold of the lock, so every id in the list
        // has an entry; instances relies on that when it calls at.
        registry[id] = std::move (instance);
        registrationOrder.add (id);
    }
    // Called with hubLock released, since startIfNeeded takes lifecycle before hubLock.
    startIfNeeded();
    return id;
}

void SessionHub::unregisterInstance (const juce::String& id)
{
    AsyncTools dropped; // released outside the lock
    bool none = false;
    {
        const juce::ScopedLock hold (hubLock);
        const auto found = registry.find (id);
        // An unknown id, or one removed before, ends here and cannot trigger a second stop.
        if (found == registry.end())
            return;
        dropped = std::move (found->second.handler);
        registry.erase (found);
        registrationOrder.removeString (id);
        none = registrationOrder.isEmpty();
    }
    if (! none)
        return;

    if (onMessageThread())
    {
        stopIfIdle();
        return;
    }
    // From another thread the stop goes to the message thread, and happens only
    // if no rack registered in the meantime. Without a message thread to take it,
    // it happens here.
    std::weak_ptr<SessionHub*> weak = self;
    // The weak pointer lets the job outlive the hub harmlessly. A false return means nobody will
    // run the job, so the stop is done on this thread.
    if (! postJob ([weak] {
            if (auto hub = weak.lock())
                (*hub)->stopIfIdle();
        }))
        stopIfIdle();
}

void SessionHub::renameInstance (const juce::String& id, const juce::String& rackName)
{
    const juce::ScopedLock hold (hubLock);
    if (const auto found = registry.find (id); found != registry.end())
        found->second.name = rackName;
}

void SessionHub::setInstanceTrack (const juce::String& id, const juce::String& trackName)
{
    const juce::ScopedLock hold (hubLock);
    if (const auto found = registry.find (id); found != registry.end())
        found->second.track = trackName;
}

int SessionHub::port() const
{
    const juce::ScopedLock hold (hubLock);
    return listeningPort;
}

std::vector<SessionHub::Instance> SessionHub::instances() const
{
    // Returns copies in order of registration, so the caller can use them without the lock; later
    // renames do not show in them.
    std::vector<Instance> out;
    const juce::ScopedLock hold (hubLock);
    for (const auto& id : registrationOrder)
        out.push_back (registry.at (id));
    return out;
}

//==============================================================================
void SessionHub::startIfNeeded()
{
    const std::lock_guard<std::mutex> hold (lifecycle);
    if (isThreadRunning())
        return;
    {
        // Checked again under lifecycle: the rack that asked for the start may have unregistered
        // in the meantime, and the server would then run for nobody.
        const juce::ScopedLock registered (hubLock);
        if (registrationOrder.isEmpty())
            return;
    }
    startServer();
}

void SessionHub::stopIfIdle()
{
    const std::lock_guard<std::mutex> hold (lifecycle);
    {
        // A rack may have registered between the request to stop and this point; the server then
        // stays up.
        const juce::ScopedLock registered (hubLock);
        if (! registrationOrder.isEmpty())
            return;
    }
    if (isThreadRunning() || port() != 0)
        stopServer();
}

void SessionHub::startServer()
{
    const auto where = discovery();
    // Mode 2 carries an error in place of a location: with no place to publish the port and token,
    // no client could find the server.
    if (where.mode == 2)
    {
        log ("not started: " + where.error);
        return;
    }

    std::unique_ptr<LoopbackSocket> socket;
    int chosen = 0;
    // Takes the lowest port that can be opened. With a range of 5000 to 5002 and 5000 in use, 5001
    // is chosen, so several processes can each run a hub.
    for (int p = options.firstPort; p <= options.lastPort && socket == nullptr; ++p)
        if ((socket = LoopbackSocket::listen (p)) != nullptr)
            chosen = p;
    if (socket == nullptr)
        return; // the next registration tries again

    unsigned char bytes[32] {};
    const bool filled = options.random ? options.random (bytes, sizeof (bytes)) : platform::secureRandom (bytes, sizeof (bytes));
    // 32 random bytes become 64 hex digits, ungrouped. If the generator fails the token is empty
    // and the start is given up; the socket closes on return and nothing has been published yet.
    const auto newToken = filled ? juce::String::toHexString (bytes, (int) sizeof (bytes), 0) : juce::String();
    if (newToken.isEmpty())
    {
        log ("not started: the system random generator failed");
        return;
    }

    {
        const juce::ScopedLock hold (hubLock);
        listeningPort = chosen;
        token = newToken;
        // Kept so that removeAdvertisement goes back to the same place even if the environment
        // would give another answer by then.
        stored = where;
    }
    listener = std::move (socket);

    // Has to follow the block above, since writeHubFile reads the port and token from the members.
    // A failed write is only logged, and the server runs on.
    if (! writeHubFile (where))
        log ("discovery file not written: " + hubFile (where).getFullPathName());
    if (where.mode == 1)
        removeStaleHubFiles (where.file);

    if (! startThread())
        stopServer();
}

void SessionHub::stopServer()
{
    signalThreadShouldExit();
    // Wakes the thread if it is waiting on the socket, so the wait below need not last long.
    if (listener != nullptr)
        listener->shutdownNow();
    stopAllSessions();
    waitForThreadToExit (stopWaitMs);
    // Must come before clearServerState: it compares the file with the port and token, and returns
    // at once when the port is 0.
    removeAdvertisement();
    clearServerState();
    // run holds a bare pointer to the listener, so the socket is freed only once the thread has
    // really ended.
    if (! isThreadRunning())
        listener.reset();
}

void SessionHub::clearServerState()
{
    const juce::ScopedLock hold (hubLock);
    listeningPort = 0;
    token.clear();
}

void SessionHub::run()
{
    auto* socket = listener.get();
    while (! threadShouldExit())
    {
        reapFinishedSessions();
        // Returns after at most 200 ms, so finished sessions are reaped and an exit request is
        // noticed without any new connection. Zero means nothing arrived, a negative value that
        // the listener failed.
        const int ready = socket->waitReadable (200);
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        if (auto accepted = socket->accept())
            addSession (std::move (accepted));
    }

    // On a requested stop, stopServer does this cleanup. Taking lifecycle here would be wrong:
    // stopServer may be holding it while it waits for this thread.
    if (! threadShouldExit())
    {
        // The listener failed on its own: back to idle, so that the next rack
        // that registers starts a new server.
        stopAllSessions();
        removeAdvertisement();
        clearServerState();
    }
}

bool SessionHub::postJob (std::function<void()> job)
{
    JobPoster post;
    {
        const juce::ScopedLock hold (hubLock);
        // Copied under the lock and called outside it, so a poster that runs the job at once does
        // not run it with hubLock held.
        post = poster;
    }
    return post && post (std::move (job));
}

//==============================================================================
SessionHub::Discovery SessionHub::discovery()
{
    Discovery d;
    // The file variable wins over the folder variable, and both over the default folder; an empty
    // value counts as unset. A relative path is an error and does not fall back to the next
    // choice.
    if (const auto file = platform::environment ("DORVEL_HUB_FILE"); file.isNotEmpty())
    {
        if (juce::File::isAbsolutePath (file))
            d = { 0, juce::File (file), {} };
        else
            d.error = "DORVEL_HUB_FILE must be an absolute path";
        return d;
    }
    if (const auto folder = platform::environment ("DORVEL_HUB_DIR"); folder.isNotEmpty())
    {
        if (juce::File::isAbsolutePath (folder))
            d = { 1, juce::File (folder), {} };
        else
            d.error = "DORVEL_HUB_DIR must be an absolute path";
        return d;
    }
    return { 1, defaultHubsFolder(), {} };
}

// In folder mode each process has its own file, for example hub-4321.json for process 4321; in
// mode 0 the path is used as it stands.
juce::File SessionHub::hubFile (const Discovery& d)
{
    if (d.mode == 0)
        return d.file;
    if (d.mode == 1)
        return d.file.getChildFile ("hub-" + juce::String (platform::processId()) + ".json");
    return {};
}

bool SessionHub::writeHubFile (const Discovery& d)
{
    int p = 0;
    juce::String t;
    {
        const juce::ScopedLock hold (hubLock);
        p = listeningPort;
        t = token;
    }

    if (d.mode == 1)
    {
        // A folder the user named keeps the permissions the user gave it; the
        // default folder and one made here are the owner's only.
        const bool existed = d.file.isDirectory();
        // Existence is noted before the folder is created, since afterwards a new folder could not
        // be told from one the user already had.
        if (! d.file.createDirectory().wasOk())
            return false;
        if (! existed || d.file == defaultHubsFolder())
            platform::restrictToOwner (d.file, true);
    }
    else if (d.mode == 0)
        (void) d.file.getParentDirectory().createDirectory();
    else
        return false;

    auto* o = new juce::DynamicObject();
    // The var owns the object by reference count, so the bare pointer o stays valid for the calls
    // below.
    const juce::var text (o);
    if (d.mode == 1)
        o->setProperty ("version", 1);
    o->setProperty ("port", p);
    o->setProperty ("token", t);
    o->setProperty ("pid", platform::processId());
    if (d.mode == 1)
    {
        o->setProperty ("process", juce::File::getSpecialLocation (juce::File::hostApplicationPath).getFileName());
        o->setProperty ("started_at", localTimestamp (juce::Time (clock::epochMs())));
    }
    return platform::writePrivateFile (hubFile (d), JsonWriter::toLine (text));
}

void SessionHub::removeStaleHubFiles (const juce::File& folder)
{
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "hub-*.json"))
    {
        // Only names whose middle is all digits are considered: hub-abc.json is left alone.
        const auto digits = file.getFileNameWithoutExtension().fromFirstOccurrenceOf ("hub-", false, false);
        if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
            continue;
        // An id too long for a process id names no process.
        const auto pid = digits.length() > 10 ? (juce::int64) INT_MAX + 1 : digits.getLargeIntValue();
        // This process wrote its own file just before this call.
        if (pid == platform::processId())
            continue;
        // The range is tested first, so the cast only sees ids that fit an int. An 11-digit name
        // was set to INT_MAX + 1 above and is deleted without asking the system.
        if (pid > INT_MAX || ! platform::processExists ((int) pid))
            file.deleteFile();
    }
}

void SessionHub::removeAdvertisement()
{
    int p = 0;
    juce::String t;
    Discovery d;
    {
        const juce::ScopedLock hold (hubLock);
        p = listeningPort;
        t = token;
        d = stored;
    }
    // Port 0 means nothing is advertised, which makes a second call harmless.
    if (p == 0)
        return;

    // The name contains this process's id, so no check of the content is needed as in mode 0.
    if (d.mode == 1)
        hubFile (d).deleteFile();
    else if (d.mode == 0 && d.file.existsAsFile())
    {
        // Only while it is still ours: another process may have taken the name.
        // Read without following a link and only as a small regular file: what
        // the hub wrote is one, anything else is not this hub's and stays.
        juce::MemoryBlock bytes;
        juce::var written;
        const auto refusal = readWholeFile (d.file, maxDiscoveryFileBytes, bytes, Links::refuse);
        if (refusal.isNotEmpty())
            log ("the discovery file was left in place: " + refusal);
        else if (SafeJson::parse (textFromUntrustedBytes (bytes.getData(), bytes.getSize()), written).wasOk()
            && SafeJson::isObject (written) && written["port"].isInt() && (int) written["port"] == p
            && written["token"].isString() && written["token"].toString() == t)
            d.file.deleteFile();
    }
}

juce::String SessionHub::localTimestamp (juce::Time time)
{
    const auto offsetSeconds = time.getUTCOffsetSeconds();
    juce::String text;
    // getMonth counts from 0, hence the + 1.
    text << juce::String (time.getYear()).paddedLeft ('0', 4) << "-" << twoDigits (time.getMonth() + 1) << "-" << twoDigits (time.getDayOfMonth()) << "T"
         << twoDigits (time.getHours()) << ":" << twoDigits (time.getMinutes()) << ":" << twoDigits (time.getSeconds())
         << "." << juce::String (time.getMilliseconds()).paddedLeft ('0', 3);
    if (offsetSeconds == 0)
        return text + "Z";
    const auto minutes = std::abs (offsetSeconds) / 60;
    // The sign is taken from the seconds and the digits from their absolute value: an offset of
    // -12600 s is 210 minutes, which gives 3 and 30, so "-03:30".
    return text + (offsetSeconds < 0 ? "-" : "+") + twoDigits (minutes / 60) + ":" + twoDigits (minutes % 60);
}
}
