/*
 * Checks which folder holds the program's data and how data from the earlier folder is carried
 * into it. Most tests call migrateLegacyDataDirectory directly on scratch folders and compare
 * names, contents, permission bits and log messages. One test forks a second process to hold the
 * migration lock. The death tests go through sonivaneDataDirectory, which migrates at most once
 * per process, and so need a fresh child process.
 */
#include "rack/DataDirectory.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dorvel
{
using testing::CapturingLogger;
using testing::permissionsOf;
using testing::ScopedEnv;
using testing::ScratchFolder;
using testing::setPermissions;
using testing::textOf;

namespace
{
    // The mode is set last, once the file exists. A failed assertion leaves only this helper, so
    // the calling test would run on.
    void writeFile (const juce::File& file, const juce::String& text, int mode = 0644)
    {
        ASSERT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (file.replaceWithText (text));
        setPermissions (file, mode);
    }

    // Lists one level only and sorts without regard to case, since the order of a folder scan is
    // not fixed; that is why RackPresets comes after chat.json in the expected lists. Leftover
    // temporary entries would show up here too.
    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;
        for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false))
            names.add (f.getFileName());
        names.sort (true);
        return names;
    }

    // The path of the earlier folder is appended to this text when the message is compared.
    const juce::String carriedMessage ("[DataDirectory] carried rack presets, plugin cards or the chat configuration over from ");
}

TEST (DataDirectory, AbsoluteVariableChoosesDataAndLogs)
{
    ScratchFolder home;
    // HOME must point into the scratch folder before any directory function runs, or the user's
    // real folders would be used.
    const ScopedEnv homeVar ("HOME", home.file().getFullPathName().toStdString());
    const auto defaultData = home / ".config/Sonivane";

    struct Case
    {
        // nullopt leaves the variable unset, which is a different case from setting it to an empty
        // string.
        std::optional<std::string> value;
        bool overridden;
    };
    const auto chosen = (home / "chosen").getFullPathName().toStdString();
    // Only an absolute path counts as an override; a relative, empty or unset variable leads back
    // to the default below HOME.
    for (const auto& c : { Case { chosen, true }, Case { std::string ("relative/data"), false },
                           Case { std::string(), false }, Case { std::nullopt, false } })
    {
        const ScopedEnv dataVar ("DORVEL_DATA_DIR", c.value);
        EXPECT_EQ (dataDirectoryOverridden(), c.overridden) << c.value.value_or ("(unset)");
        const auto logs = sonivaneLogsDirectory();
        if (c.overridden)
            EXPECT_EQ (logs, juce::File (chosen).getChildFile ("Logs"));
        else
            EXPECT_EQ (logs, defaultData.getChildFile ("Logs"));
    }

    EXPECT_EQ (legacyDataDirectory(), home / ".config/Dorvel");
}

// The unit of copying is the top-level entry. RackPresets already exists in the target, so the
// whole folder is skipped and old.dorvel.json is not merged into it, while cards is missing and
// comes across with everything inside.
TEST (DataDirectory, CopiesOnlyMissingEntriesWithTheirPermissions)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel", to = scratch / "Sonivane";
    writeFile (from.getChildFile ("chat.json"), "{\"access_token\": \"secret\"}", 0600);
    writeFile (from.getChildFile ("RackPresets/old.dorvel.json"), "{}");
    writeFile (from.getChildFile ("cards/Reverb/card.json"), "card");
    writeFile (from.getChildFile ("cards/Reverb/private.json"), "mine", 0600);
    setPermissions (from.getChildFile ("cards/Reverb"), 0700);
    writeFile (from.getChildFile ("blacklist.txt"), "a\nb\n");
    writeFile (from.getChildFile ("unrelated.txt"), "not carried");
    writeFile (to.getChildFile ("RackPresets/new.dorvel.json"), "{\"newer\": true}");

    // Capturing starts after the set-up, so that only messages of the migration are counted.
    CapturingLogger log;
    ASSERT_TRUE (migrateLegacyDataDirectory (from, to, 10000));

    EXPECT_EQ (namesIn (to), juce::StringArray ({ "blacklist.txt", "cards", "chat.json", "RackPresets" }));
    EXPECT_EQ (namesIn (to.getChildFile ("RackPresets")), juce::StringArray ("new.dorvel.json"));
    EXPECT_EQ (textOf (to.getChildFile ("chat.json")), "{\"access_token\": \"secret\"}");
    EXPECT_EQ (textOf (to.getChildFile ("cards/Reverb/card.json")), "card");
    // Compared with the source file instead of the literal, because replaceWithText may write
    // other line ends than the "\n" given to it.
    EXPECT_EQ (textOf (to.getChildFile ("blacklist.txt")), textOf (from.getChildFile ("blacklist.txt")));

    // Owner-only stays owner-only, through folders too; the rest keeps its bits.
    EXPECT_EQ (permissionsOf (to.getChildFile ("chat.json")), 0600);
    EXPECT_EQ (permissionsOf (to.getChildFile ("cards/Reverb/private.json")), 0600);
    EXPECT_EQ (permissionsOf (to.getChildFile ("cards/Reverb")), 0700);
    EXPECT_EQ (permissionsOf (to.getChildFile ("cards/Reverb/card.json")), 0644);

    // The earlier folder is only read.
    EXPECT_EQ (namesIn (from), juce::StringArray ({ "blacklist.txt", "cards", "chat.json", "RackPresets", "unrelated.txt" }));
    // A successful copy logs nothing at this level; the "carried" message shows up when
    // sonivaneDataDirectory runs the migration.
    EXPECT_TRUE (log.messages().isEmpty()) << log.messages().joinIntoString ("\n");

    // A second run finds everything present and overwrites nothing.
    writeFile (to.getChildFile ("chat.json"), "changed since", 0600);
    // The result tells whether anything was copied, so a run with nothing left to do answers
    // false.
    EXPECT_FALSE (migrateLegacyDataDirectory (from, to, 10000));
    EXPECT_EQ (textOf (to.getChildFile ("chat.json")), "changed since");
}

// Links are followed and their content is written as real files and folders, so the new folder
// does not depend on the old link targets. A link that leads back to a folder already being copied
// is left out. With two such links in one folder, following them blindly would double the number
// of paths at each level.
TEST (DataDirectory, LinksAreCopiedAsWhatTheyHoldWithoutGoingRoundInCircles)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel", to = scratch / "Sonivane";
    const auto elsewhere = scratch / "synced-presets";
    writeFile (elsewhere.getChildFile ("a.dorvel.json"), "{}");
    writeFile (scratch / "shared.json", "shared");
    // No file is written into this folder here, so it has to be made by hand before the link can
    // be placed in it.
    ASSERT_TRUE (from.createDirectory().wasOk());
    // symlink takes the existing target first and the path of the new link second.
    const auto link = [] (const juce::File& target, const juce::File& at) {
        ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), at.getFullPathName().toRawUTF8()), 0);
    };
    link (elsewhere, from.getChildFile ("RackPresets"));             // the entry itself is a link to a folder
    link (elsewhere, elsewhere.getChildFile ("loop"));                // two cycles inside it
    link (elsewhere, elsewhere.getChildFile ("loop2"));
    link (scratch / "shared.json", elsewhere.getChildFile ("b.dorvel.json"));

    ASSERT_TRUE (migrateLegacyDataDirectory (from, to, 10000));
    const auto presets = to.getChildFile ("RackPresets");
    EXPECT_FALSE (presets.isSymbolicLink());
    // Neither loop nor loop2 appears, not even as an empty folder.
    EXPECT_EQ (namesIn (presets), juce::StringArray ({ "a.dorvel.json", "b.dorvel.json" }));
    EXPECT_FALSE (presets.getChildFile ("b.dorvel.json").isSymbolicLink());
    EXPECT_EQ (textOf (presets.getChildFile ("b.dorvel.json")), "shared");
}

TEST (DataDirectory, LeftoverOfAnInterruptedCopyIsReplaced)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel", to = scratch / "Sonivane";
    writeFile (from.getChildFile ("RackPresets/a.dorvel.json"), "{}");
    // Stands for a copy that stopped halfway: the folder carries the temporary suffix and holds a
    // truncated file. Since RackPresets itself does not exist, the entry still counts as missing
    // and is copied afresh; neither the suffix folder nor half.dorvel.json may remain.
    writeFile (to.getChildFile ("RackPresets.migrating/half.dorvel.json"), "{");

    ASSERT_TRUE (migrateLegacyDataDirectory (from, to, 10000));
    EXPECT_EQ (namesIn (to), juce::StringArray ("RackPresets"));
    EXPECT_EQ (namesIn (to.getChildFile ("RackPresets")), juce::StringArray ("a.dorvel.json"));
}

TEST (DataDirectory, NoEarlierFolderDoesNothing)
{
    ScratchFolder scratch;
    CapturingLogger log;
    EXPECT_FALSE (migrateLegacyDataDirectory (scratch / "missing", scratch / "Sonivane", 10000));
    // With nothing to carry over, the target folder must not be created either.
    EXPECT_FALSE ((scratch / "Sonivane").exists());

    writeFile (scratch / "a-file", "not a folder");
    // A plain file at the place of the earlier folder is treated like a missing folder, without a
    // message.
    EXPECT_FALSE (migrateLegacyDataDirectory (scratch / "a-file", scratch / "Sonivane", 10000));
    EXPECT_TRUE (log.messages().isEmpty());
}

// One bad entry does not stop the others: chat.json fails and is logged, missing.txt still comes
// across, and the result is true because something was copied. Opening a pipe for reading normally
// blocks until a writer appears, so an attempt to read it could hang the test.
TEST (DataDirectory, AnEntryThatCannotBeCopiedIsLoggedAndLeavesNothing)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel", to = scratch / "Sonivane";
    ASSERT_TRUE (from.createDirectory().wasOk());
    // A pipe in place of the configuration file: there is nothing to copy.
    ASSERT_EQ (::mkfifo (from.getChildFile ("chat.json").getFullPathName().toRawUTF8(), 0600), 0);
    writeFile (from.getChildFile ("missing.txt"), "x");

    CapturingLogger log;
    EXPECT_TRUE (migrateLegacyDataDirectory (from, to, 10000));
    // The list also shows that no temporary remainder of chat.json stayed behind.
    EXPECT_EQ (namesIn (to), juce::StringArray ("missing.txt"));
    EXPECT_EQ (log.messages(), juce::StringArray ("[DataDirectory] could not copy " + from.getChildFile ("chat.json").getFullPathName()
                                                  + " across; the next launch tries again"));
}

TEST (DataDirectory, TargetThatCannotBeCreatedStopsTheCopy)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel";
    writeFile (from.getChildFile ("chat.json"), "{}");
    writeFile (from.getChildFile ("missing.txt"), "x");
    writeFile (scratch / "blocker", "a file where a folder should go");
    // The parent of this path is a plain file, so creating the folder must fail.
    const auto to = scratch / "blocker/Sonivane";

    CapturingLogger log;
    EXPECT_FALSE (migrateLegacyDataDirectory (from, to, 10000));
    // Two entries were waiting, yet there is one message: the run ends at the target folder and
    // does not try each entry.
    EXPECT_EQ (log.messages(), juce::StringArray ("[DataDirectory] could not create " + to.getFullPathName()));
}

// A real second process holds the lock, as the lock works between processes. Two pipes fix the
// order: the child reports on ready once it has the lock, then keeps it until the parent writes to
// release.
TEST (DataDirectory, AnotherProcessHoldingTheLockMakesThisOneGoOn)
{
    ScratchFolder scratch;
    const auto from = scratch / "Dorvel", to = scratch / "Sonivane";
    writeFile (from.getChildFile ("chat.json"), "{}");

    // Both pipes must exist before the fork so that parent and child share them.
    int ready[2], release[2];
    ASSERT_EQ (::pipe (ready), 0);
    ASSERT_EQ (::pipe (release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE (holder, 0);
    if (holder == 0)
    {
        // The child leaves through _exit, which skips exit handlers and keeps it from running on
        // into the rest of the test program. Code 2 means that it did not get the lock.
        juce::InterProcessLock lock (migrationLockName());
        if (! lock.enter (30000))
            ::_exit (2);
        (void) ::write (ready[1], "r", 1);
        char c;
        (void) ::read (release[0], &c, 1);
        ::_exit (0);
    }
    ::close (ready[1]);
    ::close (release[0]);
    char c = 0;
    // If the child gave up, its end of the pipe closes on exit, and as the parent has closed its
    // own write end, read returns 0 instead of waiting forever.
    ASSERT_EQ (::read (ready[0], &c, 1), 1) << "the other process did not get the lock";

    {
        CapturingLogger log;
        // The third argument limits the wait for the lock; 200 ms is enough here because the
        // holder will not let go before it is told to.
        EXPECT_FALSE (migrateLegacyDataDirectory (from, to, 200));
        EXPECT_FALSE (to.getChildFile ("chat.json").exists());
        EXPECT_EQ (log.messages(),
                   juce::StringArray ("[DataDirectory] another process is copying the old data across; the next launch checks again"));
    }

    (void) ::write (release[1], "g", 1);
    int status = 0;
    // The lock is free for certain only after the child has ended, so this wait must come before
    // the second attempt.
    ASSERT_EQ (::waitpid (holder, &status, 0), holder);
    ::close (ready[0]);
    ::close (release[1]);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    EXPECT_TRUE (migrateLegacyDataDirectory (from, to, 10000)); // the next try gets through
    EXPECT_TRUE (to.getChildFile ("chat.json").existsAsFile());
}

// The once-per-process migration must meet a fresh process, so these run in a child
// process of their own; the user's home is a scratch folder there.
TEST (DataDirectoryDeathTest, DefaultFoldersCarryTheEarlierDataAcrossOncePerProcess)
{
    // In this style the child starts the test program anew and runs this test from its beginning
    // up to EXPECT_EXIT. The set-up therefore runs in both processes, and both must arrive at the
    // same scratch folder for the checks after the exit to see what the child did.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchFolder home ("migration-default");
    const auto earlier = home / ".config/Dorvel", current = home / ".config/Sonivane";
    writeFile (earlier.getChildFile ("chat.json"), "{\"access_token\": \"secret\"}", 0600);
    writeFile (earlier.getChildFile ("RackPresets/old.dorvel.json"), "{}");
    writeFile (current.getChildFile ("RackPresets/new.dorvel.json"), "{}");

    EXPECT_EXIT (
        {
            const ScopedEnv homeVar ("HOME", home.file().getFullPathName().toStdString());
            const ScopedEnv dataVar ("DORVEL_DATA_DIR", std::string ("relative/data")); // ignored
            CapturingLogger log;

            DORVEL_CHILD_CHECK (sonivaneDataDirectory() == current);
            DORVEL_CHILD_CHECK (legacyDataDirectory() == earlier);
            DORVEL_CHILD_CHECK (log.messages() == juce::StringArray (carriedMessage + earlier.getFullPathName()));

            // Later calls neither copy nor log again.
            earlier.getChildFile ("missing.txt").replaceWithText ("late");
            DORVEL_CHILD_CHECK (sonivaneDataDirectory() == current);
            DORVEL_CHILD_CHECK (log.messages().size() == 1);
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");

    EXPECT_EQ (textOf (current.getChildFile ("chat.json")), "{\"access_token\": \"secret\"}");
    EXPECT_EQ (permissionsOf (current.getChildFile ("chat.json")), 0600);
    // missing.txt is a name that the migration would carry, but it was added after the first call;
    // its absence shows that the second call did not copy again.
    EXPECT_EQ (namesIn (current), juce::StringArray ({ "chat.json", "RackPresets" }));
    EXPECT_EQ (namesIn (current.getChildFile ("RackPresets")), juce::StringArray ("new.dorvel.json"));
}

TEST (DataDirectoryDeathTest, AbsoluteVariableNeverMigrates)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    ScratchFolder home ("migration-overridden");
    const auto earlier = home / ".config/Dorvel", chosen = home / "chosen";
    writeFile (earlier.getChildFile ("chat.json"), "{}");

    EXPECT_EXIT (
        {
            const ScopedEnv homeVar ("HOME", home.file().getFullPathName().toStdString());
            const ScopedEnv dataVar ("DORVEL_DATA_DIR", chosen.getFullPathName().toStdString());
            CapturingLogger log;
            DORVEL_CHILD_CHECK (sonivaneDataDirectory() == chosen);
            DORVEL_CHILD_CHECK (sonivaneLogsDirectory() == chosen.getChildFile ("Logs"));
            DORVEL_CHILD_CHECK (log.messages().isEmpty());
            DORVEL_CHILD_DONE();
        },
        ::testing::ExitedWithCode (0), "");

    // Asking for the data and logs paths only computes them: neither the chosen folder nor the
    // default one comes into being.
    EXPECT_FALSE (chosen.exists());
    EXPECT_FALSE ((home / ".config/Sonivane").exists());
}
}
