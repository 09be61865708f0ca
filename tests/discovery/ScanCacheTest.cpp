/*
 * Checks what the scanner remembers between scans and how it decides what to examine next, without
 * starting a scan. Most tests write list files into a scratch cache folder, let load() read them,
 * and then compare the lists in memory or the bytes that save() leaves behind. Disk stamps tie the
 * two halves together: a stamp recorded in the cache is compared with one taken afresh, and a
 * difference makes a plug-in due for another look. The rest covers scan claims, the log, moved
 * plug-ins and where the scanner executable is looked for.
 */
#include "discovery/PluginScanner.h"
#include "rack/AudioComponentStandIn.h"
#include "tests/discovery/ScanTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace dorvel
{
namespace
{
    using testing::textOf;
    using testing::ScratchFolder;
    using testing::writeBytes;

    struct ScannerFixture : ::testing::Test
    {
        ScannerFixture() { formats.addDefaultFormats(); }

        // Constructed from top to bottom: the cache folder lies inside scratch, and the scanner is
        // given both formats and cache, so it has to come last.
        ScratchFolder scratch;
        juce::AudioPluginFormatManager formats;
        juce::File cache = scratch / "cache";
        PluginScanner scanner { formats, cache };

        juce::PluginDescription vst3 (const juce::String& path, const juce::String& name = "Thing", int uid = 0)
        {
            juce::PluginDescription d;
            d.pluginFormatName = "VST3";
            d.fileOrIdentifier = path;
            d.name = name;
            d.manufacturerName = "Maker";
            d.uniqueId = uid;
            // Taken from the disk at this moment, so the type counts as current until the file is
            // touched. A test that wants an outdated type overwrites this field.
            d.lastFileModTime = juce::File (path).getLastModificationTime();
            return d;
        }
    };

    // Sets a file's modification time (whole seconds are enough to move a stamp).
    void setModified (const juce::File& f, juce::int64 seconds)
    {
        // Access and modification time are both set, in whole seconds. Stamps are in milliseconds,
        // so 1000000000 here appears there as 1000000000000.
        struct utimbuf times { (time_t) seconds, (time_t) seconds };
        ::utime (f.getFullPathName().toRawUTF8(), &times);
    }
}

using ScanCache = ScannerFixture;

TEST_F (ScanCache, AnEmptyFolderLoadsEmptyAndStampsAsNoFiles)
{
    EXPECT_TRUE (cache.isDirectory()); // created by the constructor
    // A folder without any of the files is a valid, empty cache and not an error.
    EXPECT_TRUE (scanner.load());
    EXPECT_EQ (scanner.knownList().getNumTypes(), 0);
    EXPECT_TRUE (scanner.blacklist().isEmpty());
    EXPECT_TRUE (scanner.quarantine().isEmpty());
    EXPECT_TRUE (scanner.timeouts().isEmpty());
    EXPECT_TRUE (scanner.missing().isEmpty());
    EXPECT_TRUE (scanner.stamps().empty());
    // With no files the result is a fixed number, so a change in how the stamp is computed shows
    // up here.
    EXPECT_EQ ((juce::uint64) scanner.cacheStamp(), 0x6a7303eade0f0401ull);
    // Loading has already taken note of the folder's state, so there is nothing new to read.
    EXPECT_FALSE (scanner.reloadIfChanged());
}

TEST_F (ScanCache, ListFilesDropBlankLinesAndKeepLeadingBlanks)
{
    // Mixes CR LF with bare LF and ends without a line break. Lines of blanks or tabs alone are
    // dropped, but blanks before a path belong to the entry, and the last line counts although
    // nothing ends it.
    writeBytes (cache / "blacklist.txt", "/a.vst3\r\n\r\n   \r\n  /lead.vst3\n\t\n/b.vst3");
    writeBytes (cache / "timed_out.txt", "AudioUnit:x/aufx,Abcd,Efgh\r\n");
    ASSERT_TRUE (scanner.load());

    EXPECT_EQ (scanner.blacklist(), (juce::StringArray { "/a.vst3", "  /lead.vst3", "/b.vst3" }));
    EXPECT_EQ (scanner.timeouts(), (juce::StringArray { "AudioUnit:x/aufx,Abcd,Efgh" }));
    // The known list's own blacklist follows the scanner's.
    EXPECT_TRUE (scanner.knownList().getBlacklistedFiles().contains ("  /lead.vst3"));

    // A list whose file is absent keeps what it had; an absent stamps file empties the stamps.
    writeBytes (cache / "scan_stamps.txt", "/x\t1:2");
    ASSERT_TRUE (scanner.load());
    // Makes sure there is a stamp to lose before the file is deleted.
    ASSERT_EQ (scanner.stamps().size(), 1u);
    (cache / "blacklist.txt").deleteFile();
    (cache / "scan_stamps.txt").deleteFile();
    ASSERT_TRUE (scanner.load());
    // The three entries read earlier are still in memory.
    EXPECT_EQ (scanner.blacklist().size(), 3);
    EXPECT_TRUE (scanner.stamps().empty());
}

TEST_F (ScanCache, StampLinesSplitAtTheFirstTab)
{
    writeBytes (cache / "scan_stamps.txt",
                "/one\tstamp a\tsecond part\r\nno tab here\r\n/two\t1:1\r\n/two\t2:2\r\n/empty\t\r\n");
    ASSERT_TRUE (scanner.load());
    const auto stamps = scanner.stamps();
    // Five lines leave two entries: the line without a tab and the one with nothing after its tab
    // are dropped, and "/two" occurs twice.
    EXPECT_EQ (stamps.size(), 2u);
    // Only the first tab separates path and stamp; the second one is part of the stamp.
    EXPECT_EQ (stamps.at ("/one"), "stamp a\tsecond part");
    // For a repeated path the later line wins.
    EXPECT_EQ (stamps.at ("/two"), "2:2");
}

TEST_F (ScanCache, SaveWritesEveryFileWholeWithCrLfBetweenEntries)
{
    // The input has bare LF and a final line break. The output below has CR LF between entries and
    // nothing after the last, so the files are written anew from the lists and not copied.
    writeBytes (cache / "blacklist.txt", "/b1\n/b2\n");
    writeBytes (cache / "missing.txt", "/m1");
    writeBytes (cache / "scan_stamps.txt", "/z\t9:9\n/a\t1:1\n/M\t5:5\n");
    ASSERT_TRUE (scanner.load());
    scanner.knownList().addType (vst3 ("/some/Thing.vst3", "Thing", 42));

    ASSERT_TRUE (scanner.save());
    EXPECT_EQ (textOf (cache / "blacklist.txt"), "/b1\r\n/b2");
    EXPECT_EQ (textOf (cache / "quarantined.txt"), "");
    // An empty list still gets its file. Were it absent, another scanner's load() would keep
    // whatever entries it had.
    EXPECT_TRUE ((cache / "quarantined.txt").existsAsFile());
    EXPECT_EQ (textOf (cache / "timed_out.txt"), "");
    EXPECT_EQ (textOf (cache / "missing.txt"), "/m1");
    // Ascending by character code: upper case before lower case.
    EXPECT_EQ (textOf (cache / "scan_stamps.txt"), "/M\t5:5\r\n/a\t1:1\r\n/z\t9:9");

    // The rack's own save is not a foreign change; another process's write is.
    EXPECT_FALSE (scanner.reloadIfChanged());

    // What was written reads back in a fresh scanner (another rack).
    PluginScanner other (formats, cache);
    ASSERT_TRUE (other.load());
    ASSERT_EQ (other.knownList().getNumTypes(), 1);
    // The id shows that the type itself went through the file, not just its path.
    EXPECT_EQ (other.knownList().getTypes()[0].uniqueId, 42);
    EXPECT_EQ (other.blacklist(), scanner.blacklist());
    EXPECT_EQ (other.stamps(), scanner.stamps());

    // Written past the scanner, as another process would do it.
    writeBytes (cache / "blacklist.txt", "/other\r\n/process");
    EXPECT_TRUE (scanner.reloadIfChanged());
    EXPECT_EQ (scanner.blacklist(), (juce::StringArray { "/other", "/process" }));
    // Reloading also takes note of the new state, so the same change is reported once.
    EXPECT_FALSE (scanner.reloadIfChanged());
}

TEST_F (ScanCache, AChangeOfTheSameLengthWithinASecondIsSeen)
{
    ASSERT_TRUE (scanner.save());
    // Long enough for a different modification time in milliseconds, yet usually within the same
    // second.
    juce::Thread::sleep (20);
    writeBytes (cache / "missing.txt", "/x");
    ASSERT_TRUE (scanner.reloadIfChanged());
    juce::Thread::sleep (20);
    // "/x" and "/y" are both two bytes long. A check of size and whole seconds would miss this
    // change.
    writeBytes (cache / "missing.txt", "/y");
    EXPECT_TRUE (scanner.reloadIfChanged());
    EXPECT_EQ (scanner.missing(), (juce::StringArray { "/y" }));
}

TEST_F (ScanCache, AFailedWriteStopsTheSaveAndLeavesLaterFiles)
{
    // These files are written without a load(), so the scanner has no knowledge of their contents
    // when it saves.
    writeBytes (cache / "timed_out.txt", "old timed out");
    writeBytes (cache / "scan_stamps.txt", "old stamps");
    writeBytes (cache / "missing.txt", "old missing");
    writeBytes (cache / "blacklist.txt", "old blacklist");
    writeBytes (cache / "quarantined.txt" / "blocker", "x"); // a folder cannot be replaced by a file

    // The in-memory lists differ from every file, so any file written would show.
    scanner.addToBlacklist ("/new");

    // The blacklist is written before quarantined.txt and the other files after it. The failure in
    // between therefore leaves one new file and the rest untouched.
    EXPECT_FALSE (scanner.save());
    // The file's entry, from a writer this scanner never read, stays beside its own.
    EXPECT_EQ (textOf (cache / "blacklist.txt"), "old blacklist\r\n/new");
    // From here on the old text must be intact, byte for byte.
    EXPECT_EQ (textOf (cache / "timed_out.txt"), "old timed out");
    EXPECT_EQ (textOf (cache / "scan_stamps.txt"), "old stamps");
    EXPECT_EQ (textOf (cache / "missing.txt"), "old missing");
    // The files as they are now count as seen.
    EXPECT_FALSE (scanner.reloadIfChanged());
}

TEST_F (ScanCache, AnUnreadableKnownListLeavesTheListAsItWas)
{
    scanner.knownList().addType (vst3 ("/p/A.vst3", "A", 1));
    writeBytes (cache / "known_plugins.xml", "<KNOWNPLUGINS><unterminated");
    // A damaged list is not a failed load: the result is true, and the type added above stays.
    ASSERT_TRUE (scanner.load());
    EXPECT_EQ (scanner.knownList().getNumTypes(), 1);
}

TEST (ScanCacheOwnPlugin, IsRecognisedExactlyWithCase)
{
    // A component identifier counts as the product's by its codes, a bundle by its name without
    // folder and extension. Both are compared with case and in full, so one more character at the
    // end makes it a different plug-in.
    const std::pair<const char*, bool> cases[] = {
        { "AudioUnit:Effects/aufx,Snvn,Vqtr", true },
        { "AudioUnit:Effects/aufx,Drvl,Vqtr", true },
        { "AudioUnit:Effects/aufx,snvn,vqtr", false },
        { "/Library/Audio/Plug-Ins/VST3/Sonivane.vst3", true },
        { "/Library/Audio/Plug-Ins/Components/Sonivane.component", true },
        { "/Library/Audio/Plug-Ins/VST3/sonivane.vst3", false },
        { "Sonivane", true },
        { "Sonivane2", false },
        { "", false },
    };
    for (auto& [text, own] : cases)
        EXPECT_EQ (PluginScanner::isOwnPlugin (text), own) << text;
}

TEST_F (ScanCache, DiskStampsOfBundlesFilesAndMissingPaths)
{
    const auto bundle = testing::makeFakeBundle (scratch.file(), "Thing.vst3");
    writeBytes (bundle / "Contents/Info.plist", "plist");
    writeBytes (bundle / "Contents/Resources/ignored.txt", "ignored");
    const auto so = bundle / "Contents/x86_64-linux/Thing.so";

    const auto stamp = PluginScanner::diskStamp ("VST3", bundle.getFullPathName());
    const auto tokens = juce::StringArray::fromTokens (stamp, " ", "");
    // One part for the bundle, one for Info.plist and one for the code file. The file under
    // Resources adds none.
    ASSERT_EQ (tokens.size(), 3) << stamp;
    EXPECT_TRUE (tokens[0].matchesWildcard ("*:*", false) && tokens[0].upToFirstOccurrenceOf (":", false, false).containsOnly ("0123456789"));
    EXPECT_TRUE (tokens[1].endsWith (":5")); // Info.plist holds five bytes
    // The code file is listed by name, so replacing it with one of another name changes the stamp
    // even if time and size agree.
    EXPECT_TRUE (tokens[2].startsWith ("Thing.so=")) << stamp;
    EXPECT_TRUE (tokens[2].endsWith (":8"));
    EXPECT_FALSE (stamp.contains ("ignored"));

    // Touching the code changes the stamp; touching other resources does not.
    setModified (bundle / "Contents/Resources/ignored.txt", 1000000000);
    EXPECT_EQ (PluginScanner::diskStamp ("VST3", bundle.getFullPathName()), stamp);
    // The size stays at eight bytes; the modification time alone must be enough to change the
    // stamp.
    setModified (so, 1000000000);
    EXPECT_NE (PluginScanner::diskStamp ("VST3", bundle.getFullPathName()), stamp);

    // A plain file: modification time in milliseconds, ":" and size.
    setModified (so, 1600000000);
    // 1600000000 seconds are 1600000000000 milliseconds, and the file holds eight bytes.
    EXPECT_EQ (PluginScanner::diskStamp ("VST3", so.getFullPathName()), "1600000000000:8");

    // A path that is relative or absent has no stamp. An empty result therefore means "cannot
    // tell" and must not be taken for "unchanged".
    EXPECT_EQ (PluginScanner::diskStamp ("VST3", "relative/Thing.vst3"), "");
    EXPECT_EQ (PluginScanner::diskStamp ("VST3", (scratch / "absent.vst3").getFullPathName()), "");
}

TEST (ScanCacheAudioUnits, StampsComeFromTheComponentRegistry)
{
    ListedAudioComponents registry;
    ListedAudioComponents::Component c;
    c.description = { AudioComponentStandIn::fourCharCode ("aufx"), AudioComponentStandIn::fourCharCode ("Dlay"),
                      AudioComponentStandIn::fourCharCode ("Acme") };
    c.version = 0x10204;
    c.name = "Acme: Delay";
    // The list takes a copy, so the same variable can be altered for the next component.
    registry.components.push_back (c);
    c.description.subtype = AudioComponentStandIn::fourCharCode ("NoVr");
    // The name can still be read here, but without a version there is no stamp at all.
    c.versionReadable = false;
    registry.components.push_back (c);
    c.description.subtype = AudioComponentStandIn::fourCharCode ("NoNm");
    c.versionReadable = true;
    // The opposite case: the version is known and the name is not, which still gives a stamp.
    c.nameReadable = false;
    c.version = 0xabc;
    registry.components.push_back (c);
    AudioComponentStandIn::ScopedOverride use (registry);

    // The version is written in hexadecimal without leading zeros, so 0x10204 becomes "v10204".
    // With no readable name the blank after the version remains, as in "vabc ". An identifier must
    // have exactly three codes of four bytes each, or it is not looked up.
    const std::pair<const char*, const char*> cases[] = {
        { "AudioUnit:Effects/aufx,Dlay,Acme", "v10204 Acme: Delay" },
        { "AudioUnit:Effects/aufx,NoNm,Acme", "vabc " },
        { "AudioUnit:Effects/aufx,NoVr,Acme", "" },   // version unreadable
        { "AudioUnit:Effects/aufx,Gone,Acme", "" },   // no such component
        { "AudioUnit:Effects/aufx,Dlay", "" },        // two codes
        { "AudioUnit:Effects/aufx,Dla,Acme", "" },    // a code of three bytes
        { "AudioUnit:Effects/aufx,Dlay,Acme,x", "" }, // four codes
        { "Effects/aufx,Dlay,Acme", "" },             // not an Audio Unit identifier
    };
    for (auto& [id, stamp] : cases)
        EXPECT_EQ (PluginScanner::diskStamp ("AudioUnit", id), stamp) << id;

    // Without the stand-in's components (this machine), nothing can be stamped.
    AudioComponentStandIn::ScopedOverride none (ListedAudioComponents {});
}

TEST_F (ScanCache, ChoosesNewChangedRetriedAndUnstampedIdentifiers)
{
    const auto make = [&] (const char* name) { return testing::makeFakeBundle (scratch.file(), name).getFullPathName(); };
    const auto unchanged = make ("Unchanged.vst3"), changed = make ("Changed.vst3"), fresh = make ("Fresh.vst3"),
               black = make ("Black.vst3"), timedOut = make ("Slow.vst3"), quarantined = make ("Quar.vst3"),
               adopted = make ("Adopted.vst3"), stale = make ("Stale.vst3"), own = make ("Sonivane.vst3");
    // Never created, so it cannot be stamped.
    const auto gone = (scratch / "Gone.vst3").getFullPathName();

    writeBytes (cache / "blacklist.txt", black.toStdString());
    writeBytes (cache / "timed_out.txt", timedOut.toStdString());
    writeBytes (cache / "quarantined.txt", quarantined.toStdString());
    juce::String stamps;
    // Stamps are taken while the bundles are still untouched. Those changed further down then
    // differ from what was recorded, and the others match.
    for (auto& id : { unchanged, changed, black, timedOut, quarantined })
        stamps << id << "\t" << PluginScanner::diskStamp ("VST3", id) << "\n";
    writeBytes (cache / "scan_stamps.txt", stamps.toStdString());
    ASSERT_TRUE (scanner.load());

    // Known types without a recorded stamp: one current (adopted), one whose file changed since.
    scanner.knownList().addType (vst3 (adopted, "Adopted", 1));
    auto staleType = vst3 (stale, "Stale", 2);
    // One second after the epoch, which cannot match the bundle just made.
    staleType.lastFileModTime = juce::Time (1000);
    scanner.knownList().addType (staleType);

    // The code file inside is touched, not the bundle folder, because the stamp covers that file
    // as well.
    setModified (juce::File (changed).getChildFile ("Contents/x86_64-linux/Changed.so"), 1000000000);
    // The blacklisted bundle changes too, to show that even a new stamp does not bring it back.
    setModified (juce::File (black).getChildFile ("Contents/x86_64-linux/Black.so"), 1000000000);

    const auto probe = scanner.idsToProbe ("VST3", { unchanged, changed, fresh, black, timedOut, quarantined, adopted,
                                                     stale, own, gone });
    // The answer keeps the order of the question. "changed" and "stale" differ from the record,
    // "fresh" has none, and "gone" has no stamp. "timedOut" and "quarantined" are tried again
    // although their stamps match. The product's own bundle is left out although it is new.
    EXPECT_EQ (probe, (juce::StringArray { changed, fresh, timedOut, quarantined, stale, gone }));
    // Choosing has a side effect: a known type that is still current gets its stamp recorded, and
    // the next call can compare that.
    EXPECT_EQ (scanner.stamps().at (adopted), PluginScanner::diskStamp ("VST3", adopted));
    // The outdated type gets no stamp yet; recording one now would make it look examined.
    EXPECT_EQ (scanner.stamps().count (stale), 0u);

    EXPECT_TRUE (scanner.idsToProbe ("LV2", { fresh }).isEmpty());
}

TEST_F (ScanCache, PruningKeepsBundleMembersAndTheProductAndOtherFormatsStamps)
{
    // Not created on disk: pruning goes by the list it is given, not by what exists.
    const auto kept = (scratch / "Kept.vst3").getFullPathName();
    // A type whose file lies inside a listed bundle must survive along with the bundle.
    const auto inside = kept + "/Contents/x86_64-linux/Kept.so";
    auto au = vst3 ("AudioUnit:Effects/aufx,Dlay,Acme", "Delay", 5);
    au.pluginFormatName = "AudioUnit";

    // One stamp that is listed, one that is not, and one of another format.
    writeBytes (cache / "scan_stamps.txt", (kept + "\t1:1\n/gone/Gone.vst3\t2:2\nAudioUnit:Effects/aufx,X,Y\t3\n").toStdString());
    ASSERT_TRUE (scanner.load());
    scanner.knownList().addType (vst3 (inside, "Inside", 1));
    scanner.knownList().addType (vst3 (kept, "Kept", 2));
    scanner.knownList().addType (vst3 ("/gone/Gone.vst3", "Gone", 3));
    scanner.knownList().addType (vst3 ("/somewhere/Sonivane.vst3", "Sonivane", 4));
    scanner.knownList().addType (au);

    // Five types, one removed. The member of the kept bundle, the product itself and the Audio
    // Unit all stay, although none of them is in the list passed in.
    EXPECT_EQ (scanner.pruneTypesNotIn ("VST3", { kept }), 1);
    juce::StringArray left;
    for (auto& t : scanner.knownList().getTypes())
        left.add (t.name);
    left.sort (false);
    EXPECT_EQ (left, (juce::StringArray { "Delay", "Inside", "Kept", "Sonivane" }));

    const auto stamps = scanner.stamps();
    EXPECT_EQ (stamps.count (kept), 1u);
    // The stamp goes with its type. Left behind, it would make the plug-in look examined if it
    // came back.
    EXPECT_EQ (stamps.count ("/gone/Gone.vst3"), 0u);
    // A call for one format must not touch the records of another.
    EXPECT_EQ (stamps.count ("AudioUnit:Effects/aufx,X,Y"), 1u);
}

TEST_F (ScanCache, ScanLogLinesAndTrimming)
{
    // The detail text has line breaks and a tab, which would otherwise break the log's rule of one
    // entry per line with fields between tabs.
    scanner.appendScanLog ("/p/A.vst3", "ok", 0, 12, "  first\r\nsecond\tthird  ");
    scanner.appendScanLog ("/p/B.vst3", "crashed", -1, 7, juce::String::repeatedString ("x", 300));
    const auto bytes = textOf (cache / "scan_log.txt");
    // Splitting at LF gives one more piece than there are lines, because the text ends with a line
    // break.
    ASSERT_EQ (juce::StringArray::fromTokens (juce::String (bytes), "\n", "").size(), 3); // two lines, CR LF each
    EXPECT_TRUE (juce::String (bytes).endsWith ("\r\n"));

    const auto lines = testing::linesOf (cache / "scan_log.txt");
    ASSERT_EQ (lines.size(), 2);
    const auto first = juce::StringArray::fromTokens (lines[0], "\t", "");
    ASSERT_EQ (first.size(), 6);
    // Date, "T" and time down to milliseconds take 10 + 1 + 12 = 23 characters; a time zone may
    // follow.
    EXPECT_TRUE (first[0].containsChar ('T') && first[0].length() >= 23) << first[0];
    EXPECT_EQ (first[1], "/p/A.vst3");
    EXPECT_EQ (first[2], "ok");
    EXPECT_EQ (first[3], "exit=0");
    EXPECT_EQ (first[4], "12ms");
    EXPECT_EQ (first[5], "first  second third");
    // Blanks at both ends are gone, and CR, LF and tab have each become one blank, hence two
    // between "first" and "second".
    const auto second = juce::StringArray::fromTokens (lines[1], "\t", "");
    EXPECT_EQ (second[3], "exit=-1");
    // 300 characters went in; the detail is cut at 200.
    EXPECT_EQ (second[5].length(), 200);

    // Trimming keeps the last 2000 lines; with 2000 or fewer the file is not touched.
    std::string many;
    for (int i = 1; i <= 2005; ++i)
        many += "line " + std::to_string (i) + "\r\n";
    writeBytes (cache / "scan_log.txt", many + "\r\n\r\n");
    scanner.trimScanLog();
    const auto trimmed = textOf (cache / "scan_log.txt");
    EXPECT_EQ (trimmed.substr (0, 8), "line 6\r\n");
    EXPECT_EQ (testing::linesOf (cache / "scan_log.txt").size(), 2000);
    EXPECT_TRUE (juce::String (trimmed).endsWith ("line 2005\r\n"));

    std::string exactly;
    for (int i = 1; i <= 2000; ++i)
        exactly += "entry " + std::to_string (i) + "\n";
    // Exactly at the limit, and with bare LF endings, so that a rewrite with CR LF would show in
    // the comparison of bytes.
    writeBytes (cache / "scan_log.txt", exactly);
    scanner.trimScanLog();
    EXPECT_EQ (textOf (cache / "scan_log.txt"), exactly);
}

TEST_F (ScanCache, ClaimsAreProcessWideAndReleasedOnce)
{
    // A second scanner on the same folder. The claim belongs to the folder, not to the scanner
    // object, so the two compete for it.
    PluginScanner sameFolder (formats, cache);
    ScratchFolder elsewhere;
    PluginScanner otherFolder (formats, elsewhere.file());

    EXPECT_FALSE (scanner.scanClaimed());
    // Held by pointer, so that it can be destroyed before the end of the test.
    auto first = std::make_unique<PluginScanner::ScanClaim> (scanner);
    PluginScanner::ScanClaim second (sameFolder);
    PluginScanner::ScanClaim third (otherFolder);
    EXPECT_TRUE (first->held());
    // A refused claim does not wait and does not fail loudly: the caller has to ask held().
    EXPECT_FALSE (second.held());
    EXPECT_TRUE (third.held());
    EXPECT_TRUE (sameFolder.scanClaimed());

    first->release();
    // A second release must do nothing; by then the folder could already be claimed by someone
    // else.
    first->release();
    EXPECT_FALSE (scanner.scanClaimed()); // although the second claim object still exists
    EXPECT_TRUE (otherFolder.scanClaimed());
    second.release(); // not held: does nothing
    EXPECT_FALSE (scanner.scanClaimed());

    // The folder is free again, although the refused claim object is still alive.
    PluginScanner::ScanClaim again (scanner);
    EXPECT_TRUE (again.held());
    // The destructor of a claim already released must not take the folder away from its new
    // holder, which the next line checks.
    first.reset();
    EXPECT_TRUE (scanner.scanClaimed());
}

TEST (ScanCacheMovedPlugins, SavedPathMissing)
{
    ScratchFolder scratch;
    const auto present = testing::makeFakeBundle (scratch.file(), "Here.vst3");
    const auto desc = [] (const juce::String& format, const juce::String& path) {
        juce::PluginDescription d;
        d.pluginFormatName = format;
        d.fileOrIdentifier = path;
        return d;
    };
    // A relative path cannot be resolved reliably, so it counts as missing even though a bundle of
    // that name exists in the scratch folder.
    EXPECT_TRUE (PluginScanner::savedPathMissing (desc ("VST3", "relative/Here.vst3")));
    EXPECT_TRUE (PluginScanner::savedPathMissing (desc ("VST3", (scratch / "Gone.vst3").getFullPathName())));
    EXPECT_FALSE (PluginScanner::savedPathMissing (desc ("VST3", present.getFullPathName())));
    EXPECT_FALSE (PluginScanner::savedPathMissing (desc ("VST3", "")));
    // An Audio Unit identifier is not a path, so looking for it on disk would tell nothing.
    EXPECT_FALSE (PluginScanner::savedPathMissing (desc ("AudioUnit", "AudioUnit:Effects/aufx,Gone,Acme")));
}

TEST (ScanCacheMovedPlugins, FoundByIdThenNameThenBundleFileName)
{
    ScratchFolder scratch;
    const auto installed = testing::makeFakeBundle (scratch / "installed", "Moved.vst3");
    const auto other = testing::makeFakeBundle (scratch / "installed", "Other.vst3");

    juce::PluginDescription known;
    known.pluginFormatName = "VST3";
    known.fileOrIdentifier = installed.getFullPathName();
    known.name = "Moved Thing";
    known.manufacturerName = "Maker";
    known.uniqueId = 77;
    auto knownOther = known;
    knownOther.fileOrIdentifier = other.getFullPathName();
    knownOther.name = "Other";
    knownOther.uniqueId = 78;
    auto knownMissing = known;
    knownMissing.fileOrIdentifier = "/nowhere/Moved.vst3"; // same id, but not on disk
    // The entry whose file is gone comes first. A search that took the first matching id would
    // return it.
    const juce::Array<juce::PluginDescription> types { knownMissing, knownOther, known };

    juce::PluginDescription saved;
    saved.pluginFormatName = "VST3";
    saved.fileOrIdentifier = "/old/place/Moved.vst3";
    saved.uniqueId = 77;
    // Id 77 matches two entries. The first is passed over because its file is not there, and the
    // installed bundle is returned.
    auto found = PluginScanner::findMovedPlugin (saved, types, {});
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->fileOrIdentifier, installed.getFullPathName());

    // No ids: name and maker, ignoring case.
    saved.uniqueId = 0;
    saved.name = "moved THING";
    saved.manufacturerName = "maker";
    found = PluginScanner::findMovedPlugin (saved, types, {});
    ASSERT_TRUE (found.has_value());
    // The two entries of that name differ only in path; the id plays no part here because the
    // saved one is 0.
    EXPECT_EQ (found->name, "Moved Thing");

    // No ids and no name: the bundle's file name in the search path, one folder deep
    // at most, never inside another bundle.
    saved.name = {};
    const auto root = scratch / "search";
    testing::makeFakeBundle (root / "Vendor", "Moved.vst3");
    // Two folders down, which is deeper than the search goes.
    testing::makeFakeBundle (root / "Deep" / "Deeper", "Moved.vst3");
    // Has the right file name too, but lies inside another bundle.
    testing::makeFakeBundle (root / "Wrapper.vst3", "Moved.vst3");

    // The list of known types is empty, so the search path alone can supply the answer.
    found = PluginScanner::findMovedPlugin (saved, {}, juce::FileSearchPath (root.getFullPathName()));
    ASSERT_TRUE (found.has_value());
    EXPECT_EQ (found->fileOrIdentifier, (root / "Vendor" / "Moved.vst3").getFullPathName());
    // Found by file name alone: the new path is filled in, and the id stays as it was saved.
    EXPECT_EQ (found->uniqueId, 0);

    (root / "Vendor").deleteRecursively();
    // The copies in Deep/Deeper and in Wrapper.vst3 are still there, so this shows that both
    // places are really left out.
    EXPECT_FALSE (PluginScanner::findMovedPlugin (saved, {}, juce::FileSearchPath (root.getFullPathName())).has_value());

    auto notABundle = saved;
    notABundle.fileOrIdentifier = "/old/place/Moved.dll";
    EXPECT_FALSE (PluginScanner::findMovedPlugin (notABundle, {}, juce::FileSearchPath (root.getFullPathName())).has_value());
}

TEST (ScanCacheScannerExecutable, ComesFromTheEnvironmentOrBesideThePlugin)
{
    {
        // The variable is set for this block alone, so that the cases do not affect one another.
        // An absolute path is taken as it stands.
        testing::ScopedEnv env ("DORVEL_SCANNER_PATH", "/opt/tools/dorvel_scanner");
        EXPECT_EQ (PluginScanner::findScannerExecutable().getFullPathName(), "/opt/tools/dorvel_scanner");
    }
    {
        // A relative path is resolved against the current working directory, not against the
        // folder of the executable.
        testing::ScopedEnv env ("DORVEL_SCANNER_PATH", "bin/dorvel_scanner");
        EXPECT_EQ (PluginScanner::findScannerExecutable(),
                   juce::File::getCurrentWorkingDirectory().getChildFile ("bin/dorvel_scanner"));
    }
    // Without a usable value the scanner is expected beside the running executable, under its
    // fixed name.
    for (auto value : { std::optional<std::string> (""), std::optional<std::string>() })
    {
        testing::ScopedEnv env ("DORVEL_SCANNER_PATH", value);
        EXPECT_EQ (PluginScanner::findScannerExecutable(),
                   juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("dorvel_scanner"));
    }
}
}
