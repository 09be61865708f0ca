#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace dorvel
{
// What the diagnostics report tells about one rack. Missing facts stay empty.
struct DiagnosticFacts
{
    juce::String version;     // the plug-in's version
    juce::String system;      // operating system and CPU (diagnosticSystemText)
    juce::String host;        // the host's description
    juce::String build;       // the plug-in wrapper's description
    juce::StringArray chain;  // one line per slot (diagnosticSlotLine)
    juce::StringArray held;   // one line per plug-in held after a host crash (diagnosticHeldLine)
    juce::StringArray notices; // what the rack did that the user should know (an offline render passed slots dry)
    juce::StringArray log;    // the last lines of the file log
};

// The plain-text report the user copies: product and wrapper, host, system, chain,
// held plug-ins and notices (each only when there are any) and the log tail, lines joined with LF and
// no final line feed. Never fails.
juce::String diagnosticsText (const DiagnosticFacts& facts);

// The operating system's name and the CPU model, ", " between them.
juce::String diagnosticSystemText();

// "<index + 1>. <name> (<manufacturer>, <format>[ <version>])[ bypassed][ - <status>]";
// the status part appears for a placeholder (even with an empty status) or whenever
// the status is not empty.
juce::String diagnosticSlotLine (int index, const juce::PluginDescription& description, bool bypassed,
                                 bool placeholder, const juce::String& status);

// "<name> (<count>x, last <when>)" for a plug-in the crash pedal suspects.
juce::String diagnosticHeldLine (const juce::String& name, int count, const juce::String& lastTime);
}
