#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace dorvel
{
// The operating system's crash reports, as far as the crash pedal needs them. On the
// Mac the system writes one ".ips" file per crashed process into the user's and the
// system's "Library/Logs/DiagnosticReports"; the report carries the process id as the
// value of a "pid" key. Other systems keep no such folders, so the folder list comes
// back empty there and every search names nobody. The reports are only searched, never
// parsed: any other report form names nobody either.
namespace crashreports
{
    // The report folders that exist on this computer: the user's, then the system's.
    std::vector<juce::File> systemFolders();

    // Whether a report (".ips" file directly inside one of the folders, links followed)
    // modified at or after `notBeforeMs` names the process `pid`.
    bool anyReportNames (const std::vector<juce::File>& folders, int pid, juce::int64 notBeforeMs);

    // Whether this one report names the process: some occurrence of the five bytes
    // "pid" (with its quotes) is followed, within the next 35 bytes and after blanks,
    // by a colon, more blanks and the process id's digits. Read as bytes, in pieces,
    // so a report of any size or encoding is searched without loading it whole; a
    // report that cannot be read names nobody.
    bool reportNamesProcess (const juce::File& report, int pid);
}
}
