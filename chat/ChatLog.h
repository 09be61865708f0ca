#pragma once

#include <juce_core/juce_core.h>

namespace dorvel
{
// The chat's own log of the process: why a rack has no chat, why turns failed.
// One file per process, shared by every rack in it.
namespace chatLog
{
    // "chat-<pid>.log" in DORVEL_CHAT_LOG_DIR (the empty File when that is not
    // absolute), else in the logs directory.
    juce::File file();

    // Hands the text to the process log, then, under one process-wide lock, removes
    // other processes' chat logs ("chat-<digits>.log") untouched for more than a day
    // and appends "<ISO 8601 time>\t<text>\n" to this process's file (owner-only from
    // its first line). Any thread. Failures are swallowed.
    void write (const juce::String& text);

    // Whether a file name is one of the chat logs this system writes.
    bool isChatLogName (const juce::String& fileName);
}
}
