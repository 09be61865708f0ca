/*
 * Runs the platform functions against the real system: child processes, files in scratch folders,
 * threads and loopback sockets. The file tests make their calls in a scratch folder and then read
 * back contents, permission bits or directory entries, so a wrong side effect shows even where the
 * returned flag is right. The socket tests share a fixture that connects a client and a server
 * descriptor before the test body and closes them afterwards. The umask and the forced modifier
 * flags outlast the call that sets them, so the tests that change them also set them back.
 */
#include "rack/MacSystemStandIn.h"
#include "rack/Platform.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace dorvel
{
using testing::permissionsOf;
using testing::ScopedEnv;
using testing::ScratchFolder;
using testing::setPermissions;
using testing::textOf;

TEST (Platform, ProcessIdsAndLiveness)
{
    EXPECT_EQ (platform::processId(), static_cast<int> (::getpid()));
    EXPECT_TRUE (platform::processExists (platform::processId()));
    // Process 1 usually belongs to another user, so signal 0 to it is refused with EPERM; that
    // refusal still has to count as existing.
    EXPECT_TRUE (platform::processExists (1));

    // Signal 0 to 0 or -1 would succeed (it names process groups), so a false answer
    // shows they are refused before the system is asked.
    for (int pid : { 0, -1, INT_MIN })
        EXPECT_FALSE (platform::processExists (pid)) << pid;

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
        ::_exit (0);
    int status = 0;
    // An ended child keeps its process id as a zombie until it is waited for, and signal 0 still
    // succeeds on a zombie, so the check below has to come after this wait.
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_FALSE (platform::processExists (static_cast<int> (child)));
}

TEST (Platform, SecureRandomFillsOnlyRealBuffers)
{
    unsigned char a[64] {}, b[64] {};
    ASSERT_TRUE (platform::secureRandom (a, sizeof (a)));
    ASSERT_TRUE (platform::secureRandom (b, sizeof (b)));
    EXPECT_NE (std::memcmp (a, b, sizeof (a)), 0);
    unsigned char zero[64] {};
    // The first comparison would also pass if just b had been filled; this one shows that a was
    // written too.
    EXPECT_NE (std::memcmp (a, zero, sizeof (a)), 0);

    unsigned char untouched[4] { 1, 2, 3, 4 };
    EXPECT_FALSE (platform::secureRandom (untouched, 0));
    EXPECT_EQ (untouched[0], 1);
    EXPECT_FALSE (platform::secureRandom (nullptr, 16));
}

TEST (Platform, RestrictToOwnerAndExecutableTest)
{
    ScratchFolder scratch;
    const auto file = scratch / "hub.json";
    ASSERT_TRUE (file.replaceWithText ("{}"));

    struct Case
    {
        int before;
        bool executable;
        int after;
    };
    // The resulting mode depends on the flag alone. The last case proves that the mode is set and
    // not just masked: 0600 becomes 0700, while taking the group and other bits away would leave
    // 0600.
    for (const auto& c : { Case { 0644, false, 0600 }, Case { 0755, true, 0700 }, Case { 0777, false, 0600 },
                           Case { 0600, true, 0700 } })
    {
        setPermissions (file, c.before);
        platform::restrictToOwner (file, c.executable);
        EXPECT_EQ (permissionsOf (file), c.after) << std::oct << c.before << " executable " << c.executable;
    }

    platform::restrictToOwner (scratch / "missing", false); // ignored, no crash
    EXPECT_FALSE ((scratch / "missing").exists());

    setPermissions (file, 0700);
    EXPECT_TRUE (platform::isExecutableFile (file));
    setPermissions (file, 0600);
    EXPECT_FALSE (platform::isExecutableFile (file));
    // A folder normally carries execute bits, which there mean permission to search it, so testing
    // the bits alone would answer true here.
    EXPECT_FALSE (platform::isExecutableFile (scratch.file())); // a folder
    EXPECT_FALSE (platform::isExecutableFile (scratch / "missing"));
}

TEST (Platform, WritePrivateFileCreatesOwnerOnlyFile)
{
    ScratchFolder scratch;
    const auto file = scratch / "hub-1.json";
    // The text has 17 characters but 19 bytes, because each accented letter takes two bytes in
    // UTF-8. A write that used the character count as its length would lose the closing brace and
    // the line end.
    const juce::String text (juce::CharPointer_UTF8 ("{\"token\": \"\xc3\xa9t\xc3\xa9\"}\n"));

    ASSERT_TRUE (platform::writePrivateFile (file, text));
    EXPECT_EQ (textOf (file), std::string (text.toRawUTF8()));
    EXPECT_EQ (permissionsOf (file), 0600);
    EXPECT_EQ (scratch.file().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1); // no temporary left
}

TEST (Platform, WritePrivateFileReplacesInOneStep)
{
    ScratchFolder scratch;
    const auto file = scratch / "hub-1.json";
    ASSERT_TRUE (file.replaceWithText ("old contents"));
    setPermissions (file, 0644);

    // A reader that opened the old file keeps reading the old file: the new text went
    // to a new file that took the name over, not into the old one.
    const int reader = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
    ASSERT_GE (reader, 0);

    ASSERT_TRUE (platform::writePrivateFile (file, "new"));
    EXPECT_EQ (textOf (file), "new");
    EXPECT_EQ (permissionsOf (file), 0600);

    char buffer[32] {};
    // The descriptor refers to the old file itself, not to its name, so it still delivers all 12
    // bytes. Had the file been truncated and rewritten in place, this read would return 3.
    EXPECT_EQ (::read (reader, buffer, sizeof (buffer)), 12);
    EXPECT_STREQ (buffer, "old contents");
    ::close (reader);
}

TEST (Platform, WritePrivateFileReplacesALinkInsteadOfFollowingIt)
{
    ScratchFolder scratch;
    const auto elsewhere = scratch / "elsewhere.txt";
    ASSERT_TRUE (elsewhere.replaceWithText ("not yours"));
    const auto file = scratch / "hub-1.json";
    // The target name itself is a link here. Opening it for writing would overwrite elsewhere.txt,
    // whereas a rename onto the name replaces the link and leaves the file behind it alone.
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);

    ASSERT_TRUE (platform::writePrivateFile (file, "mine"));
    EXPECT_FALSE (file.isSymbolicLink());
    EXPECT_EQ (textOf (file), "mine");
    EXPECT_EQ (textOf (elsewhere), "not yours");
}

TEST (Platform, WritePrivateFileFailsWithoutHarm)
{
    ScratchFolder scratch;
    const auto file = scratch / "hub-1.json";
    ASSERT_TRUE (file.replaceWithText ("kept"));

    // The temporary name is taken: by a file, or by a link that must not be followed.
    const auto takenTemp = scratch / "taken.tmp";
    ASSERT_TRUE (takenTemp.replaceWithText ("someone else's"));
    // The temporary is passed in by hand to force the collision, since generated names differ from
    // call to call. The write has to fail because the name exists, and it may not remove a file it
    // did not create.
    EXPECT_FALSE (platform::writePrivateFileVia (file, takenTemp, "new"));
    EXPECT_EQ (textOf (file), "kept");
    EXPECT_EQ (textOf (takenTemp), "someone else's");

    const auto victim = scratch / "victim.txt";
    ASSERT_TRUE (victim.replaceWithText ("untouched"));
    const auto linkTemp = scratch / "link.tmp";
    ASSERT_EQ (::symlink (victim.getFullPathName().toRawUTF8(), linkTemp.getFullPathName().toRawUTF8()), 0);
    EXPECT_FALSE (platform::writePrivateFileVia (file, linkTemp, "new"));
    EXPECT_EQ (textOf (victim), "untouched");
    EXPECT_TRUE (linkTemp.isSymbolicLink());

    // A folder that does not exist, and a target the rename cannot replace.
    EXPECT_FALSE (platform::writePrivateFile (scratch / "no-such-folder/hub.json", "x"));
    const auto busy = scratch / "busy";
    // create() also makes the parent folder, so busy becomes a folder with something in it, and a
    // file cannot be renamed over that.
    ASSERT_TRUE (busy.getChildFile ("inside.txt").create().wasOk());
    const auto before = scratch.file().getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    EXPECT_FALSE (platform::writePrivateFile (busy, "x"));
    EXPECT_EQ (scratch.file().getNumberOfChildFiles (juce::File::findFilesAndDirectories), before); // temp removed
}

TEST (Platform, PrivateTemporaryNameIsUniquePerWrite)
{
    const juce::File target ("/somewhere/hub-7.json");
    const auto a = platform::privateTemporaryFor (target);
    const auto b = platform::privateTemporaryFor (target);
    EXPECT_NE (a, b);
    // A rename works just within one file system, so the temporary has to sit in the same folder
    // as its target.
    EXPECT_EQ (a.getParentDirectory(), target.getParentDirectory());
    // For process 4321 a full name looks like hub-7.json.4321.0123456789ab.tmp.
    const auto prefix = "hub-7.json." + juce::String (platform::processId()) + ".";
    ASSERT_TRUE (a.getFileName().startsWith (prefix)) << a.getFileName();
    const auto unique = a.getFileName().fromFirstOccurrenceOf (prefix, false, false).upToLastOccurrenceOf (".tmp", false, false);
    EXPECT_EQ (unique.length(), 12);
    EXPECT_TRUE (unique.containsOnly ("0123456789abcdef")) << unique;
    EXPECT_TRUE (a.getFileName().endsWith (".tmp"));
}

TEST (Platform, ReplaceFileRenamesOver)
{
    ScratchFolder scratch;
    const auto from = scratch / "preset.tmp";
    const auto to = scratch / "preset.dorvel.json";
    ASSERT_TRUE (from.replaceWithText ("new"));
    ASSERT_TRUE (to.replaceWithText ("old"));
    ASSERT_TRUE (platform::replaceFile (from, to));
    EXPECT_EQ (textOf (to), "new");
    EXPECT_FALSE (from.exists());

    // Clearing errno first makes sure that the ENOENT below comes from this call, so a caller can
    // read the reason after a false answer.
    errno = 0;
    EXPECT_FALSE (platform::replaceFile (scratch / "missing", to));
    EXPECT_EQ (errno, ENOENT);
    EXPECT_EQ (textOf (to), "new");
}

TEST (Platform, CommandLineArgumentsReadEveryArgumentAsUtf8)
{
    const char* argv[] = { "/opt/dorvel_scanner", "VST3", "/home/m\xc3\xbcller/Plug.vst3", nullptr };
    const auto args = platform::commandLineArguments (3, argv);
    ASSERT_EQ (args.size(), 3);
    EXPECT_EQ (args[0], "/opt/dorvel_scanner");
    EXPECT_EQ (args[1], "VST3");
    EXPECT_EQ (args[2], juce::String (juce::CharPointer_UTF8 ("/home/m\xc3\xbcller/Plug.vst3")));

    EXPECT_TRUE (platform::commandLineArguments (0, argv).isEmpty());
    EXPECT_TRUE (platform::commandLineArguments (2, nullptr).isEmpty());
}

TEST (Platform, PagesAreZeroFilledAndSizeZeroIsNull)
{
    // Size zero answers null without throwing, while a request that cannot be met throws
    // bad_alloc, so null is not a sign of failure here.
    void* none = nullptr;
    EXPECT_NO_THROW (none = platform::allocatePages (0));
    EXPECT_EQ (none, nullptr);
    platform::freePages (nullptr, 4096); // nothing to give back

    // With pages of 4096 bytes this is 3 * 4096 + 5 = 12293 bytes, which need a fourth page. If
    // the size were rounded down, the loop and the write to the last byte would run past the
    // mapping.
    const auto size = static_cast<std::size_t> (3 * ::sysconf (_SC_PAGESIZE) + 5);
    auto* pages = static_cast<unsigned char*> (platform::allocatePages (size));
    ASSERT_NE (pages, nullptr);
    bool allZero = true;
    for (std::size_t i = 0; i < size; ++i)
        allZero = allZero && pages[i] == 0;
    EXPECT_TRUE (allZero);
    pages[0] = 1;
    pages[size - 1] = 2;
    platform::freePages (pages, size);

    // More than the address space holds.
    EXPECT_THROW (platform::allocatePages (std::size_t (1) << 62), std::bad_alloc);
}

TEST (Platform, SafeModeNeedsBothShiftAndOption)
{
    EXPECT_FALSE (platform::safeModeKeysHeld()); // no key state on this system

    struct Case
    {
        juce::uint64 flags;
        bool held;
    };
    const auto shift = macsystem::shiftKeyFlag, option = macsystem::alternateKeyFlag;
    // Both flags have to be present and further bits do not matter: the fifth case adds one and
    // still counts as held, which a comparison with the whole value would get wrong.
    for (const auto& c : { Case { 0, false }, Case { shift, false }, Case { option, false },
                           Case { shift | option, true }, Case { shift | option | 0x100000, true },
                           Case { 0x100000 | 0x40000, false } })
    {
        macsystem::forceModifierFlagsForTesting (c.flags);
        EXPECT_EQ (platform::safeModeKeysHeld(), c.held) << std::hex << c.flags;
    }
    macsystem::forceModifierFlagsForTesting (std::nullopt);
    EXPECT_FALSE (platform::safeModeKeysHeld());
}

TEST (Platform, AThreadLowersItselfAndIsRaisedBackToTheDefaultClass)
{
    // On a thread of its own: the test's thread keeps its class.
    std::vector<int> policies;
    // Each flag starts as the opposite of what is expected, so a step that did not run cannot
    // pass.
    bool raisedUnlowered = true, lowered = false, raised = false, raisedAgain = true;
    std::thread ([&] {
        policies.push_back (sched_getscheduler (0));
        raisedUnlowered = platform::raiseCurrentThreadToNormal(); // nothing to raise
        lowered = platform::lowerCurrentThread();
        policies.push_back (sched_getscheduler (0));
        raised = platform::raiseCurrentThreadToNormal();
        policies.push_back (sched_getscheduler (0));
        raisedAgain = platform::raiseCurrentThreadToNormal();
    }).join();
    EXPECT_FALSE (raisedUnlowered);
    EXPECT_TRUE (lowered);
    EXPECT_TRUE (raised);
    EXPECT_FALSE (raisedAgain);
    EXPECT_EQ (policies, (std::vector<int> { SCHED_OTHER, SCHED_BATCH, SCHED_OTHER }));
}

TEST (Platform, OpenForAppendCreatesOwnerOnlyAndAppends)
{
    ScratchFolder scratch;
    const auto file = scratch / "sonivane.log";
    for (const char* line : { "one\n", "two\n" })
    {
        auto* stream = platform::openForAppend (file);
        ASSERT_NE (stream, nullptr);
        std::fputs (line, stream);
        std::fclose (stream);
    }
    EXPECT_EQ (textOf (file), "one\ntwo\n");
    EXPECT_EQ (permissionsOf (file), 0600);
    EXPECT_EQ (platform::openForAppend (scratch / "missing/x.log"), nullptr);
}

// A link planted where a log goes would send its lines into another file.
TEST (Platform, OpenForAppendNeverFollowsALink)
{
    ScratchFolder scratch;
    const auto victim = scratch / "victim.txt";
    ASSERT_TRUE (victim.replaceWithData ("mine\n", 5));
    const auto log = scratch / "sonivane.log";
    ASSERT_TRUE (victim.createSymbolicLink (log, true));
    EXPECT_EQ (platform::openForAppend (log), nullptr);
    EXPECT_FALSE (platform::appendText (log, "planted\n"));
    EXPECT_EQ (textOf (victim), "mine\n");
}

// The data folder and any folder made above it are owner-only whatever the umask.
TEST (Platform, PrivateFoldersAreOwnerOnlyWhateverTheUmask)
{
    ScratchFolder scratch;
    // A mask takes bits away from the mode given to mkdir. With 0277 a folder asked for as 0700
    // would come out as 0500, and an ordinary user could not create the inner folder in it. The
    // outer folder therefore needs its mode set explicitly before the inner one is made.
    for (const mode_t mask : { (mode_t) 0, (mode_t) 022, (mode_t) 0277 })
    {
        const auto outer = scratch / ("umask" + juce::String ((int) mask));
        const auto folder = outer.getChildFile ("Sonivane");
        // The mask is shared by the whole process. It is put back straight after the call and
        // before the assertion, which could leave the test early.
        const auto previous = ::umask (mask);
        const auto made = platform::createPrivateFolder (folder);
        ::umask (previous);
        ASSERT_TRUE (made) << mask;
        EXPECT_EQ (permissionsOf (folder), 0700) << mask;
        EXPECT_EQ (permissionsOf (outer), 0700) << mask;
        EXPECT_TRUE (platform::createPrivateFolder (folder)); // already there
    }
    // One already there keeps its mode.
    const auto shared = scratch / "shared";
    ASSERT_TRUE (shared.createDirectory());
    setPermissions (shared, 0755);
    EXPECT_TRUE (platform::createPrivateFolder (shared));
    EXPECT_EQ (permissionsOf (shared), 0755);
}

TEST (Platform, CanonicalPathsCompareAsOne)
{
    ScratchFolder scratch;
    const auto bundle = scratch / "Bad.vst3";
    ASSERT_TRUE (bundle.createDirectory());
    const auto link = scratch / "Link.vst3";
    ASSERT_TRUE (bundle.createSymbolicLink (link, true));
    // The expected path comes from the function itself, because the scratch folder may lie behind
    // a link of its own and its plain path would then differ.
    const auto real = platform::canonicalPath (bundle.getFullPathName());

    // The spellings cover a dot, a doubled slash, a step into x and back, and a link. No x is
    // created here, and realpath fails on a missing component, so that spelling has to be tidied
    // as text first.
    for (const auto& spelling : { scratch.file().getFullPathName() + "/./Bad.vst3",
                                  scratch.file().getFullPathName() + "//Bad.vst3",
                                  scratch.file().getFullPathName() + "/x/../Bad.vst3", link.getFullPathName() })
        EXPECT_EQ (platform::canonicalPath (spelling), real) << spelling;

    // Paths that do not exist are cleaned up as text; other identifiers stay as they are.
    EXPECT_EQ (platform::canonicalPath ("/usr/lib/vst3/./Gone/../Gone.vst3/"), "/usr/lib/vst3/Gone.vst3");
    EXPECT_EQ (platform::canonicalPath ("AudioUnit:Effects/aufx,Dlay,Acme"), "AudioUnit:Effects/aufx,Dlay,Acme");
    EXPECT_TRUE (platform::samePath ("/usr/lib/vst3/./Gone.vst3", "/usr/lib/vst3/Gone.vst3"));
    EXPECT_FALSE (platform::samePath ("/usr/lib/vst3/gone.vst3", "/usr/lib/vst3/Gone.vst3"));
}

TEST (Platform, AppendTextAndEnvironment)
{
    ScratchFolder scratch;
    const auto file = scratch / "threads.log";
    EXPECT_TRUE (platform::appendText (file, juce::String::fromUTF8 ("caf\xC3\xA9\n")));
    EXPECT_TRUE (platform::appendText (file, "two\n"));
    EXPECT_EQ (textOf (file), "caf\xC3\xA9\ntwo\n");
    EXPECT_EQ (permissionsOf (file), 0600);
    EXPECT_FALSE (platform::appendText (scratch / "missing/x.log", "x"));

    {
        const ScopedEnv set ("DORVEL_PLATFORM_TEST", "caf\xC3\xA9");
        EXPECT_EQ (platform::environment ("DORVEL_PLATFORM_TEST"), juce::String::fromUTF8 ("caf\xC3\xA9"));
    }
    const ScopedEnv unset ("DORVEL_PLATFORM_TEST", std::nullopt);
    EXPECT_EQ (platform::environment ("DORVEL_PLATFORM_TEST"), juce::String());
}

// A connected pair of TCP sockets on the loopback interface.
class PlatformSocket : public ::testing::Test
{
protected:
    // Builds the connection within one thread. That works because the system completes the
    // handshake for a listening socket and queues the connection, so connect returns before accept
    // is called.
    void SetUp() override
    {
        const int listener = ::socket (AF_INET, SOCK_STREAM, 0);
        ASSERT_GE (listener, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; getsockname
        // below reads it back for connect.
        address.sin_port = 0;
        ASSERT_EQ (::bind (listener, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        ASSERT_EQ (::listen (listener, 1), 0);
        socklen_t length = sizeof (address);
        ASSERT_EQ (::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length), 0);

        client = ::socket (AF_INET, SOCK_STREAM, 0);
        ASSERT_GE (client, 0);
        ASSERT_EQ (::connect (client, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
        server = ::accept (listener, nullptr, nullptr);
        ::close (listener);
        ASSERT_GE (server, 0);
    }

    void TearDown() override
    {
        closeClient();
        if (server >= 0)
            ::close (server);
    }

    // Setting the descriptor to -1 lets a test close early: TearDown calls this again and would
    // otherwise close a number the system may have given to something else.
    void closeClient()
    {
        if (client >= 0)
            ::close (client);
        client = -1;
    }

    // Waits (generously) until the server side sees the client's bytes or its close.
    void waitForArrival()
    {
        // Ten seconds is just the upper limit, as poll returns once something arrives. The end of
        // the stream also counts as readable, so this serves for both data and a close.
        pollfd p { server, POLLIN, 0 };
        ASSERT_EQ (::poll (&p, 1, 10000), 1);
    }

    int client = -1, server = -1;
};

TEST_F (PlatformSocket, SocketPeerHungUpSeesOnlyARealClose)
{
    EXPECT_FALSE (platform::socketPeerHungUp (server)); // alive and quiet: would block

    ASSERT_EQ (::send (client, "x", 1, MSG_NOSIGNAL), 1);
    waitForArrival();
    EXPECT_FALSE (platform::socketPeerHungUp (server)); // data waiting
    EXPECT_FALSE (platform::socketPeerHungUp (server));

    closeClient();
    char byte = 0;
    ASSERT_EQ (::recv (server, &byte, 1, 0), 1); // the peek left the byte in place
    EXPECT_EQ (byte, 'x');

    // The byte is gone now, so just the client's close can make the server side readable. Without
    // this wait the check could run before the close has arrived.
    waitForArrival();
    EXPECT_TRUE (platform::socketPeerHungUp (server));
}

TEST_F (PlatformSocket, SocketPeerHungUpWithUnreadDataAfterClose)
{
    ASSERT_EQ (::send (client, "ab", 2, MSG_NOSIGNAL), 2);
    closeClient();
    waitForArrival();
    EXPECT_FALSE (platform::socketPeerHungUp (server)); // the data is still to be read

    char bytes[2] {};
    ASSERT_EQ (::recv (server, bytes, 2, MSG_WAITALL), 2);
    EXPECT_TRUE (platform::socketPeerHungUp (server));
    EXPECT_TRUE (platform::socketPeerHungUp (-1)); // not a socket at all
}
}
