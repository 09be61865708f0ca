/*
 * Checks the value names, read-only marks and held values that AuValueStrings gets from an Audio
 * Unit, using scripted plug-ins in place of real ones. A PluginScript lists the parameters, host
 * turns it into an instance, and the format name "AudioUnit" decides whether forInstance gives a
 * valid table. Lookups of names and read-only marks go through that table, while heldValue asks
 * the instance directly and syncValues needs both. To create drift, a test changes the value on
 * the unit's side and leaves the host's parameter alone.
 */
#include "rack/AuValueStrings.h"
#include "tests/rack/ParamKinds.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
using namespace testing;
using AU = AudioToolboxStandIn;
using Entry = AU::ValueStrings::Entry;

// Builds a list entry by entry, for the cases that mix texts with null or other entries; plain
// lists of texts use ofTexts.
AU::ValueStrings strings (std::vector<Entry> entries)
{
    AU::ValueStrings v;
    v.entries = std::move (entries);
    return v;
}

Entry text (const char* t) { return { Entry::Kind::text, t }; }

// A parameter is read-only if it carries the meter flag, whatever else is set, or if it is
// readable but not writable. Having neither access flag, or only the writable one, does not make
// it so.
TEST (AuValueStrings, ReadOnlyRule)
{
    struct Row { juce::uint32 flags; bool readOnly; };
    const Row rows[] = {
        { AU::isReadableFlag, true },
        { AU::isReadableFlag | AU::isWritableFlag, false },
        { AU::isWritableFlag | AU::meterReadOnlyFlag, true },
        { AU::isReadableFlag | AU::isWritableFlag | AU::meterReadOnlyFlag, true },
        { AU::isWritableFlag, false },
        { 0, false },
    };
    for (auto& row : rows)
        EXPECT_EQ (AuValueStrings::readOnlyFlags (row.flags), row.readOnly) << row.flags;
}

// With no format name given, the table is marked invalid but still has one blank entry per
// parameter, so indexing it stays within bounds. Lookups give nothing and a sync does nothing.
TEST (AuValueStrings, OtherFormatsGiveAnInvalidTable)
{
    auto h = host (kindsScript());
    const auto table = AuValueStrings::forInstance (*h.instance);

    EXPECT_FALSE (table.valid);
    ASSERT_EQ ((int) table.names.size(), kCount);
    ASSERT_EQ ((int) table.readOnly.size(), kCount);
    for (int i = 0; i < kCount; ++i)
    {
        EXPECT_TRUE (table.names[(size_t) i].isEmpty());
        EXPECT_FALSE (table.readOnly[(size_t) i]);
        EXPECT_EQ (AuValueStrings::namesFor (&table, i), nullptr);
        EXPECT_FALSE (AuValueStrings::isReadOnly (&table, i));
        EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, i).has_value());
    }
    EXPECT_FALSE (AuValueStrings::syncValues (*h.instance, table));
}

// Names are taken only if there is one for each position, each entry is a text and at least one is
// not blank. Four names for three positions give none, and neither does a null entry in the
// middle. Accepted names are trimmed, and a single empty one among them is kept, as in "Padded".
TEST (AuValueStrings, TableOfAnAudioUnit)
{
    PluginScript s;
    s.name = "Value Strings AU";
    s.params = {
        /* 0 */ ParamScript::lowMidHigh ("Mode"),
        /* 1 */ ParamScript::lowMidHigh ("Too Many").withAuValueStrings (AU::ValueStrings::ofTexts ({ "a", "b", "c", "d" })),
        /* 2 */ ParamScript::lowMidHigh ("All Empty").withAuValueStrings (AU::ValueStrings::ofTexts ({ "", " ", "" })),
        /* 3 */ ParamScript::lowMidHigh ("Null Entry").withAuValueStrings (strings ({ text ("a"), { Entry::Kind::null, {} }, text ("c") })),
        /* 4 */ ParamScript::lowMidHigh ("Other Entry").withAuValueStrings (strings ({ text ("a"), { Entry::Kind::other, {} }, text ("c") })),
        /* 5 */ ParamScript::lowMidHigh ("Padded").withAuValueStrings (AU::ValueStrings::ofTexts ({ " Low ", "\tMid", "" })),
        /* 6 */ ParamScript::indexSwitch ("Wide", 65).withAuValueStrings (AU::ValueStrings::ofTexts ({})),
        /* 7 */ ParamScript::lowMidHigh ("Named Id").withId ("mode").withAuFlags (AU::isReadableFlag),
        /* 8 */ ParamScript::meter ("Meter"),
        /* 9 */ ParamScript::lowMidHigh ("No Info").withoutAuInfo().withAuFlags (AU::isReadableFlag),
        /* 10 */ ParamScript::lowMidHigh ("Null Array"),
        /* 11 */ ParamScript::indexSwitch ("Index", 3),
    };
    {
        AU::ValueStrings nullArray;
        nullArray.isNull = true;
        nullArray.entries = { text ("a"), text ("b"), text ("c") };
        // The list holds three good names, so only the null mark can be the cause of its refusal.
        s.params[10].auValueStrings = nullArray;

        juce::StringArray many;
        for (int i = 0; i < 65; ++i)
            many.add ("p" + juce::String (i));
        // Replaces the empty list given above with 65 names, the same number the parameter was
        // made with. The count fits, so the refusal comes from the length of the list.
        s.params[6].auValueStrings = AU::ValueStrings::ofTexts (many);
    }

    auto h = host (s, "AudioUnit");
    const auto table = AuValueStrings::forInstance (*h.instance);
    ASSERT_TRUE (table.valid);

    const std::vector<juce::StringArray> names {
        { "Low", "Mid", "High" }, {}, {}, {}, {}, { "Low", "Mid", "" }, {}, {}, {},
        { "Low", "Mid", "High" }, // the info cannot be read, the value strings can
        {}, {},
    };
    // Parameters 7 and 9 have only the readable flag, which the flag rule alone would call
    // read-only. They stay false because the id of one is no number and the info of the other
    // cannot be read.
    const std::vector<bool> readOnly { false, false, false, false, false, false, false, false, true, false, false, false };

    for (size_t i = 0; i < names.size(); ++i)
    {
        EXPECT_EQ (table.names[i], names[i]) << i;
        EXPECT_EQ (table.readOnly[i], readOnly[i]) << i;
        // Having no names is reported as a null pointer, not as a pointer to an empty list.
        const auto* found = AuValueStrings::namesFor (&table, (int) i);
        EXPECT_EQ (found != nullptr, ! names[i].isEmpty()) << i;
    }

    // A missing table, a negative index and the index just past the twelve parameters must all be
    // answered without a failure. The read-only check on a missing table uses index 8, the one
    // that is true in the real table.
    EXPECT_EQ (AuValueStrings::namesFor (nullptr, 0), nullptr);
    EXPECT_EQ (AuValueStrings::namesFor (&table, -1), nullptr);
    EXPECT_EQ (AuValueStrings::namesFor (&table, 12), nullptr);
    EXPECT_FALSE (AuValueStrings::isReadOnly (nullptr, 8));
    EXPECT_FALSE (AuValueStrings::isReadOnly (&table, -1));
    EXPECT_FALSE (AuValueStrings::isReadOnly (&table, 12));

    // A parameter whose id is no number is never asked.
    EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, 7).has_value());
    EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, 9).has_value()); // info unreadable
    EXPECT_TRUE (AuValueStrings::heldValue (*h.instance, 0).has_value());
}

// The held value is mapped as (raw - minimum) / (maximum - minimum) and limited to 0..1. Over -24
// to 24, -12 gives 12 / 48 = 0.25, while 40 would give 64 / 48 and is cut to 1.
TEST (AuValueStrings, HeldValuesAreNormalisedAndClamped)
{
    PluginScript s;
    s.name = "Held AU";
    s.params = {
        ParamScript::decibels ("Gain", -24.0, 24.0, 0.0).withAuRange (-24.0f, 24.0f),
        ParamScript::linear ("Flat").withAuRange (1.0f, 1.0f),
    };
    auto h = host (s, "AudioUnit");
    auto* unit = h.plugin().audioUnit();
    ASSERT_NE (unit, nullptr);

    EXPECT_FLOAT_EQ (*AuValueStrings::heldValue (*h.instance, 0), 0.5f);

    struct Row { float raw; float normalised; };
    const Row rows[] = { { -12.0f, 0.25f }, { 24.0f, 1.0f }, { -30.0f, 0.0f }, { 40.0f, 1.0f } };
    for (auto& row : rows)
    {
        unit->setHeldValue (0, row.raw);
        EXPECT_FLOAT_EQ (*AuValueStrings::heldValue (*h.instance, 0), row.normalised) << row.raw;
    }

    // A range without width would mean dividing by zero, so there is no value to give.
    EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, 1).has_value()); // minimum equals maximum
    EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, 2).has_value());
    EXPECT_FALSE (AuValueStrings::heldValue (*h.instance, -1).has_value());
}

// The unit's held value wins: when a writable parameter differs, one state write brings the host's
// parameter to it, and syncValues returns true.
TEST (AuValueStrings, SyncBringsDriftedHostValuesInLine)
{
    PluginScript s;
    s.name = "Drift AU";
    s.params = {
        ParamScript::decibels ("Gain", -24.0, 24.0, 0.0).withAuRange (-24.0f, 24.0f),
        ParamScript::meter ("Meter").withAuRange (-24.0f, 0.0f),
    };
    auto h = host (s, "AudioUnit");
    auto* unit = h.plugin().audioUnit();
    const auto table = AuValueStrings::forInstance (*h.instance);

    // All agree: no state round trip.
    const auto before = h.handle->counts();
    EXPECT_FALSE (AuValueStrings::syncValues (*h.instance, table));
    EXPECT_EQ (h.handle->counts().stateGets, before.stateGets);
    EXPECT_EQ (h.handle->counts().stateSets, before.stateSets);

    // A drifted read-only meter does not count.
    unit->setHeldValue (1, -12.0f);
    EXPECT_FALSE (AuValueStrings::syncValues (*h.instance, table));

    unit->setHeldValue (0, 12.0f);
    EXPECT_TRUE (AuValueStrings::syncValues (*h.instance, table));
    // Counted from the snapshot at the start, so this also proves that the drifted meter caused no
    // state write.
    EXPECT_EQ (h.handle->counts().stateSets, before.stateSets + 1);
    // 12 dB in the range -24 to 24 is 36 / 48 = 0.75.
    EXPECT_FLOAT_EQ (h.param (0).getValue(), 0.75f);
}
}
}
