/*
 * Drives ClientStatus against a local HTTP service: a check is started, poll() is called until
 * nothing is in flight, and then toVar(), openUpdate() and dismissNotice() are compared with exact
 * JSON. A Rig owns the service, the configuration that leads to it, the dismissal file and a
 * recording browser callback. The callback refers to the Rig, so a Rig must be declared before the
 * status objects it makes. Notice cleaning needs no service and is tested on hand-made JSON, and
 * the last test swaps the callback for a fake xdg-open found through PATH.
 */
#include "chat/ClientStatus.h"
#include "tests/chat/FakeService.h"
#include "tests/chat/HostedTestSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/Scratch.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace dorvel::testing
{
namespace
{
    using Reply = FakeService::Reply;
    const juce::String ellipsis = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

    // A fake service named by chat.json, a dismissal file beside it, and a browser
    // that only records what it was asked to open.
    struct Rig
    {
        // The members are already built here: the service has its port and the variable names the
        // file, so only the file's text is left to write. allow_local_http is needed because the
        // endpoint is plain HTTP.
        Rig()
        {
            config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + service.endpoint()
                                    + R"(", "access_token": "tok", "allow_local_http": true})");
        }

        // Each call makes a separate status, but they share one dismissal file, which lets a test
        // act as several racks. The callback records the address before it returns browserWorks,
        // so a failed opening is recorded too.
        std::unique_ptr<ClientStatus> status()
        {
            auto s = std::make_unique<ClientStatus> ([this] (const juce::String& url) {
                opened.add (url);
                return browserWorks;
            });
            s->setNoticeDismissalFile (dismissal);
            return s;
        }

        // A later call replaces the earlier answer. The values are captured by copy because the
        // script runs later, on a connection thread of the service.
        void answer (const juce::String& body, int code = 200)
        {
            service.on ("/v1/client-status", [body, code] (const FakeService::Request&) { return Reply::json (code, body); });
        }

        // Checks once and waits until the answer was taken over.
        void check (ClientStatus& s)
        {
            // A failed ASSERT leaves only this helper; the calling test goes on to its next line.
            ASSERT_TRUE (s.checkClientStatus());
            ASSERT_TRUE (pumpUntil ([&] {
                s.poll();
                return ! s.inFlight();
            }));
        }

        // Order matters: folder comes before the files inside it, and config before env, which
        // takes its path.
        FakeService service;
        ScratchFolder folder;
        juce::File config { folder / "chat.json" };
        juce::File dismissal { (folder / "data").getChildFile ("notice-dismissed.txt") };
        ScopedEnv env { "DORVEL_CHAT_CONFIG", config.getFullPathName().toStdString() };
        juce::StringArray opened;
        bool browserWorks = true;
    };

    const juce::String offer = R"({"latest": "0.3.0", "downloadUrl": "https://example.com/get", "updateAvailable": true,)"
                               R"( "updateRequired": false, "message": "New", "notice": {"id": "n1", "level": "warning", "text": "Hello"}})";
}

TEST (ClientStatusThreaded, NoticesAreCleanedShortenedAndGivenStableIds)
{
    const auto rlo = juce::String::charToString (0x202e);
    // The tab, the line breaks with the U+202E mark and the outer blanks shrink to single spaces
    // or nothing. An id with hyphen, dot and underscore is kept, and a missing level becomes
    // "info".
    const auto notice = ClientStatus::noticeFrom (jsonObject ({ { "id", "n-1.a_b" }, { "text", "  one\ttwo\r\n\r\n" + rlo + "three  " } }));
    EXPECT_EQ (oneLineJson (notice), R"({"id": "n-1.a_b", "level": "info", "text": "one two three"})");

    const auto long250 = juce::String::repeatedString ("abcd ", 50);
    const auto shortened = ClientStatus::noticeFrom (jsonObject ({ { "text", long250 }, { "level", "warning" } }));
    // Of the 250 characters the first 199 are 39 groups of five (195) plus one "abcd", so trimEnd
    // removes nothing and the result is 200 characters with its ellipsis.
    EXPECT_EQ (shortened["text"].toString(), long250.substring (0, 199).trimEnd() + ellipsis);
    EXPECT_EQ (shortened["level"].toString(), "warning");

    // Neither id is usable: one has a space, the other 65 characters. The substitute depends on
    // the cleaned text, which is "Same text" for both, so the ids agree although the levels were
    // given differently. The limit of 18 is "t-" and up to 16 hex digits.
    const auto a = ClientStatus::noticeFrom (jsonObject ({ { "id", "has space" }, { "text", "Same text" }, { "level", "Warning" } }));
    const auto b = ClientStatus::noticeFrom (jsonObject ({ { "id", juce::String::repeatedString ("x", 65) }, { "text", "Same\ttext" } }));
    EXPECT_TRUE (a["id"].toString().startsWith ("t-"));
    EXPECT_LE (a["id"].toString().length(), 18);
    EXPECT_TRUE (a["id"].toString().substring (2).containsOnly ("0123456789abcdef"));
    EXPECT_EQ (a["id"], b["id"]);
    // Levels are matched by exact case, so "Warning" falls back to "info".
    EXPECT_EQ (a["level"].toString(), "info");

    for (const auto& bad : { juce::var(), juce::var ("text"), jsonObject ({ { "text", 5 } }), jsonObject ({ { "text", " \t\r\n" } }) })
        EXPECT_TRUE (ClientStatus::noticeFrom (bad).isVoid()) << oneLineJson (bad);
}

TEST (ClientStatusThreaded, AnAnswerBringsAnUpdateOfferAndANotice)
{
    Rig rig;
    rig.answer (offer);
    auto status = rig.status();
    EXPECT_EQ (oneLineJson (status->toVar()), "{}");
    ASSERT_TRUE (status->checkClientStatus());
    EXPECT_FALSE (status->checkClientStatus()); // one request at a time
    ASSERT_TRUE (pumpUntil ([&] {
        status->poll();
        return ! status->inFlight();
    }));
    // The download address is not part of what the page sees; openUpdate() takes it from the
    // status itself.
    EXPECT_EQ (oneLineJson (status->toVar()),
               R"({"update": {"latest": "0.3.0", "updateAvailable": true, "updateRequired": false, "message": "New"}, )"
               R"("notice": {"id": "n1", "level": "warning", "text": "Hello"}})");

    const auto requests = rig.service.requests();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].requestLine, "POST /v1/client-status HTTP/1.1");
    EXPECT_EQ (requests[0].bodyText(), "{}");
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");

    EXPECT_EQ (oneLineJson (status->openUpdate()), R"({"ok": true})");
    EXPECT_EQ (rig.opened, juce::StringArray ({ "https://example.com/get" }));
    rig.browserWorks = false;
    EXPECT_EQ (oneLineJson (status->openUpdate()), R"({"ok": false, "error": "Could not open the download page."})");

    // A failed check keeps what the page shows.
    rig.answer ("busy", 503);
    rig.check (*status);
    EXPECT_TRUE (status->toVar().hasProperty ("update"));
    EXPECT_TRUE (status->toVar().hasProperty ("notice"));

    // An answer without a usable notice clears it.
    rig.answer (R"({"latest": "0.3.0", "downloadUrl": "https://example.com/get", "notice": {"text": ""}})");
    rig.check (*status);
    EXPECT_FALSE (status->toVar().hasProperty ("notice"));
}

TEST (ClientStatusThreaded, AnUnsafeDownloadAddressHoldsNoOffer)
{
    Rig rig;
    auto status = rig.status();
    // Each address breaks one rule: plain HTTP, 301 characters (20 before the 281 letters), a user
    // name, a space, and a scheme in capitals.
    for (const auto& url : { juce::String ("http://example.com/get"), "https://example.com/" + juce::String::repeatedString ("a", 281),
                             juce::String ("https://user@example.com/get"), juce::String ("https://example.com/a b"),
                             juce::String ("HTTPS://example.com/get") })
    {
        SCOPED_TRACE (url);
        rig.answer (oneLineJson (jsonObject ({ { "latest", "0.3.0" }, { "downloadUrl", url } })));
        rig.check (*status);
        EXPECT_FALSE (status->toVar().hasProperty ("update"));
        EXPECT_EQ (oneLineJson (status->openUpdate()), R"({"ok": false, "error": "No update to download."})");
    }
    // Here the address is usable and the version, with 17 characters, is what fails.
    rig.answer (R"({"latest": "12345678901234567", "downloadUrl": "https://example.com/get"})");
    rig.check (*status);
    EXPECT_FALSE (status->toVar().hasProperty ("update"));
    EXPECT_TRUE (rig.opened.isEmpty());
}

TEST (ClientStatusThreaded, WithoutAUsableConfigurationNothingIsAsked)
{
    Rig rig;
    rig.config.replaceWithText (R"({"engine": "hosted", "endpoint": ")" + rig.service.endpoint() + R"(", "access_token": "tok"})");
    auto status = rig.status();
    EXPECT_FALSE (status->checkClientStatus()); // plain HTTP without allow_local_http
    rig.config.replaceWithText (R"({"engine": "claude-code"})");
    EXPECT_FALSE (status->checkClientStatus());
    EXPECT_TRUE (rig.service.requests().empty());
    EXPECT_EQ (oneLineJson (status->toVar()), "{}");
}

TEST (ClientStatusThreaded, AHiddenNoticeStaysHiddenForEveryRackSharingTheFile)
{
    Rig rig;
    rig.answer (offer);
    auto first = rig.status();
    auto second = rig.status();
    // Both must show the notice before it is dismissed, or the later poll of the second would have
    // nothing to take away.
    rig.check (*first);
    rig.check (*second);
    ASSERT_TRUE (second->toVar().hasProperty ("notice"));

    EXPECT_EQ (oneLineJson (first->dismissNotice ("")), R"({"ok": false, "error": "No notice to hide."})");
    EXPECT_EQ (oneLineJson (first->dismissNotice (juce::String::repeatedString ("x", 65))),
               R"({"ok": false, "error": "No notice to hide."})");
    EXPECT_EQ (oneLineJson (first->dismissNotice (" n1 ")), R"({"ok": true})");
    EXPECT_FALSE (first->toVar().hasProperty ("notice"));
    EXPECT_EQ (rig.dismissal.loadFileAsString(), "n1\r\n");

    // Nobody told the second status of the dismissal; it learns of it from the shared file by
    // polling, without another check.
    second->poll();
    EXPECT_FALSE (second->toVar().hasProperty ("notice"));
    auto third = rig.status();
    rig.check (*third);
    EXPECT_FALSE (third->toVar().hasProperty ("notice"));
    EXPECT_TRUE (third->toVar().hasProperty ("update"));

    // A file of more than 256 bytes is not read.
    rig.dismissal.replaceWithText (juce::String::repeatedString ("y", 300));
    auto fourth = rig.status();
    rig.check (*fourth);
    EXPECT_TRUE (fourth->toVar().hasProperty ("notice"));
}

TEST (ClientStatusThreaded, DestroyedWithARequestInFlight)
{
    Rig rig;
    rig.service.otherwise ([] (const FakeService::Request&) {
        auto r = Reply::json (200, "{}");
        r.silent = true;
        return r;
    });
    auto status = rig.status();
    ASSERT_TRUE (status->checkClientStatus());
    // The service records a request before it answers, so from here on the client is waiting for a
    // reply and no longer connecting.
    ASSERT_TRUE (pumpUntil ([&] { return rig.service.requests().size() == 1; }));
    const auto started = juce::Time::getMillisecondCounterHiRes();
    status.reset();
    // One watchdog step (25 ms) in the aim; the bound leaves a busy machine room and
    // stays far below the request's own 30 s time-out, which a join without the cancel waits for.
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 20000.0);
}

// The system's browser: xdg-open gets the address as its one argument, and neither
// a thread nor a child of the plug-in is left waiting for it (a browser may outlive
// the rack, and the host may unload the plug-in's code meanwhile).
TEST (ClientStatusThreaded, TheBrowserIsStartedWithoutAThreadOrAChildLeftBehind)
{
    Rig rig;
    rig.answer (offer);
    ScratchFolder bin;
    const auto record = bin / "opened.txt";
    const auto fake = (bin / "browser").getChildFile ("xdg-open");
    ASSERT_TRUE (fake.getParentDirectory().createDirectory());
    // The script notes its argument count, first argument and parent process in a .part file and
    // renames it, so opened.txt appears only when complete. The sleep keeps it alive for a while,
    // as a browser would be. Plain newlines are asked for because JUCE writes CR LF by default,
    // and the CR would become part of the interpreter's name.
    ASSERT_TRUE (fake.replaceWithText ("#!/bin/sh\necho \"$#|$1|$PPID\" > '" + record.getFullPathName() + ".part'\n"
                                       "mv '" + record.getFullPathName() + ".part' '" + record.getFullPathName() + "'\nsleep 2\n", false, false, "\n"));
    ASSERT_TRUE (fake.setExecutePermission (true));

    const auto threads = [] { return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories); };
    {
        // The fake comes first to win over an installed xdg-open; /usr/bin and /bin stay for the
        // script's mv and sleep.
        const ScopedEnv path ("PATH", (fake.getParentDirectory().getFullPathName() + ":/usr/bin:/bin").toStdString());
        auto status = std::make_unique<ClientStatus>();
        rig.check (*status);
        const auto before = threads();
        EXPECT_EQ (oneLineJson (status->openUpdate()), R"({"ok": true})");
        status.reset();
        // Not compared for equality, since destroying the status may end threads that were counted
        // before.
        EXPECT_LE (threads(), before);
    }
    ASSERT_TRUE (pumpUntil ([&] { return record.existsAsFile(); }, 20000));
    juce::StringArray fields;
    fields.addTokens (record.loadFileAsString().trim(), "|", "");
    ASSERT_EQ (fields.size(), 3);
    EXPECT_EQ (fields[0], "1");
    EXPECT_EQ (fields[1], "https://example.com/get");
    // Its parent was the short-lived shell (or, once that ended, the system): not this process.
    EXPECT_NE (fields[2].getIntValue(), (int) getpid());

    // Without xdg-open the page hears that it could not be opened.
    const ScopedEnv path ("PATH", bin.file().getChildFile ("empty").getFullPathName().toStdString());
    // PATH now names only a folder that was not created, so neither the fake nor an installed
    // xdg-open is found.
    auto status = std::make_unique<ClientStatus>();
    rig.check (*status);
    EXPECT_EQ (oneLineJson (status->openUpdate()), R"({"ok": false, "error": "Could not open the download page."})");
}
}
