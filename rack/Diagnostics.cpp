/*
 * Turns facts gathered beforehand into one plain-text report. The smaller functions build the
 * system, slot and held plug-in texts that a caller stores in DiagnosticFacts, and diagnosticsText
 * then orders, indents and joins them. Nothing here reads the rack or opens the log.
 */
#include "rack/Diagnostics.h"

#include "rack/FileLog.h"

namespace dorvel
{
juce::String diagnosticsText (const DiagnosticFacts& facts)
{
    juce::StringArray lines;
    lines.add ("Sonivane " + facts.version + " (" + facts.build + ")");
    lines.add ("Host: " + (facts.host.isNotEmpty() ? facts.host : juce::String ("unknown")));
    lines.add ("System: " + facts.system);

    lines.add ("Chain:");
    // The chain heading stays even without slots, so it needs a line of its own to show that
    // nothing is loaded.
    if (facts.chain.isEmpty())
        lines.add ("  (empty)");
    for (const auto& line : facts.chain)
        lines.add ("  " + line);

    if (! facts.held.isEmpty())
    {
        lines.add ("Held after a host crash:");
        for (const auto& line : facts.held)
            lines.add ("  " + line);
    }

    if (! facts.notices.isEmpty())
    {
        lines.add ("Notices:");
        for (const auto& line : facts.notices)
            lines.add ("  " + line);
    }

    // Only the path is looked up here; the lines below it are whatever the caller put into
    // facts.log.
    lines.add ("Log (" + FileLog::defaultFile().getFullPathName() + "):");
    for (const auto& line : facts.log)
        lines.add ("  " + line);

    return lines.joinIntoString ("\n");
}

juce::String diagnosticSystemText()
{
    // This system has no application sandbox to report.
    return juce::SystemStats::getOperatingSystemName() + ", " + juce::SystemStats::getCpuModel();
}

juce::String diagnosticSlotLine (int index, const juce::PluginDescription& description, bool bypassed,
                                 bool placeholder, const juce::String& status)
{
    // With index 0, name Gain, maker Foo, format VST3, version 1.2 and bypassed set, the result is
    // "1. Gain (Foo, VST3 1.2) bypassed".
    auto line = juce::String (index + 1) + ". " + description.name + " (" + description.manufacturerName + ", "
                + description.pluginFormatName;
    if (description.version.isNotEmpty())
        line << " " << description.version;
    line << ")";
    if (bypassed)
        line << " bypassed";
    if (placeholder || status.isNotEmpty())
        line << " - " << status;
    return line;
}

juce::String diagnosticHeldLine (const juce::String& name, int count, const juce::String& lastTime)
{
    return name + " (" + juce::String (count) + "x, last " + lastTime + ")";
}
}
