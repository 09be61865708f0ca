#pragma once

#include "rack/ComponentLog.h"

#include <exception>
#include <optional>

// Calls into hosted plug-ins (and into hooks that reach them) off the audio
// thread: whatever they throw stays at the call, and becomes a log line, an
// error text or a failed result there.
namespace dorvel::pluginCall
{
// Runs `call`. Answers nothing when it returned, else the thrown exception's
// text: what a standard exception says, empty for any other.
template <typename Call>
std::optional<juce::String> thrownBy (Call&& call) noexcept
{
    try
    {
        call();
        return std::nullopt;
    }
    catch (const std::exception& e)
    {
        try
        {
            return juce::String (e.what());
        }
        catch (...)
        {
            return juce::String();
        }
    }
    catch (...)
    {
        return juce::String();
    }
}

// `what`, followed by ": " and the detail when there is one.
inline juce::String withDetail (const juce::String& what, const juce::String& detail)
{
    return detail.isEmpty() ? what : what + ": " + detail;
}

// Runs `call`; a throw becomes one line of `log`: `what` with the exception's
// text. True when the call returned.
template <typename Call>
bool logged (const ComponentLog& log, const juce::String& what, Call&& call)
{
    const auto thrown = thrownBy (std::forward<Call> (call));
    if (! thrown)
        return true;
    log (withDetail (what, *thrown));
    return false;
}
}
