/*
 * Loads damaged, foreign and oversized project states into a session and checks the status, the
 * errors and the slots that result. One good state, saved from a rack with two slots, is the raw
 * material: most cases change a member or a piece of its text and load the result into a fresh rig
 * that already has one running slot. A shared loop then checks that audio still runs and that a
 * save gives back what the host had stored. A second test checks that a huge slot list costs no
 * extra work.
 */
#include "tests/rack/SessionTestSupport.h"

#include <functional>

namespace dorvel::testing
{
namespace
{
    PluginScript named (PluginScript s, const juce::String& name) { return s.named (name); }

    juce::MemoryBlock rawBytes (const std::string& bytes) { return juce::MemoryBlock (bytes.data(), bytes.size()); }

    // Returns a changed deep copy, so the good state shared by the cases stays intact. An
    // undefined value removes the member instead of setting it. The first argument has to hold an
    // object, as its pointer is used unchecked.
    juce::var withMember (const juce::var& object, const char* key, const juce::var& value)
    {
        auto copy = object.clone();
        if (value.isUndefined())
            copy.getDynamicObject()->removeProperty (key);
        else
            copy.getDynamicObject()->setProperty (key, value);
        return copy;
    }

    juce::MemoryBlock stateBytes (const juce::var& state) { return blockOfText (oneLineJson (state)); }

    juce::String nestedValue (int levels)
    {
        return juce::String::repeatedString ("[", levels) + juce::String::repeatedString ("]", levels);
    }
}

// Damaged project states: each gives its error or its placeholders, the rack
// keeps running, and nothing the host saved is lost.
TEST (ProjectStateBadInput, DamagedStatesGiveTheirErrorKeepTheRackRunningAndLoseNothing)
{
    auto a = registerScript (named (scripts::gain(), "Bad A"));
    auto b = registerScript (named (scripts::gain(), "Bad B"));
    auto running = registerScript (named (scripts::gain(), "Running"));

    juce::var good;
    {
        SessionRig source;
        source.rig.add (a);
        source.rig.add (b);
        // The refresh has to come before the save: it publishes the rack's current state, which
        // the save then hands out.
        source.session->refresh();
        good = parseState (source.save());
    }
    const auto goodText = oneLineJson (good);
    const auto slotA = good["slots"][0];
    const auto slotB = good["slots"][1];
    auto slotsOf = [] (std::initializer_list<juce::var> items) { return juce::var (juce::Array<juce::var> (items)); };

    // Sixteen copies of A and then one B at index 16, so an error naming Bad B proves that the
    // last entry was the one dropped.
    juce::Array<juce::var> seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen.add (i == 16 ? slotB : slotA);
    const auto unknown = RackPreset::slotVar (missingPlugin ("Unknown X"), "", false, nullptr, {}, false, {});
    auto damagedState = [&] (const char* text) { return withMember (good, "slots", slotsOf ({ withMember (slotA, "state_b64", text), slotB })); };

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        int status;
        juce::StringArray errors; // each expected error starts with its text
        int slots;                // after the restore; -1: the rack as it was
        std::function<void (SessionRig&)> check;
    };
    const auto failed = SessionState::restoreFailed;
    const auto done = SessionState::restoreDone;
    const juce::StringArray notOurs { "state is not Sonivane JSON" };

    std::vector<Case> cases;
    cases.push_back ({ "not JSON", blockOfText ("this is not JSON at all"), failed, notOurs, -1, {} });
    cases.push_back ({ "truncated", blockOfText (goodText.substring (0, goodText.length() / 2)), failed, notOurs, -1, {} });
    // Cuts off the last two characters and adds c3, the first byte of a two-byte UTF-8 character
    // whose second byte never comes.
    cases.push_back ({ "cut inside a character", rawBytes (goodText.dropLastCharacters (2).toStdString() + "\xc3"), failed,
                       notOurs, -1, {} });
    cases.push_back ({ "only a zero byte", rawBytes (std::string (1, '\0')), failed, notOurs, -1, {} });
    // The state object itself counts as one level, so 64 nested lists make 65 and are refused,
    // while the 63 of the next case make 64 and still load. Dropping the last character removes
    // the closing brace to make room for the extra member.
    cases.push_back ({ "nested 65 deep", blockOfText (goodText.dropLastCharacters (1) + ", \"x\": " + nestedValue (64) + "}"),
                       failed, notOurs, -1, {} });
    cases.push_back ({ "nested 64 deep", blockOfText (goodText.dropLastCharacters (1) + ", \"x\": " + nestedValue (63) + "}"),
                       done, {}, 2, {} });
    cases.push_back ({ "a list", blockOfText ("[1, 2]"), failed, notOurs, -1, {} });
    cases.push_back ({ "no version", stateBytes (withMember (good, "version", juce::var::undefined())), failed, notOurs, -1, {} });
    cases.push_back ({ "version 0", stateBytes (withMember (good, "version", 0)), failed, notOurs, -1, {} });
    // Text and flags are refused although a juce::var would convert both "1" and true to the
    // number 1, so the type is checked before the value.
    cases.push_back ({ "version as text", stateBytes (withMember (good, "version", "1")), failed, notOurs, -1, {} });
    cases.push_back ({ "version as a flag", stateBytes (withMember (good, "version", true)), failed, notOurs, -1, {} });
    cases.push_back ({ "version 3", stateBytes (withMember (good, "version", 3)), failed,
                       { "state was saved by a newer Sonivane (version 3)" }, -1, {} });
    // The fraction is cut off in the message: 3.7 is reported as version 3.
    cases.push_back ({ "version 3.7", stateBytes (withMember (good, "version", 3.7)), failed,
                       { "state was saved by a newer Sonivane (version 3)" }, -1, {} });
    cases.push_back ({ "version 1.5", stateBytes (withMember (good, "version", 1.5)), done, {}, 2, {} });
    cases.push_back ({ "no slot list", stateBytes (withMember (good, "slots", juce::var::undefined())), failed,
                       { "state has no slot list" }, -1, {} });
    cases.push_back ({ "slots as an object", stateBytes (withMember (good, "slots", jsonObject ({ { "0", slotA } }))), failed,
                       { "state has no slot list" }, -1, {} });
    // Members of the wrong type do not fail the restore. Gain and pan end at 0 and the name reads
    // Rack, while the track value comes through as it was.
    cases.push_back ({ "wrong member types",
                       stateBytes (withMember (withMember (withMember (withMember (good, "output_gain_db", "loud"), "pan",
                                                                       juce::var (juce::Array<juce::var> { 1 })),
                                                           "instance_name", 5),
                                               "track", "x")),
                       done, {}, 2,
                       [] (SessionRig& s)
                       {
                           EXPECT_EQ (s.chain().outputGainDb(), 0.0f);
                           EXPECT_EQ (s.chain().pan(), 0.0f);
                           EXPECT_EQ (s.name, "Rack");
                           EXPECT_EQ (s.track.toString(), "x");
                       } });
    // Both numbers are finite as doubles but beyond the largest float, about 3.4e38. They end at 0
    // and are not pulled to the nearest limit.
    cases.push_back ({ "gain beyond a float", stateBytes (withMember (withMember (good, "output_gain_db", 1e300), "pan", -1e39)),
                       done, {}, 2,
                       [] (SessionRig& s)
                       {
                           EXPECT_EQ (s.chain().outputGainDb(), 0.0f);
                           EXPECT_EQ (s.chain().pan(), 0.0f);
                       } });
    // Five unusable entries come before a good one. Each becomes a placeholder in its own
    // position, so the errors count from slot 0 to 4 and the rack has six slots.
    cases.push_back ({ "slot entries of the wrong type",
                       stateBytes (withMember (good, "slots",
                                               slotsOf ({ 5, "text", juce::var(), jsonObject ({ { "plugin", 7 } }),
                                                          jsonObject ({ { "plugin", "<PLUGIN name=\"x\"" } }), slotA }))),
                       done,
                       { "slot 0 (unknown plugin): bad plugin description", "slot 1 (unknown plugin): bad plugin description",
                         "slot 2 (unknown plugin): bad plugin description", "slot 3 (unknown plugin): bad plugin description",
                         "slot 4 (unknown plugin): bad plugin description" },
                       6, {} });
    cases.push_back ({ "17 slots", stateBytes (withMember (good, "slots", seventeen)), done,
                       { "slots after 16 were dropped: Bad B" }, 16, {} });
    cases.push_back ({ "an unknown plug-in", stateBytes (withMember (good, "slots", slotsOf ({ slotA, unknown }))), done,
                       { "slot 1 (Unknown X): " }, 2,
                       [] (SessionRig& s)
                       {
                           EXPECT_EQ (s.session->restoreSummary(), "restored 2 slots; 1 plugin missing: Unknown X (kept)");
                       } });
    // In JUCE's text form of a memory block the byte count stands before the dot, so the first
    // three give a negative, an enormous and a too large count for four characters of data. The
    // plug-in still loads and no error is reported.
    for (auto* text : { "-5.AAAA", "99999999999999999.AAAA", "400.AAAA", "not base64", "" })
        cases.push_back ({ "damaged state_b64", stateBytes (damagedState (text)), done, {}, 2,
                           [] (SessionRig& s) { EXPECT_FALSE (s.chain().slots()[0].placeholder); } });

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_FALSE (c.bytes.isEmpty());
        SessionRig s;
        s.rig.add (running);
        s.session->refresh();
        const auto uidsBefore = s.chain().uids();

        s.load (c.bytes);
        EXPECT_EQ (s.session->restoreStatus(), c.status);
        const auto errors = s.session->restoreErrors();
        ASSERT_EQ (errors.size(), c.errors.size()) << errors.joinIntoString ("\n");
        for (int i = 0; i < errors.size(); ++i)
            EXPECT_TRUE (errors[i].startsWith (c.errors[i])) << errors[i];
        if (c.slots < 0)
        {
            // Comparing uids and not just the count shows that the same slots stayed, not equal
            // ones built anew.
            EXPECT_EQ (s.chain().uids(), uidsBefore);
        }
        else
        {
            EXPECT_EQ (s.chain().numSlots(), c.slots);
        }
        if (c.check)
            c.check (s);

        // The rack keeps running: every live slot processes a block.
        AudioSide audio (s.chain());
        audio.block();
        // Placeholders have no plug-in to run, so the unknown plug-in case has two slots but
        // expects one run.
        int live = 0;
        for (auto& info : s.chain().slots())
            live += info.placeholder ? 0 : 1;
        EXPECT_EQ (audio.ran.load(), live);

        // Nothing the host saved is lost: a failed restore hands the host's bytes
        // back; a done one keeps every placeholder's saved object, also after
        // the rack publishes itself again.
        if (c.status == failed)
        {
            // The host's bytes come back exactly, even where they were not readable as JSON. They
            // are held just until the next refresh, which replaces them with the rack's own state.
            EXPECT_TRUE (s.save() == c.bytes);
            s.session->refresh();
            EXPECT_FALSE (s.save() == c.bytes);
        }
        else
        {
            const auto saved = parseState (c.bytes)["slots"];
            s.session->refresh();
            const auto again = parseState (s.save())["slots"];
            // Position in the newly saved list, which can lag behind the slot index because a
            // placeholder with nothing saved is not written. If slot 2 is such a one, slot 3 is
            // compared with again[2] but saved[3].
            int written = 0;
            for (auto& info : s.chain().slots())
            {
                if (info.placeholder && ! info.saved.isVoid())
                {
                    // Compared as text, because two juce::var objects are equal just when they
                    // share the same object.
                    EXPECT_EQ (oneLineJson (again[written]), oneLineJson (saved[info.index]));
                }
                written += info.placeholder && info.saved.isVoid() ? 0 : 1;
            }
        }
    }
}

TEST (ProjectStateBadInput, AHugeSlotListCostsNoMoreLookUpsThanTheCap)
{
    juce::Array<juce::var> slots;
    for (int i = 0; i < 20000; ++i)
        slots.add (RackPreset::slotVar (missingPlugin ("Many " + juce::String (i)), "", false, nullptr, {}, false, {}));

    SessionRig s;
    int lookUps = 0, holds = 0;
    s.chain().setMovedPluginLookup ([&] (const juce::PluginDescription&) -> std::optional<juce::PluginDescription>
    {
        ++lookUps;
        return std::nullopt;
    });
    s.chain().setHoldReasonHook ([&] (const juce::PluginDescription&)
    {
        ++holds;
        return juce::String();
    });
    s.load (blockOfText (oneLineJson (jsonObject ({ { "version", 1 }, { "slots", slots } }))));
    EXPECT_EQ (s.chain().numSlots(), 16);
    // The list is cut to 16 before the hooks are asked; cutting it afterwards would give 20000
    // calls here.
    EXPECT_EQ (lookUps, 16);
    EXPECT_EQ (holds, 16);
    // The sixteen kept placeholders report one error each at indexes 0 to 15, so the notice about
    // dropped slots is at 16. It starts with the first entry past the cap.
    EXPECT_TRUE (s.session->restoreErrors()[16].startsWith ("slots after 16 were dropped: Many 16, Many 17, "));
}
}
