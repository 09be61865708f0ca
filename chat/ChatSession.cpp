/*
 * Runs the conversation of one rack, from the user's message to the engine's reply and on to the
 * view the page shows. send() opens a turn and starts the engine, whose events come back through
 * onEvent() until one of them, or endTurn(), closes the turn. While it runs, pollActivity() adds
 * the rack actions made by the assistant as lines of their own. The turn number and the busy flag
 * decide whether an event still counts, and the session id whether the next message continues the
 * service session or carries a transcript. Changes raise the revision, on which toVar() bases its
 * cached view.
 */
#include "chat/ChatSession.h"

#include "chat/ChatConfig.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/AsyncTools.h"
#include "rack/Clock.h"
#include "rack/OnMessageThread.h"
#include "rack/SafeJson.h"

#include <algorithm>

namespace dorvel
{
namespace
{
    const char* const stillWorking = "Sonivane is still working.";
    const char* const notKept = "That conversation is no longer kept.";

    juce::var succeeded()
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("ok", true);
        return juce::var (object);
    }

    bool isNonEmptyArray (const juce::var& v)
    {
        return v.isArray() && v.size() > 0;
    }

    // The mark is added after the cut, so a shortened text is stored slightly longer than
    // maxTextChars.
    juce::String cutForStorage (const juce::String& text)
    {
        if (text.length() <= ChatSession::maxTextChars)
            return text;
        return text.substring (0, ChatSession::maxTextChars) + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    }

    // Optional fields are left out when they hold nothing of the expected type, so the page can go
    // by their presence.
    juce::var messageVar (const ChatSession::Message& m)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", m.id);
        o->setProperty ("role", m.role);
        o->setProperty ("text", m.text);
        o->setProperty ("ts", m.ts);
        if (isNonEmptyArray (m.changes))
            o->setProperty ("changes", m.changes);
        if (SafeJson::isObject (m.measured))
            o->setProperty ("measured", m.measured);
        if (m.verification.isNotEmpty())
            o->setProperty ("verification", m.verification);
        // The page shows the rack's own lines as notices, apart from the change records.
        if (m.notice)
            o->setProperty ("notice", true);
        return juce::var (o);
    }
}

// Both pointers may be null. Without an engine send() refuses and the view says the chat is not
// available; without an activity log no rack lines appear.
ChatSession::ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activityLog, std::function<void()> changed)
    : onChange (std::move (changed)), chatEngine (std::move (engine)), activity (activityLog), revision (nextRev())
{
}

// The flag falls before the engine is destroyed, because the callback given to it holds a plain
// pointer to this session. An event delivered while the engine shuts down then stops at the check
// in send()'s callback.
ChatSession::~ChatSession()
{
    *alive = false;
    isBusy = false;
    chatEngine.reset();
}

// One counter serves all sessions of the process, so two racks do not share a revision number and
// a replaced session does not start again at an old one.
juce::int64 ChatSession::nextRev()
{
    static std::atomic<juce::int64> counter { 0 };
    return ++counter;
}

void ChatSession::notify()
{
    if (! suppressNotify && onChange)
        onChange();
}

juce::int64 ChatSession::newestActivitySeq() const
{
    // Sequence numbers only rise, so with no entry left the cursor already lies at or
    // behind every entry still to come.
    if (activity == nullptr)
        return 0;
    if (activity->entries().empty())
        return activityCursor;
    return static_cast<juce::int64> (activity->entries().back().seq);
}

// Does not notify; callers do that once their own state is complete. Past maxMessages the oldest
// lines go first.
void ChatSession::add (const juce::String& role, const juce::String& text, bool notice)
{
    Message m;
    m.id = "m" + juce::String (nextMessageNumber++);
    m.role = role;
    m.text = cutForStorage (text);
    m.ts = clock::epochMs();
    m.notice = notice;
    current.push_back (std::move (m));
    while ((int) current.size() > maxMessages)
        current.pop_front();
    revision = nextRev();
    // Once a line is added, saveState() writes this conversation in place of a saved state that
    // could not be read.
    unreadSaved = juce::var();
}

// The checks come before any change, so a refused message leaves the conversation, the last error
// and the session as they were. Lengths are measured after trimming.
juce::var ChatSession::send (const juce::String& text)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::send");
    if (chatEngine == nullptr)
        return toolError ("Sonivane is not set up on this computer.");
    if (isBusy)
        return toolError (stillWorking);
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return toolError ("There is nothing to send.");
    if (trimmed.length() > maxSendChars)
        return toolError ("That message is too long for Sonivane. Say it in a few sentences.");

    // Has to happen before the user line is added, since the transcript is built from the current
    // messages and the request follows it separately.
    const auto prompt = sessionId.isNotEmpty() ? trimmed : withRestoredContext (trimmed);
    add ("user", trimmed);
    isBusy = true;
    spoke = false;
    changedThisTurn = false;
    needsSetup = false;
    lastError.clear();
    // Rack actions from before this message stay behind the cursor and are not counted as work of
    // the new turn.
    activityCursor = newestActivitySeq();
    revision = nextRev();
    const auto thisTurn = ++turn;

    // The turn state is complete before start() is called, so an event delivered from inside that
    // call is already handled properly. The callback keeps its turn number: if turn 4 is stopped,
    // the counter moves to 5 and late events of turn 4 are ignored.
    std::weak_ptr<bool> living = alive;
    chatEngine->start (prompt, sessionId, [this, living, thisTurn] (const ChatEvent& event) {
        const auto stillHere = living.lock();
        if (stillHere != nullptr && *stillHere && turn == thisTurn)
            onEvent (event);
    });
    notify();
    return succeeded();
}

// Ending when nothing runs is a success and adds no line. The session id stays, so the next
// message continues the same service session.
juce::var ChatSession::endTurn (const juce::String& reason)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::endTurn");
    if (! isBusy)
        return succeeded();
    // Must run while the busy flag is still set, since pollActivity() does nothing without it and
    // the last rack actions would be missing above the stop line.
    pollActivity (false);
    isBusy = false;
    draft.clear();
    // Raised before the engine stops, so that whatever it still reports on the way out belongs to
    // a past turn.
    ++turn;
    if (chatEngine != nullptr)
        chatEngine->stop();
    add ("tool", reason, true);
    revision = nextRev();
    notify();
    return succeeded();
}

juce::var ChatSession::stop()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::stop");
    return endTurn ("stopped");
}

void ChatSession::stopBecauseTheChainChanged()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::stopBecauseTheChainChanged");
    endTurn ("stopped: the rack changed");
}

// Takes in entries behind the cursor once. With the cursor at 5 and entries 4 to 7, it looks at 6
// and 7 and ends at 7. Entries from other sources move the cursor too but add no line. Callers
// that notify by themselves pass false, which saves a second call.
void ChatSession::pollActivity (bool notifyChange)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::pollActivity");
    if (activity == nullptr || ! isBusy)
        return;
    const auto before = revision;
    const auto entries = activity->entries(); // a copy: adding lines must not disturb the walk
    for (const auto& entry : entries)
    {
        const auto seq = static_cast<juce::int64> (entry.seq);
        if (seq <= activityCursor)
            continue;
        activityCursor = seq;
        if (entry.source == "ai")
        {
            add ("tool", entry.label);
            changedThisTurn = true;
        }
    }
    if (notifyChange && revision != before)
        notify();
}

void ChatSession::notice (const juce::String& text)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::notice");
    add ("tool", text, true);
    notify();
}

// The answer for an unknown failure depends on whether the engine has spoken in this turn, so ask
// before the next send() resets that. Values outside the enum get the same answer.
juce::String ChatSession::sentenceFor (ChatEvent::Failure failure) const
{
    using F = ChatEvent::Failure;
    switch (failure)
    {
        case F::credentialRefused:
            return "The AI service did not accept the access token. Check the chat set-up, then send your message again.";
        case F::rateLimited: return "Sonivane is busy right now. Try again in a moment.";
        case F::runInProgress: return "A previous request is still finishing. Try again in a minute.";
        case F::requestFailed:
            return "Sonivane could not answer this time. Try again, and if it keeps happening, check your internet connection.";
        case F::sessionLost:
            return "Sonivane lost track of this conversation. Send your message again and it will carry on from the last few messages.";
        case F::clientOutdated:
            return "This version of Sonivane can no longer use the AI. Update it from the banner at the top; your rack keeps working.";
        case F::runGone: return "Sonivane was updated - send your message again.";
        case F::serviceUnavailable: return "The AI service is unavailable right now. Try again later.";
        case F::rackUnfinished: return "This reply ended before the rack finished its last step. Check the rack, then send again.";
        case F::unknown:
        default:
            return spoke ? "Sonivane stopped before finishing. Try again." : "Sonivane could not start on this computer.";
    }
}

void ChatSession::onEvent (const ChatEvent& event)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::onEvent");
    if (! isBusy)
        return;
    // Remembered before the poll, so that a repeated phase or draft can tell whether rack lines
    // came in with it. Polling first also places those lines above the reply that follows them.
    const auto before = revision;
    pollActivity (false);

    using K = ChatEvent::Kind;
    switch (event.kind)
    {
        case K::text:
            // The finished text takes the place of its draft; keeping both would show the answer
            // twice.
            draft.clear();
            add ("ai", event.text);
            spoke = true;
            break;

        case K::finished:
        {
            if (event.sessionId.isNotEmpty())
                sessionId = event.sessionId;
            isBusy = false;
            // Later events of the same turn no longer match the number the callback holds, so a
            // turn closes once.
            ++turn;
            phase.clear();
            draft.clear();
            failuresOnSession = 0;
            engineDetail.clear();
            // The engine's own change records count as well, even if the activity log showed no
            // action.
            if (isNonEmptyArray (event.changes))
                changedThisTurn = true;
            // A turn without any words still needs an answer line: "Done." when the rack changed,
            // else the sentence for a failed request. The line also gives the records below a
            // message to hang on.
            if (! spoke)
            {
                if (changedThisTurn)
                {
                    add ("ai", "Done.");
                }
                else
                {
                    chatLog::write ("the turn ended without a word from the engine");
                    lastError = sentenceFor (ChatEvent::Failure::requestFailed);
                    add ("ai", lastError);
                }
            }
            const bool carries = isNonEmptyArray (event.changes) || SafeJson::isObject (event.measured)
                                 || event.verification.isNotEmpty();
            if (carries)
            {
                // Looks for the newest answer of this turn and stops at the user line, so records
                // cannot land on the answer to an earlier message. They are cloned so that the
                // message has its own copy.
                for (auto m = current.rbegin(); m != current.rend() && m->role != "user"; ++m)
                {
                    if (m->role == "ai")
                    {
                        m->changes = event.changes.clone();
                        m->measured = event.measured.clone();
                        m->verification = event.verification;
                        break;
                    }
                }
            }
            break;
        }

        case K::failed:
        {
            // Without a session id the next send() opens a new service session and hands over the
            // transcript.
            if (event.failure == ChatEvent::Failure::sessionLost)
                sessionId.clear();
            else if (event.sessionId.isNotEmpty())
                sessionId = event.sessionId;

            if (spoke)
            {
                failuresOnSession = 0;
            }
            else if (sessionId.isNotEmpty())
            {
                // Counts failures without a word on the same session. The first on a session gives
                // 1 and the next gives 2, which drops the session; a failure on another session
                // starts again at 1. A turn that spoke or finished sets the count back to 0.
                failuresOnSession = sessionId == lastFailedSessionId ? failuresOnSession + 1 : 1;
                lastFailedSessionId = sessionId;
                if (failuresOnSession >= 2)
                {
                    // Two silent failures in a row: the next message starts afresh with the transcript.
                    sessionId.clear();
                    failuresOnSession = 0;
                }
            }
            isBusy = false;
            ++turn;
            phase.clear();
            draft.clear();
            chatLog::write ("the engine failed: " + event.text);

            const auto sentence = sentenceFor (event.failure);
            // A value outside the enum counts as unknown when the hint for the log is chosen.
            const bool known = event.failure >= ChatEvent::Failure::unknown
                               && event.failure <= ChatEvent::Failure::rackUnfinished;
            if (event.failure == ChatEvent::Failure::credentialRefused)
                chatLog::write ("the access token was refused: check access_token in the chat configuration, then send the message again");
            else if ((event.failure == ChatEvent::Failure::unknown || ! known) && ! spoke)
                chatLog::write ("check this computer's internet connection, then send the message again");

            // The user sees the sentence, while the engine's own words are kept for diagnostics().
            lastError = sentence;
            engineDetail = event.text;
            // The comparison relies on the exact wording in sentenceFor(), so the sentence has to
            // be changed in both places.
            needsSetup = event.failure == ChatEvent::Failure::credentialRefused
                         || sentence == "Sonivane could not start on this computer.";
            add ("ai", sentence);
            break;
        }

        case K::phase:
        case K::draft:
        {
            auto& shown = event.kind == K::phase ? phase : draft;
            if (event.text == shown)
            {
                // A repeat shows nothing new; only rack actions taken in just now count.
                if (revision != before)
                    notify();
                return;
            }
            shown = event.text;
            break;
        }
    }

    revision = nextRev();
    notify();
}

// Expects that no turn is running; its callers check that. A conversation without a user line is
// dropped, not archived. The next message then starts a new service session.
void ChatSession::archiveCurrent()
{
    const bool hasUser = std::any_of (current.begin(), current.end(), [] (const Message& m) { return m.role == "user"; });
    if (hasUser)
    {
        Conversation c;
        c.id = "c" + juce::String (nextConversationNumber++);
        c.title = titleOf (current);
        // Read before the messages are moved away; afterwards the deque may hold nothing.
        c.ts = current.back().ts;
        c.messages = std::move (current);
        archive.push_front (std::move (c));
        while ((int) archive.size() > maxConversations)
            archive.pop_back();
    }
    current.clear();
    sessionId.clear();
    lastError.clear();
    engineDetail.clear();
    lastFailedSessionId.clear();
    failuresOnSession = 0;
    needsSetup = false;
    unreadSaved = juce::var();
}

juce::var ChatSession::newConversation()
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::newConversation");
    if (isBusy)
        return toolError (stillWorking);
    archiveCurrent();
    revision = nextRev();
    notify();
    return succeeded();
}

juce::var ChatSession::openConversation (const juce::String& conversationId)
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::openConversation");
    if (isBusy)
        return toolError (stillWorking);
    const auto found = std::find_if (archive.begin(), archive.end(),
                                     [&] (const Conversation& c) { return c.id == conversationId; });
    if (found == archive.end())
        return toolError (notKept);

    // Taken out before the current conversation is archived, because adding to the archive makes
    // the iterator invalid. It also frees a place, so a full archive does not lose its oldest
    // conversation to the swap.
    auto opened = std::move (*found);
    archive.erase (found);
    archiveCurrent();
    current = std::move (opened.messages);
    revision = nextRev();
    notify();
    return succeeded();
}

// Uses the first user message, with line breaks and tabs turned into spaces, and gives an empty
// title when there is none. A long line is cut one character early to leave room for the mark.
juce::String ChatSession::titleOf (const std::deque<Message>& messages)
{
    for (const auto& m : messages)
    {
        if (m.role != "user")
            continue;
        const auto line = m.text.replaceCharacters ("\r\n\t", "   ").trim();
        if (line.length() <= maxTitleChars)
            return line;
        return line.substring (0, maxTitleChars - 1).trimEnd() + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
    }
    return {};
}

juce::var ChatSession::diagnostics (const juce::String& lastErrorText)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("log_path", chatLog::file().getFullPathName());
    o->setProperty ("config_path", ChatConfig::file().getFullPathName());
    o->setProperty ("last_error", lastErrorText);
    return juce::var (o);
}

// Passes the engine's own detail, not the sentence shown in the chat.
juce::var ChatSession::diagnostics() const
{
    return diagnostics (engineDetail);
}

// Rebuilds the view when the revision has moved. A change that does not raise the revision would
// stay invisible here. Callers receive the cached object itself, not a copy, and must not alter
// it.
juce::var ChatSession::toVar() const
{
    DORVEL_ASSERT_MESSAGE_THREAD ("ChatSession::toVar");
    if (cachedRev == revision && ! cachedView.isVoid())
        return cachedView;

    auto* o = new juce::DynamicObject();
    o->setProperty ("available", chatEngine != nullptr);
    o->setProperty ("busy", isBusy);
    if (isBusy && phase.isNotEmpty())
        o->setProperty ("phase", phase);
    if (isBusy && draft.isNotEmpty())
        o->setProperty ("draft", draft);
    o->setProperty ("rev", revision);

    juce::Array<juce::var> list;
    list.ensureStorageAllocated ((int) current.size());
    for (const auto& m : current)
        list.add (messageVar (m));
    o->setProperty ("messages", list);
    o->setProperty ("title", titleOf (current));

    juce::Array<juce::var> kept;
    for (const auto& c : archive)
    {
        auto* row = new juce::DynamicObject();
        row->setProperty ("id", c.id);
        row->setProperty ("title", c.title);
        row->setProperty ("ts", c.ts);
        // Counts the user's messages, not the replies or rack lines.
        row->setProperty ("count", (int) std::count_if (c.messages.begin(), c.messages.end(),
                                                         [] (const Message& m) { return m.role == "user"; }));
        kept.add (juce::var (row));
    }
    o->setProperty ("conversations", kept);
    o->setProperty ("error", lastError);
    o->setProperty ("needs_setup", needsSetup);

    cachedView = juce::var (o);
    cachedRev = revision;
    return cachedView;
}
}
