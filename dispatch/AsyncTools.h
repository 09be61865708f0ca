#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace dorvel
{
// Receives the answer of one tool call, exactly once.
using ToolReply = std::function<void (const juce::var& answer)>;

// Answers false once the caller stopped waiting for the answer.
using StillWanted = std::function<bool()>;

// The one shape in which tool calls travel from the session hub and the hosted
// engine to a rack: tool name, arguments object, reply and stillWanted. Always
// called on the message thread.
using AsyncTools = std::function<void (const juce::String& tool, const juce::var& arguments, ToolReply reply,
                                       StillWanted stillWanted)>;

// {"ok": false, "error": text}
juce::var toolError (const juce::String& text);

// {"ok": true, "result": result}
inline juce::var toolResult (const juce::var& result)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("ok", true);
    answer->setProperty ("result", result);
    return juce::var (answer);
}
}
