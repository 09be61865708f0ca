// The scanner's entry point run in this process with the test plug-in formats: the
// switch listing (including the Audio Unit block, which needs the Audio Unit stand-ins
// that only tests have) and the moment DORVEL_NO_HUB is set.

#include "rack/AudioComponentStandIn.h"
#include "scanner/ScannerMain.h"
#include "tests/discovery/ScanTestSupport.h"
#include "tests/support/TestPluginFormat.h"

#include <gtest/gtest.h>

namespace dorvel
{
namespace
{
    using namespace testing;

    struct Captured
    {
        int status = -1;
        juce::String out, err;
    };

    // Puts the program name in front of the operands, as argv has it, and calls the scanner's run
    // function directly, so that both output streams end up in strings. A test can pass its own
    // callback to watch or replace the formats.
    Captured runInProcess (const juce::StringArray& operandsAndOptions,
                           std::function<void (juce::AudioPluginFormatManager&)> addFormats = addTestFormats)
    {
        Captured c;
        // Both lambdas append to c by reference. That holds because io is used during the call
        // below and c is returned after it.
        const scanner::Io io { [&c] (const juce::String& t) { c.out << t; }, [&c] (const juce::String& t) { c.err << t; } };
        juce::StringArray arguments { "dorvel_scanner" };
        arguments.addArray (operandsAndOptions);
        c.status = scanner::run (arguments, addFormats, io);
        return c;
    }

    // Finds a switch entry by its parameter name, taking the first match. The listing must have a
    // "switches" array, which one with an error doesn't. An unknown name gives a void var, whose
    // properties read as empty text, false or 0.
    juce::var switchesOf (const juce::var& listing, const juce::String& name)
    {
        for (auto& s : *listing["switches"].getArray())
            if (s["name"].toString() == name)
                return s;
        return {};
    }

    juce::StringArray texts (const juce::var& array)
    {
        juce::StringArray result;
        if (auto* a = array.getArray())
            for (auto& v : *a)
                result.add (v.toString());
        return result;
    }

    // Nine parameters whose place in this chain is the index the listing reports, so inserting one
    // shifts the numbers the tests expect. They sit on both sides of the limits on steps: 2 and 64
    // steps are listed, 1 and 65 are not. Numbers 5 to 7 vary the texts of a two-step switch:
    // alike but for case, one blank, one padded.
    PluginScript switchy()
    {
        auto oneStep = ParamScript::linear ("One Step");
        oneStep.numSteps = 1;
        PluginScript s;
        s.name = "Switchy";
        s.withParam (ParamScript::linear ("Drive"))                                      // 0: continuous
            .withParam (ParamScript::offOn ("Power").withId ("power"))                    // 1
            .withParam (ParamScript::indexSwitch ("Algorithm", 3))                       // 2: "0" "1" "2"
            .withParam (ParamScript::indexSwitch ("Huge", 65))                           // 3: too many steps
            .withParam (oneStep)                                                          // 4: too few
            .withParam (ParamScript::choice ("Case", { "A", "a" }))                      // 5
            .withParam (ParamScript::choice ("Blank", { "Left", "  " }))                 // 6
            .withParam (ParamScript::choice ("Padded", { " Slow ", "Fast" }).withLabel ("mode")) // 7
            .withParam (ParamScript::indexSwitch ("Sixty Four", 64).notAutomatable());   // 8
        return s;
    }
}

TEST (ScannerSwitches, ListsSteppedParametersWithTheirTexts)
{
    auto handle = registerScript (switchy());
    const auto run = runInProcess ({ "VST3", handle.identifier(), "--switches" });
    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_EQ (run.err, "");
    ASSERT_TRUE (run.out.endsWith ("\n"));
    EXPECT_FALSE (run.out.trimEnd().containsChar ('\n')); // one line

    const auto listing = juce::JSON::parse (run.out);
    ASSERT_TRUE (listing.isObject());
    EXPECT_EQ (listing["plugin_id"].toString(), handle.identifier());
    EXPECT_EQ (listing["name"].toString(), "Switchy");
    EXPECT_EQ (listing["manufacturer"].toString(), "Dorvel Test");
    EXPECT_EQ (listing["format"].toString(), "VST3");
    EXPECT_EQ ((int) listing["param_count"], 9);
    EXPECT_FALSE (listing.hasProperty ("error"));
    EXPECT_FALSE (listing.hasProperty ("au"));

    juce::Array<int> indices;
    for (auto& s : *listing["switches"].getArray())
        indices.add ((int) s["index"]);
    // The index is the parameter's place in the plug-in, not in the switch list. Missing are 0
    // (continuous), 3 (65 steps) and 4 (one step); 8 stays in although it can't be automated.
    EXPECT_EQ (indices, juce::Array<int> ({ 1, 2, 5, 6, 7, 8 }));

    const auto power = switchesOf (listing, "Power");
    EXPECT_EQ (power["id"].toString(), "power");
    EXPECT_EQ ((int) power["steps"], 2);
    EXPECT_TRUE ((bool) power["automatable"]);
    EXPECT_EQ (texts (power["texts"]), juce::StringArray ({ "Off", "On" }));
    EXPECT_TRUE ((bool) power["named"]);
    EXPECT_EQ (texts (power["value_strings"]), juce::StringArray ({ "Off", "On" }));

    // Named needs texts that say more than a number. Algorithm and Sixty Four have bare indices as
    // texts, Case has two texts that differ only in case, and Blank has one that is empty once
    // trimmed, so they are not named. Padded is, as " Slow " and "Fast" are still distinct words
    // after trimming.
    const std::pair<const char*, bool> named[] = { { "Algorithm", false }, { "Case", false }, { "Blank", false },
                                                   { "Padded", true },     { "Sixty Four", false } };
    for (auto& [name, isNamed] : named)
        EXPECT_EQ ((bool) switchesOf (listing, name)["named"], isNamed) << name;

    EXPECT_EQ (texts (switchesOf (listing, "Algorithm")["texts"]), juce::StringArray ({ "0", "1", "2" }));
    EXPECT_EQ (texts (switchesOf (listing, "Padded")["texts"]), juce::StringArray ({ "Slow", "Fast" }));
    EXPECT_EQ (switchesOf (listing, "Padded")["label"].toString(), "mode");
    EXPECT_EQ (texts (switchesOf (listing, "Sixty Four")["texts"]).size(), 64);
    EXPECT_FALSE ((bool) switchesOf (listing, "Sixty Four")["automatable"]);
}

// The parameter's own texts are the indices "0" to "2". Asked for as an Audio Unit, the plug-in's
// value strings take their place, and that turns a switch without names into a named one.
TEST (ScannerSwitches, AnAudioUnitsTextsComeFromItsValueStrings)
{
    PluginScript script;
    script.name = "Unit Texts";
    script.identifier = "AudioUnit:Effects/aufx,Utxt,Dorv";
    script.withParam (ParamScript::indexSwitch ("Drive Mode", 3).withAuValueStrings (
        AudioToolboxStandIn::ValueStrings::ofTexts ({ "Soft", "Medium", "Hard" })));
    auto handle = registerScript (script);

    const auto run = runInProcess ({ "AudioUnit", handle.identifier(), "--switches" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto listing = juce::JSON::parse (run.out);
    const auto mode = switchesOf (listing, "Drive Mode");
    EXPECT_EQ (texts (mode["texts"]), juce::StringArray ({ "Soft", "Medium", "Hard" }));
    EXPECT_TRUE ((bool) mode["named"]);
    // No component in the registry of this machine: the block is there, and empty.
    EXPECT_TRUE (listing["au"].isObject());
    // An Audio Unit listing has the block even when nothing could be read for it; a VST3 listing,
    // as the first test checks, has no such property.
    EXPECT_EQ (listing["au"].getDynamicObject()->getProperties().size(), 0);

    // The same plug-in as VST3 has only its own texts.
    const auto asVst3 = juce::JSON::parse (runInProcess ({ "VST3", handle.identifier(), "--switches" }).out);
    EXPECT_EQ (texts (switchesOf (asVst3, "Drive Mode")["texts"]), juce::StringArray ({ "0", "1", "2" }));
}

// The plug-in is found but its instance is refused. The status stays 0 because a listing is still
// written, so a caller has to look for its "error" property. The fields that need an instance are
// left out.
TEST (ScannerSwitches, AnInstanceThatCannotBeMadeGivesItsError)
{
    auto handle = registerScript (switchy());
    handle->refuseCreation ("no licence found");
    const auto run = runInProcess ({ "VST3", handle.identifier(), "--switches" });
    ASSERT_EQ (run.status, 0);
    const auto listing = juce::JSON::parse (run.out);
    EXPECT_EQ (listing["error"].toString(), "no licence found");
    EXPECT_FALSE (listing.hasProperty ("param_count"));
    EXPECT_FALSE (listing.hasProperty ("switches"));
}

TEST (ScannerSwitches, DescribesWithoutSwitchesAndFindsNothingUnknown)
{
    auto handle = registerScript (switchy());
    auto run = runInProcess ({ "AudioUnit", handle.identifier() });
    ASSERT_EQ (run.status, 0);
    auto xml = juce::parseXML (run.out.trimEnd());
    ASSERT_NE (xml, nullptr);
    juce::PluginDescription d;
    ASSERT_TRUE (d.loadFromXml (*xml));
    EXPECT_EQ (d.pluginFormatName, "AudioUnit");

    run = runInProcess ({ "VST3", "test:nobody" });
    EXPECT_EQ (run.status, 1);
    EXPECT_EQ (run.out + run.err, "");
}

// The callback that adds the formats doubles as the probe: it reads the variable before it adds a
// format, so it sees what a format would find at its loading. Round one starts with the variable
// unset, round two with "0", which has to be replaced as well.
TEST (ScannerSwitches, NoHubIsSetBeforeAnyFormatLoads)
{
    for (auto before : { std::optional<std::string>(), std::optional<std::string> ("0") })
    {
        ScopedEnv env ("DORVEL_NO_HUB", before);
        // "unset" is also the fallback of the read below. A callback that didn't run and a
        // variable that wasn't set therefore both fail the check for "1".
        juce::String seen = "unset";
        runInProcess ({ "VST3", "test:nobody", "--no-hub" }, [&seen] (juce::AudioPluginFormatManager& m) {
            seen = juce::SystemStats::getEnvironmentVariable ("DORVEL_NO_HUB", "unset");
            addTestFormats (m);
        });
        EXPECT_EQ (seen, "1");
    }
}

// An exception from a format ends the run with status 3 and its message in the output. With the
// out option both lines go to the file. The closing status line is what a scan goes by when it
// can't get the child's exit status from the system.
TEST (ScannerSwitches, APluginThatThrowsWhileExaminedEndsWithItsMessage)
{
    struct ThrowingFormat : TestPluginFormat
    {
        ThrowingFormat() : TestPluginFormat ("VST3") {}
        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override
        {
            throw std::runtime_error ("bad module");
        }
    };
    ScratchFolder scratch;
    const auto out = scratch / "out.txt";
    const auto run = runInProcess ({ "VST3", "anything", "--out", out.getFullPathName() },
                                   [] (juce::AudioPluginFormatManager& m) { m.addFormat (new ThrowingFormat()); });
    EXPECT_EQ (run.status, 3);
    EXPECT_EQ (out.loadFileAsString(), "plugin threw while loading: bad module\nscanner exit status: 3\n");
}

//==============================================================================
namespace
{
    // A bare Audio Unit as the component registry opens it.
    struct ScriptedUnit : AudioComponentStandIn::Unit
    {
        using OSStatus = AudioComponentStandIn::OSStatus;
        static constexpr OSStatus noErr = AudioComponentStandIn::noErr;
        static constexpr OSStatus invalidPropertyError = AudioComponentStandIn::invalidPropertyError;
        static constexpr OSStatus invalidParameterError = AudioComponentStandIn::invalidParameterError;

        // One scripted parameter. The id is the unit's own number and needn't match its place in
        // the list. Absent value strings mean that the property is missing, and a value without an
        // entry in the map has no text.
        struct Param
        {
            juce::uint32 id;
            AudioComponentStandIn::ParameterInfo info;
            std::optional<juce::StringArray> valueStrings;
            std::map<int, juce::String> textForValue;
        };

        std::vector<Param> params;
        bool initialises = true, listsParams = true;
        // Optional counter owned by the test, which must outlive the unit. It goes up when a unit
        // is initialised and down when it is uninitialised, so 0 at the end means the calls were
        // paired.
        int* initialised = nullptr;

        OSStatus initialize() override
        {
            if (! initialises)
                return -1;
            if (initialised != nullptr)
                ++*initialised;
            return noErr;
        }
        OSStatus uninitialize() override
        {
            if (initialised != nullptr)
                --*initialised;
            return noErr;
        }
        OSStatus parameterList (std::vector<juce::uint32>& ids) override
        {
            if (! listsParams)
                return invalidPropertyError;
            for (auto& p : params)
                ids.push_back (p.id);
            return noErr;
        }
        const Param* find (juce::uint32 id) const
        {
            for (auto& p : params)
                if (p.id == id)
                    return &p;
            return nullptr;
        }
        OSStatus parameterInfo (juce::uint32 id, AudioComponentStandIn::ParameterInfo& info) override
        {
            auto* p = find (id);
            if (p == nullptr)
                return invalidParameterError;
            info = p->info;
            return noErr;
        }
        // An unknown id and a parameter without value strings give the same status here, unlike
        // parameterInfo, and leave the caller's list untouched.
        OSStatus parameterValueStrings (juce::uint32 id, juce::StringArray& strings) override
        {
            auto* p = find (id);
            if (p == nullptr || ! p->valueStrings)
                return invalidPropertyError;
            strings = *p->valueStrings;
            return noErr;
        }
        OSStatus stringFromValue (juce::uint32 id, float value, juce::String& text) override
        {
            auto* p = find (id);
            if (p == nullptr)
                return invalidParameterError;
            // The map has whole numbers as keys, so the value is rounded to the nearest one:
            // 1.9999 finds the entry for 2. Without an entry the caller's text is left as it was.
            auto it = p->textForValue.find ((int) std::lround (value));
            if (it == p->textForValue.end())
                return invalidPropertyError;
            text = it->second;
            return noErr;
        }
    };

    constexpr juce::uint32 valuesHaveStrings = 1u << 21;
    constexpr juce::uint32 readable = 1u << 30, writable = 1u << 31;
}

// Two sources feed one listing. The registered script supplies the switches, while the "au" block
// is read from a unit that the registry opens; the three codes at the end of the identifier tie
// them together.
TEST (ScannerSwitches, TheAudioUnitBlockComesFromTheComponentItself)
{
    PluginScript script = switchy();
    script.identifier = "AudioUnit:Effects/aufx,Swty,Dorv";
    auto handle = registerScript (script);

    int initialised = 0;
    ListedAudioComponents registry;
    ListedAudioComponents::Component component;
    component.description = { AudioComponentStandIn::fourCharCode ("aufx"), AudioComponentStandIn::fourCharCode ("Swty"),
                              AudioComponentStandIn::fourCharCode ("Dorv") };
    component.open = [&initialised] {
        auto unit = std::make_unique<ScriptedUnit>();
        unit->initialised = &initialised;
        // In the info, the first two numbers are the range and the fourth is the unit. Steps are
        // the rounded range plus one: 10 has 2 - 0 + 1 = 3, 11 has 62 + 1 + 1 = 64, 12 has 65, 13
        // has 2 and 14, from 0 to 0.4, has 1. Between them they cover both sides of the conditions
        // for asking a unit for its texts: the flag, at most 64 values, and more than one.
        unit->params = {
            { 10, { 0.0f, 2.0f, 0.0f, 2, readable | writable | valuesHaveStrings }, juce::StringArray { "Low", "Mid", "High" },
              { { 0, "Low" }, { 2, "High" } } }, // no text for 1: skipped
            { 11, { -1.0f, 62.0f, 0.0f, 0, readable | valuesHaveStrings }, std::nullopt, { { -1, "first" } } },
            { 12, { 0.0f, 64.0f, 0.0f, 0, readable | writable | valuesHaveStrings }, std::nullopt, { { 0, "x" } } },
            { 13, { 0.0f, 1.0f, 0.5f, 13, readable | writable }, juce::StringArray { "a", "b" }, { { 0, "no" } } },
            { 14, { 0.0f, 0.4f, 0.0f, 0, readable | writable | valuesHaveStrings }, std::nullopt, { { 0, "zero" } } },
        };
        return unit;
    };
    registry.components.push_back (component);
    AudioComponentStandIn::ScopedOverride use (registry);

    const auto run = runInProcess ({ "AudioUnit", handle.identifier(), "--switches" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto listing = juce::JSON::parse (run.out);
    EXPECT_EQ (listing["format"].toString(), "AudioUnit");
    EXPECT_EQ (initialised, 0); // uninitialised and disposed of

    const auto* params = listing["au"]["params"].getArray();
    ASSERT_NE (params, nullptr);
    ASSERT_EQ (params->size(), 5);

    const auto& low = (*params)[0];
    EXPECT_EQ ((int) low["id"], 10);
    EXPECT_EQ ((int) low["unit"], 2);
    EXPECT_EQ ((int) low["steps"], 3);
    EXPECT_TRUE ((bool) low["values_have_strings"]);
    // Compared as 64-bit numbers: with bits 31, 30 and 21 set the value is 3223322624, which a
    // signed 32-bit int can't hold.
    EXPECT_EQ ((juce::int64) low["flags"], (juce::int64) (readable | writable | valuesHaveStrings));
    EXPECT_FALSE ((bool) low["read_only"]);
    EXPECT_EQ ((int) low["value_strings"], 3);
    // The unit has no text for 1, so the list closes up: "High" is its second item although it
    // belongs to value 2. A place in this list can't be read as a value.
    EXPECT_EQ (texts (low["string_from_value"]), juce::StringArray ({ "Low", "High" }));

    const auto& meter = (*params)[1];
    EXPECT_EQ ((int) meter["steps"], 64);
    EXPECT_TRUE ((bool) meter["read_only"]);
    EXPECT_EQ ((int) meter["value_strings"], 0);
    EXPECT_EQ (texts (meter["string_from_value"]), juce::StringArray ({ "first" })); // 64 values: asked

    // This parameter and the next two have a text for 0, so an empty list shows that the unit
    // wasn't asked, not that it had no answer.
    EXPECT_TRUE (texts ((*params)[2]["string_from_value"]).isEmpty()); // 65 values: not asked
    EXPECT_TRUE (texts ((*params)[3]["string_from_value"]).isEmpty()); // values have no strings
    EXPECT_EQ ((int) (*params)[3]["value_strings"], 2);
    EXPECT_TRUE (texts ((*params)[4]["string_from_value"]).isEmpty()); // a range that rounds to 0
    EXPECT_EQ ((int) (*params)[4]["steps"], 1);
}

TEST (ScannerSwitches, TheAudioUnitBlockIsEmptyWhenTheComponentCannotTell)
{
    struct Case
    {
        const char* identifier;
        bool initialises, listsParams;
    };
    // The registry is the same for the five rows: one component with the codes aufx, Swty and
    // Dorv. The first two rows find it and fail in the unit; the other three leave both flags
    // true, so the identifier alone is the reason.
    const Case cases[] = {
        { "AudioUnit:Effects/aufx,Swty,Dorv", false, true },  // cannot be initialised
        { "AudioUnit:Effects/aufx,Swty,Dorv", true, false },  // no parameter list
        { "AudioUnit:Effects/aufx,Gone,Dorv", true, true },   // no such component
        { "AudioUnit:Effects/aufx,Swty", true, true },        // two codes
        { "AudioUnit:Effects/aufx,Sw,Dorv", true, true },     // a short code
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.identifier);
        PluginScript script = switchy();
        script.identifier = c.identifier;
        auto handle = registerScript (script);

        ListedAudioComponents registry;
        ListedAudioComponents::Component component;
        component.description = { AudioComponentStandIn::fourCharCode ("aufx"), AudioComponentStandIn::fourCharCode ("Swty"),
                                  AudioComponentStandIn::fourCharCode ("Dorv") };
        component.open = [c] {
            auto unit = std::make_unique<ScriptedUnit>();
            unit->initialises = c.initialises;
            unit->listsParams = c.listsParams;
            return unit;
        };
        registry.components.push_back (component);
        AudioComponentStandIn::ScopedOverride use (registry);

        const auto run = runInProcess ({ "AudioUnit", c.identifier, "--switches" });
        ASSERT_EQ (run.status, 0) << run.err;
        const auto listing = juce::JSON::parse (run.out);
        ASSERT_TRUE (listing.hasProperty ("au"));
        EXPECT_TRUE (listing["au"].isObject());
        EXPECT_EQ (listing["au"].getDynamicObject()->getProperties().size(), 0);
    }
}

// Longer codes are cut to four characters: Swtyx becomes Swty and Dorvel becomes Dorv, which
// matches the component below. A code of fewer than four, tested above, matches nothing.
TEST (ScannerSwitches, TheComponentIsFoundByTheFirstFourCharactersOfLongerCodes)
{
    PluginScript script = switchy();
    script.identifier = "AudioUnit:Effects/aufx,Swtyx,Dorvel";
    auto handle = registerScript (script);

    ListedAudioComponents registry;
    ListedAudioComponents::Component component;
    component.description = { AudioComponentStandIn::fourCharCode ("aufx"), AudioComponentStandIn::fourCharCode ("Swty"),
                              AudioComponentStandIn::fourCharCode ("Dorv") };
    component.open = [] {
        auto unit = std::make_unique<ScriptedUnit>();
        unit->params = { { 10, { 0.0f, 1.0f, 0.0f, 2, readable | writable }, std::nullopt, {} } };
        return unit;
    };
    registry.components.push_back (component);
    AudioComponentStandIn::ScopedOverride use (registry);

    const auto run = runInProcess ({ "AudioUnit", handle.identifier(), "--switches" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto listing = juce::JSON::parse (run.out);
    const auto* params = listing["au"]["params"].getArray();
    ASSERT_NE (params, nullptr);
    EXPECT_EQ (params->size(), 1);
}
}
