/*
 * Checks CrashPedal through the files it keeps in a data folder: one marker per process under
 * "loading", a suspect file, a history file and heartbeats under "sessions". Some tests write
 * those files by hand as a dead process would leave them, run collectLeftovers() and compare the
 * resulting suspects and history as whole maps. Others follow a load from noteLoading through
 * noteLoaded and noteSetUp to tick under a manual clock, since survival counts from the set-up.
 * What needs a real crash, a foreign process id or a second session runs in child processes or
 * death tests. The marker and the session id belong to the process and not to one pedal, so tests
 * that touch files work in scratch folders of their own.
 */
#include "discovery/CrashPedal.h"
#include "discovery/MacCrashReportsStandIn.h"
#include "rack/Clock.h"
#include "tests/discovery/ChildRun.h"
#include "tests/discovery/ScanTestSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace dorvel
{
// GoogleTest finds this overload through the namespace that encloses CrashPedal, so it has to stay
// in dorvel and outside the unnamed namespace. Without it a failed comparison of two Entries maps
// would not show readable fields. The flag and the session are printed only when they are set.
void PrintTo (const CrashPedal::Suspect& s, std::ostream* os)
{
    *os << "{count " << s.count << ", last_at " << s.lastAt << ", name " << s.name
        << (s.restoreOnly ? ", restore only" : "") << (s.session.isNotEmpty() ? ", session " + s.session : juce::String())
        << "}";
}

namespace
{
using Suspect = CrashPedal::Suspect;
using Entries = CrashPedal::Entries;

constexpr juce::int64 T0 = 1'700'000'000'000LL; // whole seconds: file times on this system have no finer grain
constexpr juce::int64 second = 1000;
constexpr juce::int64 day = 24 * 3600 * second;

// Expected times go through the same conversion as the stored ones. The text depends on the local
// time zone, so a literal string would match in one zone only.
juce::String iso (juce::int64 ms) { return juce::Time (ms).toISO8601 (true); }

using testing::describe;

// The path is a macro set at compile time. The first argument handed to the program picks what it
// does: wait, crash, throw, collect, forced or hold.
std::string childProgram() { return DORVEL_CRASH_PEDAL_CHILD; }

// A load as an older process wrote it into its marker. setUp: -1 leaves "set_up" out.
struct LoadSpec
{
    juce::String id;
    // 0 stands for a load still under way and 1 for one whose set-up is done. The judgement treats
    // a missing "set_up" as not under way, which is why -1 is a case of its own.
    int setUp = 1;
    bool survived = false;
    // Suspects made from a load with this default get T0 minus 60 s as their last time, which the
    // expected tables rely on.
    juce::String at = iso (T0 - 60 * second);
};

// Builds the marker directly and not through noteLoading, so that it can carry any process id and
// any mix of flags. A modifiedMs of 0 keeps the real time of the write.
juce::File writeLeftover (const juce::File& data, int pid, const std::vector<LoadSpec>& loads, juce::int64 modifiedMs = 0)
{
    juce::Array<juce::var> list;
    for (const auto& l : loads)
    {
        auto* o = new juce::DynamicObject();
        // DynamicObject is reference counted: the var takes ownership here, and the raw pointer
        // stays usable because v and later the list hold a reference.
        juce::var v (o);
        o->setProperty ("plugin_id", l.id);
        o->setProperty ("name", "Name of " + l.id);
        o->setProperty ("at", l.at);
        o->setProperty ("token", juce::Uuid().toString());
        if (l.setUp >= 0)
            o->setProperty ("set_up", l.setUp == 1);
        // Written only when true, so a load that has not survived has no such key at all.
        if (l.survived)
            o->setProperty ("survived", true);
        list.add (v);
    }
    auto* m = new juce::DynamicObject();
    juce::var marker (m);
    // The top level repeats the keys of the newest load, which is the last one in the list. With
    // no loads the marker holds nothing but an empty "loads" list.
    if (! list.isEmpty())
        for (auto key : { "plugin_id", "name", "at", "token" })
            m->setProperty (key, list.getLast()[key]);
    m->setProperty ("loads", list);

    const auto file = data.getChildFile ("loading").getChildFile (juce::String (pid) + ".json");
    file.getParentDirectory().createDirectory();
    file.replaceWithText (juce::JSON::toString (marker, true));
    // Has to come after the write, which stamps the file with the current time.
    if (modifiedMs != 0)
        file.setLastModificationTime (juce::Time (modifiedMs));
    return file;
}

// The twin is the file the terminate handler leaves next to its process's marker: same folder and
// same process id, with another extension.
juce::File twinOf (const juce::File& data, int pid)
{
    return data.getChildFile ("loading").getChildFile (juce::String (pid) + ".terminated");
}

// Also empties a file that already exists. As in writeLeftover, a modifiedMs of 0 keeps the time
// of the write.
juce::File touch (const juce::File& file, juce::int64 modifiedMs = 0)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText ({});
    if (modifiedMs != 0)
        file.setLastModificationTime (juce::Time (modifiedMs));
    return file;
}

// Sets the two things a session is judged by: the process id in the content and the age of the
// last beat in the modification time.
juce::File writeHeartbeat (const CrashPedal& pedal, const juce::String& session, int pid, juce::int64 modifiedMs)
{
    const auto file = pedal.sessionFile (session);
    file.getParentDirectory().createDirectory();
    file.replaceWithText ("{\"pid\": " + juce::String (pid) + "}");
    file.setLastModificationTime (juce::Time (modifiedMs));
    return file;
}

// The loads of the marker file, as plug-in ids.
juce::StringArray markerIds (const juce::File& marker)
{
    // The ids keep the order of the list in the file and duplicates stay, so callers can check
    // order as well as membership.
    juce::StringArray ids;
    for (const auto& load : CrashPedal::loadsIn (CrashPedal::readMarker (marker)))
        ids.add (load["plugin_id"].toString());
    return ids;
}

// Gives a void var when the id is not in the marker. Looking up a property of a void var gives
// void again, and that converts to false, so callers can read flags without checking first.
juce::var markerLoad (const juce::File& marker, const juce::String& id)
{
    for (const auto& load : CrashPedal::loadsIn (CrashPedal::readMarker (marker)))
        if (load["plugin_id"].toString() == id)
            return load;
    return {};
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The three paths
// are initialised from scratch, which therefore has to stay declared before them.
class CrashPedalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        data.createDirectory();
        reports.createDirectory();
    }

    // A folder of its own per test (never a reused path: this process remembers which
    // marker files it wrote).
    testing::ScratchFolder scratch;
    const juce::File root = scratch.file();
    const juce::File data = scratch / "data";
    const juce::File reports = scratch / "reports";
};
}

//==============================================================================
// Records and load tracking

TEST_F (CrashPedalTest, MarkerListsThisProcesssLoadsOnOneLine)
{
    // The second argument is the wall clock in milliseconds since the epoch. The "at" values
    // checked below are this value and the same value five seconds later.
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);

    // The token names this one load in the later calls. It has the form of a UUID without dashes,
    // in lower case.
    const auto a = pedal.noteLoading (describe ("/p/a.vst3", "A"));
    ASSERT_EQ (a.length(), 32);
    EXPECT_TRUE (a.containsOnly ("0123456789abcdef"));
    pedal.noteLoaded (a);
    pedal.noteSetUp (a);
    time.advance (5 * second);
    const auto b = pedal.noteLoading (describe ("/p/b.vst3", "B"));

    const auto marker = pedal.markerFile();
    EXPECT_EQ (marker, data.getChildFile ("loading").getChildFile (juce::String (::getpid()) + ".json"));
    const auto text = marker.loadFileAsString();
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));

    const auto value = CrashPedal::readMarker (marker);
    juce::StringArray keys;
    for (const auto& p : value.getDynamicObject()->getProperties())
        keys.add (p.name.toString());
    // Pins the order of the keys as well as their presence. The top level describes b, the load
    // noted last, while "loads" lists both with the oldest first.
    EXPECT_EQ (keys.joinIntoString (","), "plugin_id,name,at,token,loads");
    EXPECT_EQ (value["plugin_id"].toString(), "/p/b.vst3");
    EXPECT_EQ (value["token"].toString(), b);
    EXPECT_EQ (value["at"].toString(), iso (T0 + 5 * second));

    const auto first = value["loads"][0];
    juce::StringArray loadKeys;
    for (const auto& p : first.getDynamicObject()->getProperties())
        loadKeys.add (p.name.toString());
    // "set_up" comes after the token, and "survived" is absent because the load has not yet run
    // long enough.
    EXPECT_EQ (loadKeys.joinIntoString (","), "plugin_id,name,at,token,set_up");
    EXPECT_EQ (first["name"].toString(), "A");
    EXPECT_EQ (first["at"].toString(), iso (T0));
    EXPECT_TRUE ((bool) first["set_up"]);
    // b has had no noteSetUp. The cast gives false for a missing key too, so this accepts either
    // form.
    EXPECT_FALSE ((bool) value["loads"][1]["set_up"]);

    // No other pedal of this process has loads here, so the file itself goes and not just the
    // entries.
    pedal.clearMarker();
    EXPECT_FALSE (marker.exists());
}

// Both pedals write to the same file, as it is named after the process id. Each write must keep
// the loads of the other pedal.
TEST_F (CrashPedalTest, RacksOfOneProcessShareTheMarker)
{
    auto first = std::make_unique<CrashPedal> (data);
    CrashPedal second (data);

    first->noteLoading (describe ("a", "A"));
    second.noteLoading (describe ("b", "B"));
    first->noteLoading (describe ("c", "C"));
    // The order shows how a write merges: the loads of the other pedal stay in front and the
    // writer's own follow. After the third call that is b from the second pedal, then a and c from
    // the first.
    EXPECT_EQ (markerIds (first->markerFile()), juce::StringArray ({ "b", "a", "c" }));

    first->clearMarker();
    // Clearing takes out the loads of that pedal only. The file survives as long as another pedal
    // has a load in it.
    EXPECT_EQ (markerIds (second.markerFile()), juce::StringArray ({ "b" }));

    first.reset(); // a destroyed rack takes nothing else with it
    EXPECT_EQ (markerIds (second.markerFile()), juce::StringArray ({ "b" }));

    second.clearMarker();
    EXPECT_FALSE (second.markerFile().exists());
}

TEST_F (CrashPedalTest, SetUpOfAnUnknownOrFinishedLoadDoesNotTouchTheMarker)
{
    CrashPedal pedal (data);
    const auto token = pedal.noteLoading (describe ("a", "A"));
    pedal.noteSetUp (token);
    // With the file deleted by hand, a write by one of the following calls would show up as a new
    // file. They try a token already set up, one that was never given out and an empty one.
    pedal.markerFile().deleteFile();

    pedal.noteSetUp (token);
    pedal.noteSetUp ("0123456789abcdef0123456789abcdef");
    pedal.noteSetUp ({});
    EXPECT_FALSE (pedal.markerFile().exists());
}

TEST_F (CrashPedalTest, AMarkerThatCannotBeWrittenLeavesTheLoadUnprotected)
{
    CrashPedal pedal (data);
    touch (data.getChildFile ("loading")); // a file where the folder should be

    // An empty token tells the caller that the load is not recorded on disk. The load is not kept
    // in memory either, so memory and marker agree.
    EXPECT_EQ (pedal.noteLoading (describe ("a", "A")), juce::String());
    EXPECT_TRUE (pedal.currentLoads().empty());

    data.getChildFile ("loading").deleteFile();
    const auto token = pedal.noteLoading (describe ("b", "B"));
    // The failure has no lasting effect: as soon as the folder can be made, the next load is
    // written, and a does not turn up again with it.
    EXPECT_FALSE (token.isEmpty());
    EXPECT_EQ (markerIds (pedal.markerFile()), juce::StringArray ({ "b" }));
    ASSERT_EQ (pedal.currentLoads().size(), 1u);
}

TEST_F (CrashPedalTest, MarkerFormsThatAreRead)
{
    struct Case
    {
        const char* text;
        const char* ids;
    };
    // A marker without "loads" counts as one load described by its top level. Once there is a
    // list, the top level no longer counts, and list entries that are no object or have an absent
    // or empty plugin_id are skipped, so the second text gives a and b. Text that is no JSON
    // object gives no loads.
    const Case cases[] = {
        { R"({"plugin_id": "old", "name": "Old", "at": "x", "token": "t"})", "old" },
        { R"({"plugin_id": "top", "loads": [{"plugin_id": "a"}, 5, {"plugin_id": ""}, {"name": "no id"}, [1], {"plugin_id": "b"}]})", "a,b" },
        { R"({"loads": "not a list"})", "" },
        { R"([{"plugin_id": "in an array"}])", "" },
        { "not json at all", "" },
        { "", "" },
    };

    const auto file = data.getChildFile ("m.json");
    for (const auto& c : cases)
    {
        file.replaceWithText (c.text);
        juce::StringArray ids;
        for (const auto& load : CrashPedal::loadsIn (CrashPedal::readMarker (file)))
            ids.add (load["plugin_id"].toString());
        EXPECT_EQ (ids.joinIntoString (","), c.ids) << c.text;
    }
    // A missing file reads as void and is no error, so it can be passed straight on to loadsIn.
    EXPECT_TRUE (CrashPedal::readMarker (data.getChildFile ("missing.json")).isVoid());
}

TEST_F (CrashPedalTest, SuspectAndHistoryFiles)
{
    CrashPedal pedal (data);
    Entries entries;
    // The fields are, in order, count, time of the last crash, name, restore-only flag and
    // session.
    entries["b"] = { 2, "2024-01-02T03:04:05.000+01:00", "Bee", false, {} };
    entries["B"] = { 1, "t", "Big", true, {} };
    entries["a"] = { 3, "t", "Ay", true, "0123" };
    pedal.writeSuspects (entries);

    const auto text = pedal.suspectFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // Once the pairs are removed, a remaining line feed would be one written without its carriage
    // return.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    // Entries are written in order of their character codes, so upper-case B comes before a and b.
    // This also shows that ids differing only in case stay separate entries.
    EXPECT_LT (text.indexOf ("\"B\""), text.indexOf ("\"a\""));
    EXPECT_LT (text.indexOf ("\"a\""), text.indexOf ("\"b\""));
    EXPECT_EQ (CrashPedal::readEntries (pedal.suspectFile()), entries);
    EXPECT_EQ (pedal.suspects(), entries);

    // Values that equal their default, here a false flag and an empty session, are left out of the
    // file and come back as defaults when read.
    const auto bee = CrashPedal::readMarker (pedal.suspectFile())["b"];
    EXPECT_FALSE (bee.getDynamicObject()->hasProperty ("restore_only"));
    EXPECT_FALSE (CrashPedal::readMarker (pedal.suspectFile())["B"].getDynamicObject()->hasProperty ("session"));

    // The history keeps only count, time and name.
    pedal.writeHistory (entries);
    const auto past = pedal.history();
    EXPECT_FALSE (past.at ("a").restoreOnly);
    EXPECT_TRUE (past.at ("a").session.isEmpty());
    EXPECT_EQ (past.at ("a").count, 3);

    // Writing an empty map deletes the file. Tests further down use this to start a case without
    // earlier entries.
    pedal.writeSuspects ({});
    EXPECT_FALSE (pedal.suspectFile().exists());
    pedal.writeHistory ({});
    EXPECT_FALSE (pedal.historyFile().exists());
}

TEST_F (CrashPedalTest, DamagedEntryFilesReadAsWhatRemains)
{
    const auto file = data.getChildFile ("suspect.json");
    // Damage costs as little as possible. Text that is not an object gives nothing, and inside an
    // object only the values that are no objects are dropped, here a and b. Odd fields are
    // converted: counts of 0 and -3 become 1, the string "7" becomes 7, the number 4 becomes the
    // time "4", and 1e300 is held at the largest int.
    const std::pair<juce::String, Entries> cases[] = {
        { "not json", {} },
        { "[1, 2]", {} },
        { R"({"a": 5, "b": [1], "c": {"count": 0}, "d": {"count": "7", "restore_only": true}, "e": {"count": -3, "last_at": 4}})",
          { { "c", { 1, "", "", false, {} } }, { "d", { 7, "", "", true, {} } }, { "e", { 1, "4", "", false, {} } } } },
        { R"({"big": {"count": 1e300}})", { { "big", { std::numeric_limits<int>::max(), "", "", false, {} } } } },
        { juce::String::repeatedString ("[", 200000), {} }, // too deep to be ours: no crash, nothing read
    };
    for (const auto& [text, expected] : cases)
    {
        file.replaceWithText (text);
        EXPECT_EQ (CrashPedal::readEntries (file), expected) << text.substring (0, 80);
    }
    EXPECT_TRUE (CrashPedal::readEntries (data.getChildFile ("none.json")).empty());
}

//==============================================================================
// Survival

TEST_F (CrashPedalTest, ASetUpLoadLeavesTheMarkerOnceItHasSurvived)
{
    struct Step
    {
        juce::int64 at; // ms after the set-up
        // Seconds of audio rendered so far, as handed to tick. -1 means that the figure is not
        // known.
        double rendered;
        bool inMarker;
        bool survived;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
    };
    // A load counts as survived 30 s after its set-up, but stays in the marker until 10 s of audio
    // have been rendered since then or 120 s have passed. In the second case the start is 100.0,
    // so at 40 s the 109.99 is still short and 110.0 is enough. The 115.0 at 20 s comes too early,
    // and the later 105.0 shows that the present figure counts and not the highest one seen.
    // Without a figure, 30 s are enough.
    const Case cases[] = {
        { "rendered time unknown: 30 s",
          { { 250, -1, true, false }, { 29999, -1, true, false }, { 30000, -1, false, false } } },
        { "10 s of audio after the set-up, but not before 30 s",
          { { 250, 100.0, true, false }, { 20000, 115.0, true, false }, { 30000, 105.0, true, true },
            { 40000, 109.99, true, true }, { 40250, 110.0, false, false } } },
        { "at most 120 s",
          { { 250, 100.0, true, false }, { 30000, 100.0, true, true }, { 119999, 100.0, true, true },
            { 120000, 100.0, false, false } } },
        { "rendered time lost after the set-up",
          { { 250, 100.0, true, false }, { 30000, -1, false, false } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScopedManualClock time (1000, T0);
        CrashPedal pedal (data);
        const auto token = pedal.noteLoading (describe ("a", "A"));
        pedal.noteLoaded (token);
        time.advance (7 * second); // the set-up starts the time, not the noting
        pedal.noteSetUp (token);

        for (const auto& step : c.steps)
        {
            // The time is an argument of tick, so the steps can jump ahead while the manual clock
            // stands still. The 7 s are added because the set-up was noted that long after T0.
            pedal.tick (T0 + 7 * second + step.at, step.rendered);
            const auto load = markerLoad (pedal.markerFile(), "a");
            EXPECT_EQ (! load.isVoid(), step.inMarker) << "at " << step.at;
            // For a load that has left, the lookup gives void, which reads as false. The last step
            // of each case expects just that.
            EXPECT_EQ ((bool) load["survived"], step.survived) << "at " << step.at;
        }
        // The cases share one data folder, so the marker is cleared before the next pedal starts.
        pedal.clearMarker();
    }
}

TEST_F (CrashPedalTest, ALoadStillBeingInstantiatedNeverLeaves)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    pedal.noteLoading (describe ("a", "A"));
    // An hour and 5000 s of audio exceed every limit in the survival rules, but without noteSetUp
    // the time has not begun to count.
    pedal.tick (T0 + 3600 * second, 5000.0);
    EXPECT_EQ (markerIds (pedal.markerFile()), juce::StringArray ({ "a" }));
}

TEST_F (CrashPedalTest, ASurvivorLeavesTheHistoryNotTheSuspects)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    // Both ids start with a history entry, and a is a suspect as well, so one tick shows what
    // surviving clears and what it leaves.
    pedal.writeHistory ({ { "a", { 1, iso (T0), "A", false, {} } }, { "b", { 2, iso (T0), "B", false, {} } } });
    pedal.writeSuspects ({ { "a", { 1, iso (T0), "A", false, {} } } });

    // Two loads at once, and only the first got an instance: marking the load by its
    // token keeps "b" from being taken for a plug-in that ran.
    const auto a = pedal.noteLoading (describe ("a", "A"));
    const auto b = pedal.noteLoading (describe ("b", "B"));
    pedal.noteLoaded (a);
    pedal.noteSetUp (b);
    pedal.noteSetUp (a);
    pedal.tick (T0 + 30 * second, -1);

    // Both loads had their set-up noted and leave the marker after 30 s. Only a was also noted as
    // loaded, so only a loses its history entry. It stays a suspect, because surviving by itself
    // does not lift a suspicion; that takes forgiveIfSurvives or forgive.
    EXPECT_FALSE (pedal.markerFile().exists());
    EXPECT_EQ (pedal.history().count ("a"), 0u);
    EXPECT_EQ (pedal.history().count ("b"), 1u);
    EXPECT_EQ (pedal.suspects().count ("a"), 1u);
}

//==============================================================================
// Sessions

TEST_F (CrashPedalTest, ASessionIsAliveWhileItsHeartbeatIsFreshAndItsProcessRuns)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    // The child prints its process id and then waits for its input to close. Reading that line
    // first makes sure that it is running before its id is used.
    testing::ChildRun live ({ childProgram(), "wait" });
    ASSERT_EQ (live.readLine(), std::to_string (live.pid()));
    const auto dead = testing::deadProcessId();

    struct Case
    {
        const char* session;
        juce::String content;
        juce::int64 modified;
        bool alive;
    };
    // A heartbeat counts up to an age of 600 s: 599 s is alive and 601 s is stale although the
    // process runs. Freshness alone is not enough either, as the dead id shows. The id must be a
    // positive JSON number, so the same id as a string does not count.
    const Case cases[] = {
        { "fresh", "{\"pid\": " + juce::String (live.pid()) + "}", T0 - 599 * second, true },
        { "stale", "{\"pid\": " + juce::String (live.pid()) + "}", T0 - 600 * second - second, false },
        { "dead", "{\"pid\": " + juce::String (dead) + "}", T0, false },
        { "zero", "{\"pid\": 0}", T0, false },
        { "text", "{\"pid\": \"" + juce::String (live.pid()) + "\"}", T0, false },
        { "garbage", "{{{", T0, false },
    };
    for (const auto& c : cases)
    {
        const auto file = pedal.sessionFile (c.session);
        file.getParentDirectory().createDirectory();
        file.replaceWithText (c.content);
        file.setLastModificationTime (juce::Time (c.modified));
        EXPECT_EQ (pedal.sessionAlive (c.session), c.alive) << c.session;
    }
    EXPECT_FALSE (pedal.sessionAlive ("missing"));
    // This process's own session is alive even without a heartbeat file, and asking does not
    // create one.
    EXPECT_TRUE (pedal.sessionAlive (CrashPedal::sessionId()));
    EXPECT_FALSE (pedal.sessionFile (CrashPedal::sessionId()).exists());

    EXPECT_TRUE (CrashPedal::processAlive (live.pid()));
    EXPECT_FALSE (CrashPedal::processAlive (dead));
    // For the POSIX kill call, 0 means the caller's own process group and not a process, so it
    // must not pass for a running one.
    EXPECT_FALSE (CrashPedal::processAlive (0));
}

TEST_F (CrashPedalTest, AHoldingSessionRefreshesItsHeartbeatEveryMinute)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    pedal.writeSuspects ({ { "a", { 1, iso (T0), "A", true, {} } } });
    // Holding a restore-only suspect binds it to this session. From then on the session needs a
    // heartbeat, or other processes would take the binding for abandoned.
    ASSERT_TRUE (pedal.holdForRestore ("a"));
    EXPECT_TRUE (CrashPedal::holdsSomething());

    const auto heartbeat = pedal.sessionFile (CrashPedal::sessionId());
    ASSERT_TRUE (heartbeat.existsAsFile());
    EXPECT_EQ (heartbeat.loadFileAsString(), "{\r\n  \"pid\": " + juce::String (::getpid()) + "\r\n}");

    const auto old = juce::Time (T0 - 3600 * second);
    // Setting the time back makes a refresh visible: the file keeps this old time unless tick
    // touches it.
    heartbeat.setLastModificationTime (old);
    time.advance (60 * second);
    pedal.tick (clock::epochMs(), -1);
    EXPECT_EQ (heartbeat.getLastModificationTime().toMilliseconds(), clock::epochMs());

    heartbeat.setLastModificationTime (old);
    // The minute counts from the last refresh and not from the file's time. The beat at T0 plus 60
    // s is followed by none at 119 s and by the next at 120 s.
    time.advance (59 * second);
    pedal.tick (clock::epochMs(), -1);
    EXPECT_EQ (heartbeat.getLastModificationTime(), old);

    time.advance (second);
    pedal.tick (clock::epochMs(), -1);
    EXPECT_EQ (heartbeat.getLastModificationTime().toMilliseconds(), clock::epochMs());

    // A heartbeat that went missing is written again.
    heartbeat.deleteFile();
    // Called directly, so the file comes back without waiting for the next minute.
    pedal.markSessionAlive();
    EXPECT_TRUE (heartbeat.existsAsFile());
}

TEST (CrashPedalDeathTest, NoHeartbeatWithoutAHold)
{
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // process-wide state such as a hold made by an earlier test is not carried into it.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // A fresh process, where nothing has been held yet.
    const testing::ScratchFolder scratch ("no-heartbeat");
    const auto folder = scratch.file();
    // The exit code tells the failures apart: 2 if the process claims to hold something, 1 if a
    // sessions folder was made, and 0 if neither happened. _Exit skips static destructors and exit
    // handlers, so nothing else can change the code.
    EXPECT_EXIT (
        {
            CrashPedal pedal (folder);
            pedal.tick (clock::epochMs(), -1);
            const bool wrote = folder.getChildFile ("sessions").exists();
            std::_Exit (CrashPedal::holdsSomething() ? 2 : wrote ? 1 : 0);
        },
        ::testing::ExitedWithCode (0), "");
}

//==============================================================================
// The terminate handler

TEST (CrashPedalDeathTest, AnUncaughtExceptionLeavesTheTwinAndRunsThePreviousHandler)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The death test's process finds the same folder through the inherited environment.
    const testing::ScratchFolder scratch ("terminate");
    const auto data = scratch / "data";

    // The order matters. The printing handler has to be in place before the install, which keeps
    // the current handler to call after its own work. An exception that leaves a thread's function
    // calls std::terminate on that thread, so the join does not return. The expected text proves
    // that the earlier handler still ran.
    EXPECT_DEATH (
        {
            std::set_terminate ([] {
                std::fputs ("the previous terminate handler ran\n", stderr);
                std::abort();
            });
            CrashPedal pedal (data);
            pedal.noteLoading (describe ("a", "A")); // makes the "loading" folder
            CrashPedal::installTerminateHandler (data);
            std::thread ([] { throw std::runtime_error ("thrown on another thread"); }).join();
        },
        "the previous terminate handler ran");

    // The parent does not know the child's process id, so it looks for the twin by its extension.
    const auto twins = data.getChildFile ("loading").findChildFiles (juce::File::findFiles, false, "*.terminated");
    ASSERT_EQ (twins.size(), 1);
    // The file has no content; that it exists is the whole message to the next start.
    EXPECT_EQ (twins[0].getSize(), 0);
    // The twin sits beside the marker the same dead process left.
    EXPECT_TRUE (twins[0].withFileExtension ("json").existsAsFile());
}

// A host that unloads every rack gets its own terminate handler back.
TEST_F (CrashPedalTest, TheLastRackToGoPutsTheHostsTerminateHandlerBack)
{
    const std::terminate_handler hosts = [] { std::abort(); };
    // Installing has to find hosts as the current handler, since that is the one to be put back.
    // The handler found here is restored at the end so that later tests run with it. Installs are
    // counted, so two of them need two releases.
    const auto before = std::set_terminate (hosts);
    CrashPedal::installTerminateHandler (data);
    CrashPedal::installTerminateHandler (data); // a second rack
    EXPECT_NE (std::get_terminate(), hosts);
    CrashPedal::releaseTerminateHandler();
    EXPECT_NE (std::get_terminate(), hosts); // one rack is still there
    CrashPedal::releaseTerminateHandler();
    EXPECT_EQ (std::get_terminate(), hosts);
    CrashPedal::releaseTerminateHandler(); // one too many changes nothing
    EXPECT_EQ (std::get_terminate(), hosts);
    std::set_terminate (before);
}

TEST (CrashPedalDeathTest, APathTooLongForTheHandlerIsNotCut)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // A data folder whose twin path does not fit the handler's 2048 bytes: cut to fit,
    // it would name the file "loadin" in the data folder.
    const testing::ScratchFolder scratch ("long");
    auto data = scratch.file();
    while (data.getFullPathName().getNumBytesAsUTF8() + 200 < 2040)
        data = data.getChildFile (juce::String::repeatedString ("x", 199));
    // The loop stops at 1840 bytes or more, so this last name has at most 199 characters and stays
    // within the usual limit of 255 bytes per name. With 1900 bytes so far, a separator and 139
    // times y make 2040.
    data = data.getChildFile (juce::String::repeatedString ("y", (int) (2040 - data.getFullPathName().getNumBytesAsUTF8() - 1)));
    // The length has to be exact. After 2040 bytes, a separator and "loadin" reach 2047, and a
    // closing zero takes the last of the 2048, so a cut path would end in that very name.
    ASSERT_EQ (data.getFullPathName().getNumBytesAsUTF8(), 2040u);
    ASSERT_TRUE (data.createDirectory());

    EXPECT_DEATH (
        {
            data.getChildFile ("loading").createDirectory();
            CrashPedal::installTerminateHandler (data);
            std::thread ([] { throw std::runtime_error ("thrown"); }).join();
        },
        "");

    // The one child is the "loading" folder that the test made itself. No file with a cut name
    // lies beside it, and no twin lies in it.
    EXPECT_EQ (data.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (data.getChildFile ("loading").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

//==============================================================================
// Attribution at start-up

TEST_F (CrashPedalTest, ACrashedMarkerMakesSuspectsAsTheTableSays)
{
    const auto at = iso (T0 - 60 * second);
    // A day older than the loads, so the tables show that a new crash replaces the earlier time.
    const auto old = iso (T0 - day);
    struct Case
    {
        const char* what;
        Entries suspectsBefore, historyBefore;
        std::vector<LoadSpec> loads;
        bool twin;
        // The earlier count carries over from either file: c stands at 4 in the history and
        // becomes a suspect with 5, and its history entry goes. A new crash also drops an earlier
        // session, as b with "some session" shows.
        Entries suspectsAfter, historyAfter;
        // What collectLeftovers returns: the suspects that were added or raised. Plug-ins that
        // only went into the history do not count.
        int made;
    };
    // A marker naming a single plug-in gives a full suspect, even if the load survived. With
    // several plug-ins the survivors drop out first. If one was under way, it is blamed, fully if
    // it was known before and otherwise for restores only; the ones set up go to the history when
    // new and become restore-only suspects when known. If none was under way, known ones are
    // blamed fully and new ones for restores only. With a twin only loads under way count, and
    // fully.
    const Case cases[] = {
        { "one plug-in, survived loads count too", {}, {},
          { { "a", 1, true }, { "a", 1, true } }, false,
          { { "a", { 1, at, "Name of a", false, {} } } }, {}, 1 },
        { "already a full suspect; first time, nothing under way", { { "a", { 2, old, "A", false, {} } } }, {},
          { { "a" }, { "b" } }, false,
          { { "a", { 3, at, "Name of a", false, {} } }, { "b", { 1, at, "Name of b", true, {} } } }, {}, 2 },
        { "under way and known before; set up and first time", {}, { { "a", { 1, old, "A", false, {} } } },
          { { "a", 0 }, { "b", 1 } }, false,
          { { "a", { 2, at, "Name of a", false, {} } } }, { { "b", { 1, at, "Name of b", false, {} } } }, 1 },
        { "under way for the first time; set up and known before",
          { { "b", { 1, old, "B", true, "some session" } } }, {},
          { { "a", 0 }, { "b", 1 } }, false,
          { { "a", { 1, at, "Name of a", true, {} } }, { "b", { 2, at, "Name of b", true, {} } } }, {}, 2 },
        { "nothing under way: known before, first time", {}, { { "c", { 4, old, "C", false, {} } } },
          { { "c" }, { "d", -1 } }, false,
          { { "c", { 5, at, "Name of c", false, {} } }, { "d", { 1, at, "Name of d", true, {} } } }, {}, 2 },
        { "three set up, none known", {}, {},
          { { "a" }, { "b" }, { "c" } }, false,
          { { "a", { 1, at, "Name of a", true, {} } }, { "b", { 1, at, "Name of b", true, {} } },
            { "c", { 1, at, "Name of c", true, {} } } }, {}, 3 },
        { "several plug-ins that all survived", {}, {},
          { { "a", 1, true }, { "b", 1, true } }, false, {}, {}, 0 },
        { "survived loads leave when the marker names several plug-ins", {}, {},
          { { "a", 1, true }, { "b", 1 } }, false,
          { { "b", { 1, at, "Name of b", true, {} } } }, {}, 1 },
        { "a twin: only what was under way counts", {}, {},
          { { "a", 1 }, { "b", 0 } }, true,
          { { "b", { 1, at, "Name of b", false, {} } } }, {}, 1 },
        { "a twin and nothing under way", {}, {},
          { { "a", 1 }, { "b", -1 } }, true, {}, {}, 0 },
        { "a marker without loads", {}, {}, {}, false, {}, {}, 0 },
    };

    const auto dead = testing::deadProcessId();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ScopedManualClock time (1000, T0);
        // No report folders are set here, so a marker left by a dead process counts as a crash by
        // itself.
        CrashPedal pedal (data);
        // Writing the case's map, even an empty one, replaces what the case before left in the
        // shared folder.
        pedal.writeSuspects (c.suspectsBefore);
        pedal.writeHistory (c.historyBefore);
        const auto marker = writeLeftover (data, dead, c.loads);
        const auto twin = twinOf (data, dead);
        if (c.twin)
            touch (twin);

        EXPECT_EQ (pedal.collectLeftovers(), c.made);
        EXPECT_EQ (pedal.suspects(), c.suspectsAfter);
        EXPECT_EQ (pedal.history(), c.historyAfter);
        // Marker and twin go even when nobody was blamed, so a later start cannot judge the same
        // crash again.
        EXPECT_FALSE (marker.exists());
        EXPECT_FALSE (twin.exists());
    }
}

TEST_F (CrashPedalTest, RepeatedCrashesWithOnePlugInUnderWaySharpenTheBlame)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    const auto at = iso (T0 - 60 * second);

    // Neither id is known yet: a was under way and becomes a restore-only suspect, while b was set
    // up and is only remembered in the history.
    writeLeftover (data, testing::deadProcessId(), { { "a", 0 }, { "b", 1 } });
    EXPECT_EQ (pedal.collectLeftovers(), 1);
    EXPECT_EQ (pedal.suspects(), (Entries { { "a", { 1, at, "Name of a", true, {} } } }));
    EXPECT_EQ (pedal.history(), (Entries { { "b", { 1, at, "Name of b", false, {} } } }));

    // The same crash again, but now both are known. That turns a into a full suspect, and b moves
    // from the history to the suspects with its count raised from 1 to 2.
    writeLeftover (data, testing::deadProcessId(), { { "a", 0 }, { "b", 1 } });
    EXPECT_EQ (pedal.collectLeftovers(), 2);
    EXPECT_EQ (pedal.suspects(), (Entries { { "a", { 2, at, "Name of a", false, {} } },
                                            { "b", { 2, at, "Name of b", true, {} } } }));
    EXPECT_TRUE (pedal.history().empty());
    EXPECT_FALSE (pedal.historyFile().exists());
}

TEST_F (CrashPedalTest, CrashReportsDecideWhetherADeadProcessCrashed)
{
    const auto dead = testing::deadProcessId();
    const auto now = T0;
    // Two JSON texts in a row, as in a macOS .ips report, so the whole is not one JSON document.
    // The space and the tab around the colon check that the id is found whatever the spacing.
    const auto namesIt = "{\"app_name\": \"Host\"}\n{\n  \"pid\" :\t" + juce::String (dead) + ",\n  \"procName\": \"Host\"\n}";
    struct Case
    {
        const char* what;
        juce::String report;       // empty: none
        const char* reportName;
        juce::int64 reportModified;
        juce::int64 markerAge;
        bool blamed;
        bool markerStays;
    };
    // A report may be up to one second older than the load: 61 s against 60 s is accepted and 62 s
    // is not. Without a matching report the judgement waits until the marker is 10 s old, so at 5
    // s it is left for a later start. The id with a 1 appended begins with the same digits but is
    // another process.
    const Case cases[] = {
        { "a report names the process", namesIt, "Host-2023.ips", now - 61 * second, 60 * second, true, false },
        { "no report, marker old enough", {}, "", 0, 10 * second, false, false },
        { "no report yet, marker too young", {}, "", 0, 5 * second, false, true },
        { "the report is older than the loads", namesIt, "Host-2023.ips", now - 62 * second, 60 * second, false, false },
        { "the report names another process", "{\"pid\": " + juce::String (dead) + "1}", "Host.ips", now, 60 * second, false, false },
        { "not a crash report", namesIt, "Host.txt", now, 60 * second, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        reports.deleteRecursively();
        reports.createDirectory();
        data.deleteRecursively();
        data.createDirectory();

        CrashPedal pedal (data);
        // The second folder does not exist and must simply be passed over. The function supplies
        // the current time, which keeps the ages in the table exact.
        pedal.setCrashReports ({ reports, root.getChildFile ("no such folder") }, [now] { return now; });
        const auto marker = writeLeftover (data, dead, { { "a", 0, false, iso (now - c.markerAge) } }, now - c.markerAge);
        // A twin is there in every case, also in those that blame nobody. With report folders set,
        // the twin alone does not make the end a crash.
        const auto twin = touch (twinOf (data, dead));
        if (c.report.isNotEmpty())
            reports.getChildFile (c.reportName).replaceWithText (c.report);
        if (c.reportModified != 0)
            reports.getChildFile (c.reportName).setLastModificationTime (juce::Time (c.reportModified));

        // Asked before collectLeftovers, which removes the marker this judgement reads.
        EXPECT_EQ (pedal.howEnded (dead, marker, CrashPedal::loadsIn (CrashPedal::readMarker (marker))),
                   c.blamed ? CrashPedal::Ending::crashed
                            : c.markerStays ? CrashPedal::Ending::tooEarlyToTell : CrashPedal::Ending::withoutReport);
        EXPECT_EQ (pedal.collectLeftovers(), c.blamed ? 1 : 0);
        EXPECT_EQ (pedal.suspect ("a").has_value(), c.blamed);
        EXPECT_EQ (marker.exists(), c.markerStays);
        // The twin shares the fate of its marker, so a judgement put off until later still finds
        // both.
        EXPECT_EQ (twin.exists(), c.markerStays);
        EXPECT_TRUE (pedal.history().empty());
    }
}

TEST (CrashReports, AReportIsSearchedForThePidAsBytes)
{
    const testing::ScratchFolder folder;
    const auto report = folder / "r.ips";

    // The brace lands at offset 65533, the quote at 65534 and the p at 65535, so the rest of the
    // key lies beyond the first 64 KiB. A search that forgot the end of the previous piece would
    // miss it.
    const auto filler = std::string (64 * 1024 - 3, 'x'); // puts the key across the first piece's end
    // The whole number has to match, so 42420 and 424 do not, and neither does a quoted 4242. The
    // opening quote is part of the key, which keeps "parentPid" out, and a colon must follow. A
    // first "pid" with another number does not end the search, and neither do bytes that are not
    // valid UTF-8.
    const std::pair<std::string, bool> cases[] = {
        { "{\"pid\":4242}", true },
        { "{\"pid\" : \r\n 4242 }", true },
        { "\"pid\": 4242", true },
        { "{\"pid\": 42420}", false },
        { "{\"pid\": 424}", false },
        { "{\"pid\": \"4242\"}", false },
        { "{\"parentPid\": 4242, \"pid\" 4242}", false },
        { "{\"pid\":" + std::string (40, ' ') + "4242}", false }, // the value lies beyond where it is looked for
        { "{\"pid\": 1, \"x\": \"\xff\xfe\", \"pid\": 4242}", true },
        { filler + "{\"pid\": 4242}", true },
        { filler + "{\"pid\": 1}" + filler + "\"pid\"", false },
        { "", false },
    };
    for (const auto& [bytes, names] : cases)
    {
        // Written as raw bytes, since a conversion to text could change the two that are not valid
        // UTF-8.
        report.replaceWithData (bytes.data(), bytes.size());
        EXPECT_EQ (crashreports::reportNamesProcess (report, 4242), names) << bytes.substr (0, 60);
    }
    EXPECT_FALSE (crashreports::reportNamesProcess (folder / "missing.ips", 4242));

    // No report folders on this system: nothing to search, nothing armed by the rack.
    for (const auto& f : CrashPedal::systemCrashReportDirs())
        EXPECT_TRUE (f.isDirectory());
}

TEST_F (CrashPedalTest, OldHistoryEntriesAndRestoreOnlySuspectsExpire)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    testing::ChildRun live ({ childProgram(), "wait" });
    ASSERT_FALSE (live.readLine().empty());
    const auto dead = testing::deadProcessId();

    // History entries last 30 days: 29 days stays and 31 goes, and so does a time that cannot be
    // read.
    pedal.writeHistory ({ { "h31", { 1, iso (T0 - 31 * day), "H31", false, {} } },
                          { "h29", { 1, iso (T0 - 29 * day), "H29", false, {} } },
                          { "hbad", { 1, "yesterday", "Hbad", false, {} } } });
    // Restore-only suspects move to the history after 14 days, so u13 stays and u15 moves, while a
    // full suspect stays even after 100 days. One bound to a session moves as soon as that session
    // is no longer alive, however recent the crash was.
    pedal.writeSuspects ({
        { "u15", { 2, iso (T0 - 15 * day), "U15", true, {} } },
        { "u13", { 1, iso (T0 - 13 * day), "U13", true, {} } },
        { "full", { 1, iso (T0 - 100 * day), "Full", false, {} } },
        { "deadSession", { 1, iso (T0), "D", true, "dead" } },
        { "liveSession", { 1, iso (T0), "L", true, "live" } },
        { "staleSession", { 1, iso (T0), "S", true, "stale" } },
        { "ownSession", { 1, iso (T0), "O", true, CrashPedal::sessionId() } },
    });
    writeHeartbeat (pedal, "dead", dead, T0);
    writeHeartbeat (pedal, "live", live.pid(), T0 - 599 * second);
    writeHeartbeat (pedal, "stale", live.pid(), T0 - 601 * second);
    // No suspect refers to the two stray sessions. Their heartbeats are judged the same way: the
    // dead one goes and the live one stays.
    const auto stray = writeHeartbeat (pedal, "stray", dead, T0);
    const auto strayLive = writeHeartbeat (pedal, "stray-live", live.pid(), T0);

    EXPECT_EQ (pedal.collectLeftovers(), 0);

    juce::StringArray suspects, history;
    for (const auto& [id, s] : pedal.suspects())
        suspects.add (id);
    for (const auto& [id, s] : pedal.history())
        history.add (id);
    EXPECT_EQ (suspects.joinIntoString (","), "full,liveSession,ownSession,u13");
    EXPECT_EQ (history.joinIntoString (","), "deadSession,h29,staleSession,u15");
    // Count, time and name move over unchanged and only the restore-only flag is dropped. At 15
    // days the entry is still within the limit of the history.
    EXPECT_EQ (pedal.history().at ("u15"), (Suspect { 2, iso (T0 - 15 * day), "U15", false, {} }));

    EXPECT_FALSE (pedal.sessionFile ("dead").exists());
    EXPECT_FALSE (pedal.sessionFile ("stale").exists());
    EXPECT_TRUE (pedal.sessionFile ("live").exists());
    EXPECT_FALSE (stray.exists());
    EXPECT_TRUE (strayLive.exists());
}

TEST_F (CrashPedalTest, LeftoversOfLiveProcessesAndStaleTwins)
{
    CrashPedal pedal (data);
    testing::ChildRun live ({ childProgram(), "wait" });
    ASSERT_FALSE (live.readLine().empty());
    const auto dead = testing::deadProcessId();

    // The load is under way, and the marker of a dead process would give a suspect. Because this
    // process runs, nothing is judged and its marker and twin stay.
    const auto liveMarker = writeLeftover (data, live.pid(), { { "a", 0 } });
    const auto liveTwin = touch (twinOf (data, live.pid()));
    const auto deadTwin = touch (twinOf (data, dead));
    const auto ownTwin = touch (twinOf (data, ::getpid()));
    // A write in progress of some process: a hidden temporary sibling, not a marker.
    const auto inFlight = data.getChildFile ("loading").getChildFile (".4242_temp1a2b3c.json");
    inFlight.replaceWithText (liveMarker.loadFileAsString());
    // The same holds for the heartbeats: a temporary file of another process's unfinished write is
    // neither read as a session nor removed.
    const auto sessionTemp = touch (data.getChildFile ("sessions").getChildFile (".abc_temp12.json"));

    EXPECT_EQ (pedal.collectLeftovers(), 0);
    EXPECT_TRUE (pedal.suspects().empty());
    EXPECT_TRUE (liveMarker.existsAsFile());
    EXPECT_TRUE (liveTwin.existsAsFile());
    EXPECT_FALSE (deadTwin.exists());
    // The twin under this process's own id goes just like the one of the dead process. Only the
    // twin of another running process is kept.
    EXPECT_FALSE (ownTwin.exists());
    EXPECT_TRUE (inFlight.existsAsFile());
    EXPECT_TRUE (sessionTemp.existsAsFile());
}

TEST_F (CrashPedalTest, AMarkerLeftByAnEarlierProcessWithThisProcesssIdIsJudged)
{
    const auto now = T0;
    ScopedManualClock time (1000, now);

    // A rack of this process that has loads: its marker is this process's own.
    {
        const auto own = root.getChildFile ("own");
        CrashPedal rack (own);
        rack.noteLoading (describe ("mine", "Mine"));
        // A second pedal on the same folder has written nothing itself. It still leaves the marker
        // alone, because what counts is whether this process wrote the file and not which pedal
        // did.
        CrashPedal later (own);
        EXPECT_EQ (later.collectLeftovers(), 0);
        EXPECT_EQ (markerIds (rack.markerFile()), juce::StringArray ({ "mine" }));
    }

    // An earlier process with the same id left a marker 5 s ago and no report says
    // anything yet. It cannot wait for a later start: this process's loads are about to
    // go into the same file, and would be blamed together with it.
    CrashPedal pedal (data);
    // The report folder is empty and the marker will be 5 s old. For another process id that would
    // be too early to tell, so the suspect below can only come from the rule for this process's
    // own id.
    pedal.setCrashReports ({ reports }, [now] { return now; });
    const auto leftover = writeLeftover (data, ::getpid(), { { "old", 0 } }, now - 5 * second);
    const auto twin = touch (twinOf (data, ::getpid()));

    EXPECT_EQ (pedal.collectLeftovers(), 1);
    EXPECT_EQ (pedal.suspect ("old").value_or (Suspect {}).count, 1);
    EXPECT_FALSE (leftover.exists());
    EXPECT_FALSE (twin.exists());

    pedal.noteLoading (describe ("new", "New"));
    // Only the new load is in the file, so a later crash of this process would not be charged to
    // the old one a second time.
    EXPECT_EQ (markerIds (pedal.markerFile()), juce::StringArray ({ "new" }));
}

TEST_F (CrashPedalTest, TheFirstWriteOfThisProcessDropsAnEarlierProcesssLoads)
{
    writeLeftover (data, ::getpid(), { { "old", 0 } });
    CrashPedal pedal (data); // no judgement ran in this process (a host without crash reading)
    pedal.noteLoading (describe ("new", "New"));
    // The first write replaces the file instead of merging with it. Merging is only right for
    // loads that this process wrote.
    EXPECT_EQ (markerIds (pedal.markerFile()), juce::StringArray ({ "new" }));
}

//==============================================================================
// Holds, refusals, forgiveness

TEST (CrashPedalTexts, ReasonsAndRefusals)
{
    EXPECT_EQ (CrashPedal::holdReason ({ 1, "", "", false, {} }),
               "not loaded: the host crashed while it was loading or soon after (1 time)");
    EXPECT_EQ (CrashPedal::holdReason ({ 2, "", "", false, {} }),
               "not loaded: the host crashed while it was loading or soon after (2 times)");
    // The text for a restore-only suspect leaves the count out, even though it is 3 here.
    EXPECT_EQ (CrashPedal::holdReason ({ 3, "", "", true, {} }),
               "not loaded: the host crashed soon after this and other plugins were loaded; which one caused it is not known");

    // The fields are taken as local time and shortTime shows local time again, so the expected
    // text is the same in every time zone.
    const auto at = juce::Time (2024, 2, 29, 23, 5, 59); // local time
    EXPECT_EQ (CrashPedal::shortTime (at.toISO8601 (true)), "2024-03-29 23:05"); // months count from 0
    EXPECT_EQ (CrashPedal::shortTime ("last Tuesday"), "last Tuesday");

    // A time that cannot be read is shown as it stands. The doubled "last" is the word of the
    // sentence followed by the stored text.
    EXPECT_EQ (CrashPedal::refusal ("Fuzz", { 2, "last Tuesday", "Fuzz", false, {} }),
               "Fuzz was loaded 2 time(s) shortly before the host crashed (last last Tuesday); it may be the cause. "
               "Ask the user first, then pass force: true to load it anyway.");
    EXPECT_EQ (CrashPedal::refusal ("Fuzz", { 1, at.toISO8601 (true), "Fuzz", false, {} }),
               "Fuzz was loaded 1 time(s) shortly before the host crashed (last 2024-03-29 23:05); it may be the cause. "
               "Ask the user first, then pass force: true to load it anyway.");
}

TEST_F (CrashPedalTest, RestoresHoldSuspectsAndBindRestoreOnlyOnesToThisSession)
{
    CrashPedal pedal (data);
    pedal.writeSuspects ({ { "full", { 2, "t", "Full", false, {} } }, { "once", { 1, "t", "Once", true, {} } } });

    EXPECT_FALSE (pedal.holdForRestore ("other"));
    EXPECT_FALSE (pedal.holdForRestore ("FULL")); // ids compare with case
    EXPECT_TRUE (pedal.holdForRestore ("full"));
    // A full suspect is held in whatever session asks, so it is not bound to one.
    EXPECT_TRUE (pedal.suspect ("full")->session.isEmpty());

    EXPECT_TRUE (pedal.holdForRestore ("once"));
    EXPECT_EQ (pedal.suspect ("once")->session, CrashPedal::sessionId());
    EXPECT_TRUE (pedal.sessionFile (CrashPedal::sessionId()).existsAsFile());
    // The binding does not use the suspect up: another restore in the same session is held as
    // well.
    EXPECT_TRUE (pedal.holdForRestore ("once"));

    // A suspect file that cannot be read holds nothing.
    pedal.suspectFile().replaceWithText ("{broken");
    EXPECT_FALSE (pedal.holdForRestore ("full"));
    EXPECT_FALSE (pedal.suspect ("full").has_value());
}

TEST_F (CrashPedalTest, AForcedLoadThatRunsThirtySecondsIsForgiven)
{
    ScopedManualClock time (1000, T0);
    CrashPedal pedal (data);
    pedal.writeSuspects ({ { "a", { 2, iso (T0), "A", false, {} } } });
    pedal.writeHistory ({ { "a", { 1, iso (T0), "A", false, {} } }, { "b", { 1, iso (T0), "B", false, {} } } });

    // Asked before the load is noted, as with a load the user forces. The pedal keeps the request
    // and acts on it when the load has survived.
    pedal.forgiveIfSurvives ("a");
    const auto token = pedal.noteLoading (describe ("a", "A"));
    pedal.noteLoaded (token);
    time.advance (40 * second); // a slow instantiation: still under way
    pedal.tick (clock::epochMs(), -1);
    EXPECT_TRUE (pedal.suspect ("a").has_value());

    pedal.noteSetUp (token);
    const auto setUp = clock::epochMs();
    // One millisecond short of the 30 s, which count from the set-up; the 40 s of instantiation do
    // not help.
    pedal.tick (setUp + 29999, -1);
    EXPECT_TRUE (pedal.suspect ("a").has_value());

    pedal.tick (setUp + 30000, -1);
    // Forgiving removes the id from the suspects and from the history. It was the only suspect, so
    // the file goes too, while b, which nobody forgave, keeps its history entry.
    EXPECT_FALSE (pedal.suspect ("a").has_value());
    EXPECT_FALSE (pedal.suspectFile().exists());
    EXPECT_EQ (pedal.history().count ("a"), 0u);
    EXPECT_EQ (pedal.history().count ("b"), 1u);
}

TEST_F (CrashPedalTest, AForgivingRackThatGoesAwayForgivesNothing)
{
    ScopedManualClock time (1000, T0);
    {
        CrashPedal pedal (data);
        pedal.writeSuspects ({ { "a", { 1, iso (T0), "A", false, {} } } });
        pedal.forgiveIfSurvives ("a");
        pedal.tick (T0 + 29999, -1);
    }
    CrashPedal next (data);
    // By now 60 s have passed, but the request lived in the pedal that is gone and not in the data
    // folder, so the new one has nothing to forgive.
    next.tick (T0 + 60000, -1);
    EXPECT_TRUE (next.suspect ("a").has_value());
}

//==============================================================================
// Real host processes that end while loading

TEST_F (CrashPedalTest, AHostKilledWhileLoadingGetsItsPlugInBlamed)
{
    testing::ChildRun host ({ childProgram(), "crash", data.getFullPathName().toStdString(), "/p/fuzz.vst3", "Fuzz" });
    const auto status = host.wait();
    // Ending by a signal is the point: the child had no chance to clear its marker, so the file is
    // still there to be judged.
    ASSERT_TRUE (WIFSIGNALED (status));
    const auto marker = data.getChildFile ("loading").getChildFile (juce::String (host.pid()) + ".json");
    ASSERT_TRUE (marker.existsAsFile());

    CrashPedal pedal (data);
    EXPECT_EQ (pedal.collectLeftovers(), 1);
    const auto suspect = pedal.suspect ("/p/fuzz.vst3");
    ASSERT_TRUE (suspect.has_value());
    EXPECT_EQ (suspect->count, 1);
    EXPECT_EQ (suspect->name, "Fuzz");
    EXPECT_FALSE (suspect->restoreOnly);
    EXPECT_FALSE (marker.exists());
    EXPECT_TRUE (pedal.holdForRestore ("/p/fuzz.vst3"));
    EXPECT_EQ (CrashPedal::holdReason (*suspect), "not loaded: the host crashed while it was loading or soon after (1 time)");

    // However the path is spelled, it is the same plug-in.
    for (auto* spelling : { "/p/./fuzz.vst3", "/p//fuzz.vst3", "/p/q/../fuzz.vst3" })
    {
        EXPECT_TRUE (pedal.holdForRestore (spelling)) << spelling;
        EXPECT_TRUE (pedal.suspect (spelling).has_value()) << spelling;
    }
    // The match is on the normalised path as a whole, so a name that merely resembles it is not
    // held.
    EXPECT_FALSE (pedal.holdForRestore ("/p/fuzz2.vst3"));
    pedal.forgive ("/p/./fuzz.vst3");
    EXPECT_FALSE (pedal.suspect ("/p/fuzz.vst3").has_value());
}

// Several hosts start at once over one data folder, each judging the leftovers of dead
// processes: every marker is judged once and no host's write drops another's suspect.
TEST_F (CrashPedalTest, HostsJudgingLeftoversAtOnceKeepEverySuspect)
{
    // Ids above the kernel's limit cannot belong to a running process, so the markers count as
    // left by the dead without real crashes. The hosts' first ids lie 1000 apart and each has 25
    // markers, so the ranges do not overlap.
    const auto pidMax = juce::File ("/proc/sys/kernel/pid_max").loadFileAsString().trim().getLargeIntValue();
    ASSERT_GT (pidMax, 0);
    constexpr int hosts = 4, markersEach = 25;

    std::vector<std::unique_ptr<testing::ChildRun>> runs;
    for (int h = 0; h < hosts; ++h)
        runs.push_back (std::make_unique<testing::ChildRun> (std::vector<std::string> {
            childProgram(), "collect", data.getFullPathName().toStdString(),
            std::to_string (pidMax + 1000 * (h + 1)), std::to_string (markersEach) }));
    // All children are started before the first is waited for, otherwise they would run one after
    // the other and not compete for the files.
    for (auto& run : runs)
    {
        const auto status = run->wait();
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
    }

    const auto all = CrashPedal (data).suspects();
    // Four hosts with 25 markers each give 100 suspects. A missing one would mean that one host's
    // write had overwritten another's.
    EXPECT_EQ (all.size(), (size_t) (hosts * markersEach));
    // A marker judged by two hosts would show a count of 2.
    for (const auto& [id, entry] : all)
        EXPECT_EQ (entry.count, 1) << id;
    EXPECT_TRUE (data.getChildFile ("loading").findChildFiles (juce::File::findFiles, false).isEmpty());
}

// A marker claimed by a host that died before judging it is judged by the next.
TEST_F (CrashPedalTest, AMarkerClaimedByADeadHostGoesBackAndIsJudged)
{
    testing::ChildRun host ({ childProgram(), "crash", data.getFullPathName().toStdString(), "/p/claimed.vst3", "C" });
    ASSERT_TRUE (WIFSIGNALED (host.wait()));
    const auto loading = data.getChildFile ("loading");
    const auto marker = loading.getChildFile (juce::String (host.pid()) + ".json");
    // A claim appends the claiming process's id and an extension to the marker's name, for example
    // 4242.json.4242.claimed. Here the same dead id serves as both owner and claimer.
    const auto claimed = loading.getChildFile (marker.getFileName() + "." + juce::String (host.pid()) + ".claimed");
    ASSERT_TRUE (marker.moveFileTo (claimed));

    CrashPedal pedal (data);
    EXPECT_EQ (pedal.collectLeftovers(), 1);
    EXPECT_TRUE (pedal.suspect ("/p/claimed.vst3").has_value());
    EXPECT_FALSE (claimed.exists());
    EXPECT_FALSE (marker.exists());
}

TEST_F (CrashPedalTest, AHostKilledWithACrashReportThatNamesAnother)
{
    testing::ChildRun host ({ childProgram(), "crash", data.getFullPathName().toStdString(), "/p/fuzz.vst3", "Fuzz", "set-up" });
    host.wait();
    reports.getChildFile ("Other.ips").replaceWithText ("{\"pid\": 1}");

    CrashPedal pedal (data);
    // The clock runs 11 s ahead so that the fresh marker is already past the 10 s wait for a
    // report. Without that it would stay for a later start and the last check would fail.
    pedal.setCrashReports ({ reports }, [] { return clock::epochMs() + 11 * second; });
    EXPECT_EQ (pedal.collectLeftovers(), 0);
    EXPECT_TRUE (pedal.suspects().empty());
    EXPECT_FALSE (data.getChildFile ("loading").getChildFile (juce::String (host.pid()) + ".json").exists());
}

TEST_F (CrashPedalTest, AnUncaughtExceptionInAHostBlamesOnlyTheLoadUnderWay)
{
    testing::ChildRun host ({ childProgram(), "throw", data.getFullPathName().toStdString() });
    const auto status = host.wait();
    // The terminate handler writes the twin and then passes on to the default one, which aborts.
    // That is why the signal is SIGABRT.
    ASSERT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGABRT);
    ASSERT_TRUE (twinOf (data, host.pid()).existsAsFile());

    CrashPedal pedal (data);
    EXPECT_EQ (pedal.collectLeftovers(), 1);
    EXPECT_EQ (pedal.suspects().size(), 1u);
    const auto b = pedal.suspect ("/plugins/b.vst3");
    ASSERT_TRUE (b.has_value());
    // The twin ties the crash to the load under way, so b gets full blame at its first crash, and
    // the other loads are not even put into the history.
    EXPECT_FALSE (b->restoreOnly);
    EXPECT_TRUE (pedal.history().empty());
    EXPECT_FALSE (twinOf (data, host.pid()).exists());
}

TEST_F (CrashPedalTest, AForcedLoadTheHostSurvivesOnlyTwentySecondsIsBlamedAgain)
{
    CrashPedal pedal (data);
    pedal.writeSuspects ({ { "/p/fuzz.vst3", { 1, iso (T0), "Fuzz", false, {} } } });

    testing::ChildRun host ({ childProgram(), "forced", data.getFullPathName().toStdString(), "/p/fuzz.vst3" });
    const auto status = host.wait();
    ASSERT_TRUE (WIFSIGNALED (status)) << "exit " << WEXITSTATUS (status);

    EXPECT_EQ (pedal.collectLeftovers(), 1);
    const auto suspect = pedal.suspect ("/p/fuzz.vst3");
    ASSERT_TRUE (suspect.has_value());
    // The child died before the 30 s were over, so the earlier entry was not forgiven and its
    // count of 1 is raised to 2.
    EXPECT_EQ (suspect->count, 2);
    EXPECT_FALSE (suspect->restoreOnly);
}

TEST_F (CrashPedalTest, ARestoreOnlySuspectIsHeldOnlyInTheSessionThatMetIt)
{
    CrashPedal pedal (data);
    // The child uses the real clock, so the entry needs the present time. T0 lies more than 14
    // days back, and the suspect would expire by age before the session could matter.
    pedal.writeSuspects ({ { "/p/a.vst3", { 1, iso (clock::epochMs()), "A", true, {} } } });

    testing::ChildRun host ({ childProgram(), "hold", data.getFullPathName().toStdString(), "/p/a.vst3" });
    // The reply holds the child's session id followed by three flags. Waiting for it also ensures
    // that the suspect is already bound when this process reads the file.
    const auto reply = juce::StringArray::fromTokens (juce::String (host.readLine()), " ", "");
    ASSERT_EQ (reply.size(), 4);
    const auto childSession = reply[0];
    EXPECT_EQ (reply[1], "1");   // held at the first restore
    EXPECT_EQ (reply[2], "1");   // and at the second
    EXPECT_EQ (reply[3], "1");   // bound once
    EXPECT_NE (childSession, CrashPedal::sessionId());
    EXPECT_EQ (pedal.suspect ("/p/a.vst3")->session, childSession);

    // While that host runs, a rack starting elsewhere keeps the suspect as it is.
    EXPECT_EQ (pedal.collectLeftovers(), 0);
    // The suspect is unchanged because the child's heartbeat is fresh and its process still runs.
    EXPECT_EQ (pedal.suspect ("/p/a.vst3")->session, childSession);
    EXPECT_TRUE (pedal.sessionFile (childSession).existsAsFile());

    // Closing the input lets the child end normally. Its session is dead at once, without the
    // heartbeat having to grow old.
    host.closeInput();
    ASSERT_TRUE (WIFEXITED (host.wait()));

    // After it ended, the next start moves the suspect to the history: the plug-in loads.
    EXPECT_EQ (pedal.collectLeftovers(), 0);
    EXPECT_FALSE (pedal.suspect ("/p/a.vst3").has_value());
    EXPECT_FALSE (pedal.holdForRestore ("/p/a.vst3"));
    EXPECT_EQ (pedal.history().count ("/p/a.vst3"), 1u);
    EXPECT_FALSE (pedal.sessionFile (childSession).exists());
}

//==============================================================================
// Racks on several threads

class CrashPedalThreaded : public CrashPedalTest
{
};

TEST_F (CrashPedalThreaded, RacksOnTwoThreadsKeepEachOthersLoads)
{
    CrashPedal first (data), second (data);
    constexpr int loadsEach = 40;

    // The prefixes give ids a0 to a39 and b0 to b39, so no load can stand in for another and a
    // lost write shows up in the count.
    auto rack = [] (CrashPedal& pedal, const char* prefix) {
        for (int i = 0; i < loadsEach; ++i)
        {
            const auto token = pedal.noteLoading (describe (juce::String (prefix) + juce::String (i), "P"));
            pedal.noteLoaded (token);
            pedal.noteSetUp (token);
            pedal.forgiveIfSurvives ("nothing");
            // Runs on the real clock with loads far younger than 30 s, so tick is exercised next
            // to the writes without removing a load.
            pedal.tick (clock::epochMs(), -1);
        }
    };
    std::thread one (rack, std::ref (first), "a");
    std::thread two (rack, std::ref (second), "b");
    // The tools queue suspects for forgiveness on the message thread while the rack's
    // loads come and go elsewhere.
    std::thread forgiver ([&] {
        for (int i = 0; i < 200; ++i)
            first.forgiveIfSurvives ("x" + juce::String (i));
    });
    one.join();
    two.join();
    forgiver.join();

    // The shared marker has the loads of both pedals, 80 in all, while currentLoads gives only the
    // 40 of its own pedal.
    EXPECT_EQ (markerIds (first.markerFile()).size(), 2 * loadsEach);
    EXPECT_EQ (first.currentLoads().size(), (size_t) loadsEach);

    // Both clear at the same time. Whichever comes last has to see that no loads remain and delete
    // the file.
    std::thread clearOne ([&] { first.clearMarker(); });
    second.clearMarker();
    clearOne.join();
    EXPECT_FALSE (first.markerFile().exists());
}
}
