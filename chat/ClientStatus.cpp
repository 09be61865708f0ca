/*
 * Asks the hosted service whether it has an update or a notice, and keeps a checked, shortened
 * form of the answer for the page. checkClientStatus starts one request on a background thread.
 * That thread stores the response and then raises doneFlag; poll joins it on the message thread
 * and takes the answer over. The page is served from what poll kept, so a failed check leaves the
 * earlier answer standing. The id of a hidden notice lives in a small file that poll looks at
 * again each time, which is how racks share it.
 */
#include "chat/ClientStatus.h"

#include "chat/ChatConfig.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"
#include "rack/WholeFile.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace dorvel
{
namespace
{
    constexpr int statusTimeoutMs = 30000;
    constexpr int maxNoticeChars = 200;
    constexpr int maxNoticeIdChars = 64;
    constexpr int maxUrlChars = 300;
    constexpr int maxLatestChars = 16;
    constexpr int maxMessageChars = 200;
    constexpr juce::int64 maxDismissalBytes = 256;

    juce::var okAnswer()
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("ok", true);
        return juce::var (o);
    }

    // A download page the browser may be asked to open: "https" only, no user part
    // and nothing that could split a command line.
    bool usableDownloadUrl (const juce::String& url)
    {
        return url.startsWith ("https://") && url.length() > 8 && url.length() <= maxUrlChars
               && ! url.containsAnyOf ("\r\n @");
    }

    // Control characters, bidirectional controls, line and paragraph separators and
    // every white-space character.
    bool gapCharacter (juce::juce_wchar c)
    {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e)
               || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029 || c == ' ' || c == 0xa0 || c == 0x1680
               || (c >= 0x2000 && c <= 0x200a) || c == 0x202f || c == 0x205f || c == 0x3000;
    }

    bool noticeIdCharacters (const juce::String& id)
    {
        return id.isNotEmpty() && id.length() <= maxNoticeIdChars
               && id.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-");
    }

    // The system's browser through xdg-open, the address as its one argument (no
    // shell parses it: it is the script's "$1"). A short-lived shell starts xdg-open
    // in the background and ends at once, so xdg-open is no child of this process:
    // the system reaps it, and no thread of the plug-in waits for a browser that may
    // outlive the rack. The shell itself is reaped here, within a limit.
    bool openInBrowser (const juce::String& url)
    {
        static constexpr const char* script =
            "command -v xdg-open >/dev/null 2>&1 || exit 127\n"
            "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &\n";
        const std::string address = url.toStdString();
        // After the script, sh takes the next argument as "$0" and the one after it as "$1", so
        // the address must stay in this place. The string address owns the bytes that argv points
        // to and must outlive the spawn call.
        const char* argv[] = { "/bin/sh", "-c", script, "sonivane-open", address.c_str(), nullptr };
        pid_t shell = 0;
        if (posix_spawn (&shell, argv[0], nullptr, nullptr, const_cast<char* const*> (argv), environ) != 0)
            return false;

        constexpr juce::uint32 limitMs = 5000;
        const auto start = juce::Time::getMillisecondCounter();
        int status = 0;
        for (;;)
        {
            const auto reaped = waitpid (shell, &status, WNOHANG);
            if (reaped == shell)
                return WIFEXITED (status) && WEXITSTATUS (status) == 0;
            // An interrupted wait is tried again. After any other error the exit status cannot be
            // learned, which counts as not opened.
            if (reaped < 0 && errno != EINTR)
                return false;
            // Unsigned subtraction gives the right elapsed time even when the millisecond counter
            // wraps round to 0 in between.
            if (juce::Time::getMillisecondCounter() - start > limitMs)
            {
                // A shell this late is stuck: it ends at once when killed.
                kill (shell, SIGKILL);
                while (waitpid (shell, &status, 0) < 0 && errno == EINTR)
                {
                }
                return false;
            }
            juce::Thread::sleep (1);
        }
    }
}

ClientStatus::ClientStatus (Opener given) : opener (given ? std::move (given) : Opener (openInBrowser))
{
    makeTransport = [] (const ChatConfig& config) { return HostedChatEngine::makeHttpTransport (config, statusTimeoutMs); };
}

ClientStatus::~ClientStatus()
{
    // The thread writes to members of this object, so it must have ended before they are
    // destroyed.
    cancelFlag = true;
    if (requestThread.joinable())
        requestThread.join();
}

bool ClientStatus::checkClientStatus()
{
    // Stays true until poll has taken the response over, even when the thread is already done, so
    // that no response is overwritten unread.
    if (requestInFlight)
        return false;
    const auto config = ChatConfig::load();
    if (config.error.isNotEmpty() || config.engine != "hosted")
        return false;
    transport = makeTransport (config);
    start ("/v1/client-status", juce::var (new juce::DynamicObject()));
    return true;
}

void ClientStatus::start (const juce::String& requestPath, const juce::var& body)
{
    // The join comes before the flags are reset: a thread still running could otherwise raise
    // doneFlag on behalf of the new request.
    if (requestThread.joinable())
        requestThread.join();
    cancelFlag = false;
    doneFlag = false;
    requestInFlight = true;
    path = requestPath;
    ++started;
    requestThread = std::thread ([this, body, sendTo = transport, requestPath] {
        juce::Thread::setCurrentThreadName ("Sonivane client status");
        HostedChatEngine::Response got;
        // An exception that leaves a std::thread ends the whole process, so it is turned into a
        // failed response here.
        try
        {
            got = sendTo ? sendTo (requestPath, body, cancelFlag) : HostedChatEngine::Response { 0, {}, "connection failed" };
        }
        catch (...)
        {
            got = { 0, {}, "connection failed" };
        }
        response = std::move (got);
        // Raised last, because poll reads the response as soon as it has seen this flag.
        doneFlag = true;
    });
}

void ClientStatus::poll()
{
    readDismissal();
    if (! requestInFlight || ! doneFlag)
        return;
    requestThread.join(); // it has stored the response
    requestInFlight = false;
    transport = nullptr; // keeps no connection open until the next check, 15 minutes away

    if (response.status != 200 || response.error.isNotEmpty() || ! SafeJson::isObject (response.json))
        return;
    const auto& json = response.json;
    notice = noticeFrom (json["notice"]);

    // An offer is held only when both the address and the version pass. A good response without
    // them clears the earlier offer, whereas a failed one has already returned above.
    const auto url = json["downloadUrl"].toString();
    const auto& latest = json["latest"];
    if (json["downloadUrl"].isString() && usableDownloadUrl (url) && latest.isString()
        && latest.toString().length() <= maxLatestChars)
    {
        auto* offer = new juce::DynamicObject();
        offer->setProperty ("latest", latest.toString());
        offer->setProperty ("downloadUrl", url);
        // Only a JSON true counts; a string or a number reads as false.
        offer->setProperty ("updateAvailable", json["updateAvailable"].isBool() && (bool) json["updateAvailable"]);
        offer->setProperty ("updateRequired", json["updateRequired"].isBool() && (bool) json["updateRequired"]);
        offer->setProperty ("message", json["message"].isString() ? json["message"].toString().substring (0, maxMessageChars)
                                                                  : juce::String());
        update = juce::var (offer);
    }
    else
    {
        update = juce::var();
    }
}

juce::var ClientStatus::noticeFrom (const juce::var& v)
{
    if (! SafeJson::isObject (v) || ! v["text"].isString())
        return {};

    // Each run of gap characters becomes one space, written only when a further character follows,
    // so none stands at either end: " Back\n\n soon " becomes "Back soon".
    juce::String text;
    bool gap = false;
    for (auto p = v["text"].toString().getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (gapCharacter (c))
        {
            gap = true;
            continue;
        }
        if (gap && text.isNotEmpty())
            text << ' ';
        gap = false;
        text << juce::String::charToString (c);
    }
    if (text.isEmpty())
        return {};
    // At most 199 characters are kept, so that the text has no more than 200 with the ellipsis.
    if (text.length() > maxNoticeChars)
        text = text.substring (0, maxNoticeChars - 1).trimEnd() + juce::String::charToString (0x2026);

    const auto givenId = v["id"].isString() ? v["id"].toString() : juce::String();
    // An id made from the text is the same at each check, so a hidden notice stays hidden until
    // its wording changes. The hash covers the cleaned and cut text, not the text as it came.
    const auto id = noticeIdCharacters (givenId) ? givenId : "t-" + juce::String::toHexString (text.hashCode64());

    auto* notice = new juce::DynamicObject();
    notice->setProperty ("id", id);
    notice->setProperty ("level", v["level"].toString() == "warning" ? "warning" : "info");
    notice->setProperty ("text", text);
    return juce::var (notice);
}

void ClientStatus::setNoticeDismissalFile (const juce::File& file)
{
    dismissalFile = file;
    // 0 makes readDismissal try the new file whatever its modification time is.
    dismissalTime = 0;
    readDismissal();
}

void ClientStatus::readDismissal()
{
    if (dismissalFile == juce::File())
        return;
    const auto time = dismissalFile.getLastModificationTime().toMilliseconds();
    if (time == dismissalTime && time != 0)
        return;
    dismissalTime = time;
    juce::MemoryBlock bytes;
    // When the file cannot be read, the id held so far stays in force.
    if (readAtMost (dismissalFile, maxDismissalBytes, bytes, Links::refuse))
        dismissedId = textFromUntrustedBytes (bytes.getData(), bytes.getSize()).trim();
}

juce::var ClientStatus::dismissNotice (const juce::String& givenId)
{
    const auto id = givenId.trim();
    if (id.isEmpty() || id.length() > maxNoticeIdChars)
        return toolError ("No notice to hide.");
    // Set before the file is written, so this rack hides the notice even when the write fails.
    dismissedId = id;
    if (dismissalFile != juce::File())
    {
        dismissalFile.getParentDirectory().createDirectory();
        // Taking over the new time spares the next poll from reading back what was just written.
        if (writeWholeText (dismissalFile, id + "\n"))
            dismissalTime = dismissalFile.getLastModificationTime().toMilliseconds();
    }
    return okAnswer();
}

juce::var ClientStatus::openUpdate() const
{
    // With no update held this is an empty text, which fails the check below.
    const auto url = update["downloadUrl"].toString();
    if (! usableDownloadUrl (url))
        return toolError ("No update to download.");
    if (! opener (url))
        return toolError ("Could not open the download page.");
    return okAnswer();
}

juce::var ClientStatus::toVar() const
{
    auto* status = new juce::DynamicObject();
    if (SafeJson::isObject (update))
    {
        // The download address is left out of what the page sees; openUpdate takes it from the
        // held offer instead.
        auto* shown = new juce::DynamicObject();
        for (auto* key : { "latest", "updateAvailable", "updateRequired", "message" })
            shown->setProperty (key, update[key]);
        status->setProperty ("update", juce::var (shown));
    }
    if (SafeJson::isObject (notice) && notice["id"].toString() != dismissedId)
        status->setProperty ("notice", notice);
    return juce::var (status);
}
}
