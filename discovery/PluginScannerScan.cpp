// Out-of-process scanning: one scanner child per plug-in identifier, so that a
// plug-in that crashes or hangs while it is examined costs one child process and one
// list entry, never the host.

#include "discovery/ChildProcessRunner.h"
#include "discovery/PluginScanner.h"
#include "rack/Clock.h"
#include "rack/ComponentLog.h"
#include "rack/Platform.h"
#include "rack/UntrustedText.h"

#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace dorvel
{
namespace
{
    // The output file of one child: created empty and owner-only before the child
    // starts, in an owner-only folder of the data folder (never in the shared
    // temporary folder, where another user could plant a file or a link under the
    // name), and deleted when the identifier is done, however that happens.
    struct OutputFile
    {
        explicit OutputFile (const juce::File& dataFolder)
            : file (dataFolder.getChildFile ("scans").getChildFile ("sonivane-scan-" + juce::Uuid().toString() + ".txt"))
        {
            if (! platform::createPrivateFolder (file.getParentDirectory()))
                return;
            const int fd = ::open (file.getFullPathName().toRawUTF8(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                return;
            ::close (fd);
            created = true;
        }

        ~OutputFile()
        {
            if (created)
                file.deleteFile();
        }

        const juce::File file;
        bool created = false;

        // At most the first 16 MiB, as text; empty when the child wrote nothing. A
        // plug-in's code ran in the child, so the bytes are taken as untrusted (a
        // character cut at the read limit among them).
        juce::String read() const
        {
            juce::FileInputStream in (file);
            if (! in.openedOk())
                return {};

            const auto wanted = (size_t) juce::jlimit<juce::int64> (0, PluginScanner::outputReadLimit, in.getTotalLength());
            juce::HeapBlock<char> bytes (wanted + 1, true);
            const auto got = (size_t) juce::jmax (0, in.read (bytes, (int) wanted));
            return textFromUntrustedBytes (bytes, got);
        }
    };

    constexpr ComponentLog fileLog { "PluginScanner" };

    // The scanner's last line carries its exit status (see ScannerMain.h): taken off
    // the text, and answered when it is there.
    std::optional<int> takeExitLine (juce::String& text)
    {
        static const juce::String prefix ("scanner exit status: ");
        const auto body = text.trimEnd();
        const auto start = body.lastIndexOfChar ('\n') + 1;
        const auto line = body.substring (start);
        if (! line.startsWith (prefix))
            return std::nullopt;
        const auto digits = line.substring (prefix.length());
        if (digits.isEmpty() || digits.length() > 3 || ! digits.containsOnly ("0123456789"))
            return std::nullopt;
        text = body.substring (0, start);
        return digits.getIntValue();
    }

    int msSince (juce::uint32 start)
    {
        return (int) clock::elapsed (clock::millisecondCounter(), start);
    }
}

// One identifier's pass through the lists. The identifier leaves the blacklist, the
// timed-out, missing and quarantined lists before its child runs; when it then ends
// without an outcome (a stop request, an exception) it goes back on exactly those, so
// an interrupted scan never releases a plug-in that is known to crash.
struct PluginScanner::IdentifierScan
{
    PluginScanner& scanner;
    juce::String id;
    bool leftBlacklist = false, leftKnownBlacklist = false, leftTimedOut = false, leftMissing = false,
         leftQuarantine = false;
    bool settled = false;

    ~IdentifierScan()
    {
        if (settled)
            return;
        if (leftBlacklist)
            scanner.addToList (scanner.blacklisted, id);
        if (leftKnownBlacklist)
            scanner.known.addToBlacklist (id);
        if (leftTimedOut)
            scanner.addToList (scanner.timedOut, id);
        if (leftMissing)
            scanner.addToList (scanner.missingIds, id);
        if (leftQuarantine)
            scanner.addToList (scanner.quarantined, id);
    }
};

int PluginScanner::scanIdentifiersOutOfProcess (const juce::String& formatName, const juce::StringArray& ids,
                                                const juce::File& scannerExecutable, int timeoutMs,
                                                bool retryBlacklisted)
{
    if (! scannerExecutable.existsAsFile())
    {
        fileLog ("scanner executable not found: " + scannerExecutable.getFullPathName());
        return 0;
    }
    // Starting it would fail for every plug-in and blacklist them all.
    if (! platform::isExecutableFile (scannerExecutable))
    {
        fileLog ("scanner executable cannot be run: " + scannerExecutable.getFullPathName());
        return 0;
    }
    if (findFormat (formatName) == nullptr)
        return 0;

    const auto typesBefore = known.getNumTypes();
    const auto difference = [&] { return known.getNumTypes() - typesBefore; };

    done.store (0);
    total.store (ids.size());
    scanning.store (true);
    struct EndOfScan
    {
        std::atomic<bool>& flag;
        ~EndOfScan() { flag.store (false); }
    } endOfScan { scanning };

    for (auto& id : ids)
    {
        if (juce::Thread::currentThreadShouldExit())
        {
            ++done;
            break;
        }

        if (isOwnPlugin (id))
        {
            appendScanLog (id, "skipped-self", 0, 0, {});
            ++done;
            continue;
        }

        IdentifierScan pass { *this, id };
        const auto stopped = scanIdentifier (pass, formatName, scannerExecutable, timeoutMs, retryBlacklisted);
        ++done;
        if (stopped)
            return difference(); // the pass puts the identifier back on its lists
    }

    trimScanLog();
    return difference();
}

bool PluginScanner::scanIdentifier (IdentifierScan& pass, const juce::String& formatName,
                                    const juce::File& scannerExecutable, int timeoutMs, bool retryBlacklisted)
{
    const auto& id = pass.id;
    try
    {
        if (! takeOffLists (pass, retryBlacklisted))
            return false;

        OutputFile output (folder);
        ChildProcessRunner child;
        const auto start = clock::millisecondCounter();
        const auto deadline = start + (juce::uint32) timeoutMs;

        if (! output.created)
        {
            // Not the plug-in's fault: it goes back on the lists it left.
            fileLog ("cannot create the scan's output file " + output.file.getFullPathName());
            appendScanLog (id, "unknown", -1, 0, "the output file could not be created");
            return false;
        }

        const auto startError = child.start ({ scannerExecutable.getFullPathName(), formatName, id, "--no-hub",
                                               "--out", output.file.getFullPathName() });
        if (startError.isNotEmpty())
        {
            pass.settled = true;
            addToBlacklist (id);
            forgetStamp (id);
            appendScanLog (id, "failed", -1, msSince (start), "ChildProcess::start failed");
            return false;
        }

        if (onChildStarted)
            onChildStarted (child.processId(), id);

        const auto end = awaitChild (child, deadline);
        if (end == ChildEnd::stopped)
            return true;

        pass.settled = true;
        if (end == ChildEnd::timedOut)
            settleTimedOut (child, id, start);
        else
            settleEnded (pass, formatName, child, output.read(), start);
    }
    catch (const std::exception& e)
    {
        fileLog ("the scan of " + id + " ended without an outcome: " + e.what());
    }
    catch (...)
    {
        fileLog ("the scan of " + id + " ended without an outcome");
    }
    return false;
}

// Takes the identifier off the lists its child may change; false when it is not to be
// examined (still quarantined, or blacklisted and not retried).
bool PluginScanner::takeOffLists (IdentifierScan& pass, bool retryBlacklisted)
{
    const auto& id = pass.id;
    if (quarantine().contains (id))
    {
        if (isQuarantined (id))
        {
            pass.settled = true;
            return false;
        }
        pass.leftQuarantine = removeFromList (quarantined, id);
        appendScanLog (id, "unquarantined", 0, 0, "com.apple.quarantine is gone");
    }

    if (! retryBlacklisted && isBlacklisted (id))
    {
        pass.settled = true;
        return false;
    }

    if (retryBlacklisted)
    {
        pass.leftBlacklist = removeFromList (blacklisted, id);
        pass.leftKnownBlacklist = known.getBlacklistedFiles().contains (id);
        known.removeFromBlacklist (id);
    }
    pass.leftTimedOut = removeFromList (timedOut, id);
    pass.leftMissing = removeFromList (missingIds, id);
    return true;
}

// Waits for the child until the deadline; a stop request kills it.
PluginScanner::ChildEnd PluginScanner::awaitChild (ChildProcessRunner& child, juce::uint32 deadline)
{
    for (;;)
    {
        const auto remaining = (juce::int32) (deadline - clock::millisecondCounter());
        if (remaining < 1)
            return ChildEnd::timedOut;
        if (child.waitForEnd (juce::jmin<int> (remaining, waitSliceMs)))
            return ChildEnd::ended;
        if (clock::reached (clock::millisecondCounter(), deadline))
            return ChildEnd::timedOut;
        if (juce::Thread::currentThreadShouldExit())
        {
            child.kill();
            return ChildEnd::stopped;
        }
    }
}

void PluginScanner::settleTimedOut (ChildProcessRunner& child, const juce::String& id, juce::uint32 start)
{
    child.kill();
    if (child.killTimedOut())
        fileLog ("the scanner child " + juce::String (child.processId()) + " of " + id + " did not end within "
                 + juce::String (ChildProcessRunner::killWaitMs) + " ms of being killed; it is left behind");
    forgetStamp (id);
    if (isQuarantined (id))
    {
        addToList (quarantined, id);
        appendScanLog (id, "quarantined", -1, msSince (start), "killed after timeout");
    }
    else
    {
        addToList (timedOut, id);
        appendScanLog (id, "timeout", -1, msSince (start), "killed after timeout");
    }
}

// A child that ended: its exit status, or the one its last line gives when something
// else reaped it, decides the lists the identifier goes on.
void PluginScanner::settleEnded (IdentifierScan& pass, const juce::String& formatName, ChildProcessRunner& child,
                                 juce::String text, juce::uint32 start)
{
    const auto& id = pass.id;
    const auto written = takeExitLine (text);
    auto exited = child.state() == ChildProcessRunner::State::exited;
    auto status = exited ? child.exitCode() : -1;

    if (child.state() == ChildProcessRunner::State::unknown)
    {
        // Something else reaped the child. Its own last line tells how it
        // ended; without one, nothing is known and nothing is blamed.
        if (! written.has_value())
        {
            pass.settled = false; // back on the lists it left
            forgetStamp (id);
            appendScanLog (id, "unknown", -1, msSince (start), "the exit status was not available; " + text);
            return;
        }
        exited = true;
        status = *written;
    }

    if (exited && status == 0)
    {
        // A child that reports success but no usable description is tried again
        // at the next scan instead of being taken as examined.
        if (addDescriptions (text) > 0)
            recordStamp (formatName, id);
        else
            forgetStamp (id);
        appendScanLog (id, "ok", 0, msSince (start), text);
    }
    else if (exited && status == 2)
    {
        forgetStamp (id);
        appendScanLog (id, "usage-error", 2, msSince (start), text);
    }
    else if (exited && status == 1)
    {
        removeTypesFor (id);
        addToList (missingIds, id);
        recordStamp (formatName, id);
        appendScanLog (id, "missing", 1, msSince (start), text);
    }
    else if (isQuarantined (id))
    {
        addToList (quarantined, id);
        forgetStamp (id);
        appendScanLog (id, "quarantined", status, msSince (start), text);
    }
    else
    {
        addToBlacklist (id);
        recordStamp (formatName, id);
        appendScanLog (id, "crashed", status, msSince (start), text);
    }
}

// Adds the descriptions a child wrote, one XML line each; answers how many.
int PluginScanner::addDescriptions (const juce::String& text)
{
    int added = 0;
    juce::StringArray lines;
    lines.addLines (text);
    for (auto& line : lines)
    {
        // The framework's parser is not safe on every malformed line.
        if (line.trim().isEmpty() || ! isPlainXml (line, maxXmlDepth))
            continue;
        if (auto xml = juce::parseXML (line))
        {
            juce::PluginDescription description;
            if (description.loadFromXml (*xml))
            {
                known.addType (description);
                ++added;
            }
        }
    }
    return added;
}
}
