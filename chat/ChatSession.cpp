#include "chat/ChatSession.h"

#include "chat/ChatConfig.h"
#include "dispatch/ActivityLog.h"
#include "dispatch/AsyncTools.h"
#include "rack/SafeJson.h"

namespace dorvel
{
namespace
{
    // {"ok": true}
    juce::var succeeded()
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("ok", true);
        return juce::var (object);
    }

    juce::var emptyState()
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("version", 1);
        object->setProperty ("messages", juce::Array<juce::var>());
        object->setProperty ("interrupted", false);
        object->setProperty ("truncated", false);
        object->setProperty ("conversations", juce::Array<juce::var>());
        return juce::var (object);
    }
}

ChatSession::ChatSession (std::unique_ptr<ChatEngine> engine, ActivityLog* activityLog, std::function<void()> changeCallback)
    : chatEngine (std::move (engine)), activity (activityLog), onChange (std::move (changeCallback)), state (emptyState())
{
}

ChatSession::~ChatSession()
{
    *alive = false;
    if (running && chatEngine != nullptr)
        chatEngine->cancel();
}

juce::Array<juce::var>* ChatSession::messages() const
{
    return state.getProperty ("messages", {}).getArray();
}

juce::int64 ChatSession::newestActivity() const
{
    if (activity == nullptr || activity->entries().empty())
        return activityCursor;
    return juce::jmax (activityCursor, activity->entries().back().seq);
}

void ChatSession::addMessage (const juce::String& role, const juce::String& key, const juce::String& text)
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("role", role);
    message->setProperty (juce::Identifier (key), text);
    if (auto* list = messages())
        list->add (juce::var (message));
}

void ChatSession::changed()
{
    if (! restoring && onChange)
        onChange();
}

void ChatSession::endTurn (const juce::String& line)
{
    running = false;
    if (chatEngine != nullptr)
        chatEngine->cancel();
    addMessage ("tool", "text", line);
    changed();
}

juce::var ChatSession::stop()
{
    if (running)
        endTurn ("stopped");
    return succeeded();
}

void ChatSession::stopBecauseTheChainChanged()
{
    if (running)
        endTurn ("stopped: the rack changed");
}

juce::var ChatSession::saveState() const
{
    return state.clone();
}

void ChatSession::restoreState (const juce::var& saved)
{
    const juce::ScopedValueSetter<bool> quiet (restoring, true);
    if (running)
    {
        running = false;
        if (chatEngine != nullptr)
            chatEngine->cancel();
    }

    if (SafeJson::isObject (saved))
    {
        state = saved.clone();
        if (! state.getProperty ("messages", {}).isArray())
            state.getDynamicObject()->setProperty ("messages", juce::Array<juce::var>());
    }
    else
    {
        state = emptyState();
    }
    activityCursor = newestActivity();
}

void ChatSession::notice (const juce::String& text)
{
    addMessage ("tool", "text", text);
    changed();
}

void ChatSession::pollActivity (bool notify)
{
    if (! running || activity == nullptr)
        return;

    bool added = false;
    for (const auto& entry : activity->entries())
    {
        if (entry.seq <= activityCursor)
            continue;
        activityCursor = entry.seq;
        if (entry.source == "ai")
        {
            addMessage ("tool", "text", entry.label);
            added = true;
        }
    }
    if (added && notify)
        changed();
}

juce::var ChatSession::toVar() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("available", chatEngine != nullptr);
    object->setProperty ("busy", running);
    object->setProperty ("messages", state.getProperty ("messages", {}).clone());
    return juce::var (object);
}

juce::var ChatSession::send (const juce::String& text)
{
    if (text.trim().isEmpty())
        return toolError ("there is nothing to send");
    if (running)
        return toolError ("a turn is already running; stop it or wait for it");
    if (chatEngine == nullptr)
        return toolError ("this rack has no chat");

    addMessage ("user", "text", text);
    activityCursor = newestActivity();

    std::weak_ptr<bool> living = alive;
    auto* engine = chatEngine.get();
    const auto error = engine->startTurn (text, [this, living] (const juce::var& outcome) {
        const auto stillHere = living.lock();
        if (stillHere == nullptr || ! *stillHere || ! running)
            return;
        running = false;
        if (outcome.hasProperty ("error"))
            addMessage ("ai", "error", outcome["error"].toString());
        else
            addMessage ("ai", "text", outcome["text"].toString());
        changed();
    });

    if (error.isNotEmpty())
    {
        addMessage ("ai", "error", error);
        chatLog::write ("turn failed: " + error);
        changed();
        return toolError (error);
    }

    running = true;
    changed();
    return succeeded();
}

juce::var ChatSession::newConversation()
{
    return toolError ("kept conversations are not available in this build");
}

juce::var ChatSession::openConversation (const juce::String&)
{
    return toolError ("kept conversations are not available in this build");
}

juce::var ChatSession::diagnostics() const
{
    auto* result = new juce::DynamicObject();
    result->setProperty ("engine", chatEngine != nullptr ? chatEngine->kind() : juce::String ("none"));
    result->setProperty ("busy", running);
    result->setProperty ("config_path", ChatConfig::file().getFullPathName());
    result->setProperty ("log_path", chatLog::file().getFullPathName());
    return toolResult (juce::var (result));
}
}
