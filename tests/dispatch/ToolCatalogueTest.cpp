/*
 * Pins the tool catalogue, the JSON text that schemaJson() answers, to hand-written tables, so a
 * change to a name, flag, argument or key order has to be made here as well. Apart from the byte
 * comparison, the tests parse that text through catalogue() and walk it by index, so the row order
 * of both tables is part of what they check. keySetOf() and words() turn JSON objects and spaced
 * lists into sets, which leaves argument order out of those comparisons. Only the last test builds
 * a DispatcherRig; the others call static functions of ToolDispatcher.
 */
#include "tests/dispatch/DispatchTestSupport.h"
#include "tests/support/JsonSupport.h"

#include <ToolSchemaData.h>
#include <gtest/gtest.h>

#include <set>

namespace dorvel
{
using namespace dorvel::testing;

namespace
{
    // Gives an empty set both for an object without keys and for a value that is no object, so a
    // caller that must tell the two apart has to look at getDynamicObject() itself.
    std::set<juce::String> keySetOf (const juce::var& object)
    {
        std::set<juce::String> keys;
        if (auto* o = object.getDynamicObject())
            for (const auto& p : o->getProperties())
                keys.insert (p.name.toString());
        return keys;
    }

    // Empty tokens are dropped, so "" gives an empty set. The tables use that to say a tool has no
    // keys of a kind.
    std::set<juce::String> words (const juce::String& spaced)
    {
        juce::StringArray list;
        list.addTokens (spaced, " ", "");
        list.removeEmptyStrings();
        return { list.begin(), list.end() };
    }

    // Parses the text afresh on each call, so no test sees a tree that another one holds.
    juce::var catalogue()
    {
        return json (ToolDispatcher::schemaJson());
    }
}

TEST (ToolCatalogue, IsTheResourceByteForByteOnEveryCall)
{
    // Needs no rack.
    const auto first = ToolDispatcher::schemaJson();
    EXPECT_EQ (first, ToolDispatcher::schemaJson());
    const auto* raw = first.toRawUTF8();
    // Asserted before the memcmp, which reads ToolSchema_jsonSize bytes from both sides and would
    // run past the end of a shorter text.
    ASSERT_EQ (first.getNumBytesAsUTF8(), (size_t) BinaryData::ToolSchema_jsonSize);
    EXPECT_EQ (std::memcmp (raw, BinaryData::ToolSchema_json, (size_t) BinaryData::ToolSchema_jsonSize), 0);
}

TEST (ToolCatalogue, SixteenToolsInOrderWithTheirFlagsAndRequiredKeys)
{
    const auto doc = catalogue();
    EXPECT_EQ (doc["version"], juce::var (1));
    // Set equality refuses an extra top-level key as well as a missing one.
    EXPECT_EQ (keySetOf (doc), words ("version tools"));
    struct Row
    {
        const char* name;
        const char* title;
        bool mutates, destructive, idempotent;
        const char* required;
    };
    const Row rows[] {
        { "scan_plugins", "Scan plugins", true, false, false, "" },
        { "list_presets", "List presets", false, false, true, "plugin_id" },
        { "describe_plugin", "Describe plugin", false, false, true, "plugin_id" },
        { "load_plugin", "Load plugin", true, true, false, "slot plugin_id" },
        { "load_preset", "Load preset", true, false, true, "slot preset" },
        { "audition_presets", "Audition presets", false, false, true, "slot presets" },
        { "get_params", "Get parameters", false, false, true, "slot" },
        { "set_params", "Set parameters", true, false, true, "slot params" },
        { "chain_state", "Rack chain state", false, false, true, "" },
        { "chain_edit", "Edit the rack chain", true, true, false, "" },
        { "measure", "Measure input and output", true, false, false, "" },
        { "save_rack_preset", "Save rack preset", true, true, true, "name" },
        { "undo", "Undo last change", true, true, false, "" },
        { "redo", "Redo last undone change", true, true, false, "" },
        { "list_rack_presets", "List rack presets", false, false, true, "" },
        { "load_rack_preset", "Load rack preset", true, true, true, "name" },
    };
    const auto* tools = doc["tools"].getArray();
    ASSERT_NE (tools, nullptr);
    // Stops the test on a mismatch, because the loop indexes rows by tool position and a
    // seventeenth tool would read past the table.
    ASSERT_EQ (tools->size(), (int) std::size (rows));
    for (int i = 0; i < tools->size(); ++i)
    {
        const auto& t = tools->getReference (i);
        const auto& row = rows[i];
        SCOPED_TRACE (row.name);
        juce::StringArray keyOrder;
        for (const auto& p : t.getDynamicObject()->getProperties())
            keyOrder.add (p.name.toString());
        // A parsed object keeps its properties in the order of the JSON text, so this fails on a
        // moved key as well as on a missing or extra one.
        EXPECT_EQ (keyOrder.joinIntoString (" "), "name title mutates destructive idempotent description input_schema");
        EXPECT_EQ (t["name"].toString(), row.name);
        EXPECT_EQ (t["title"].toString(), row.title);
        EXPECT_EQ (t["mutates"], juce::var (row.mutates));
        EXPECT_EQ (t["destructive"], juce::var (row.destructive));
        EXPECT_EQ (t["idempotent"], juce::var (row.idempotent));
        EXPECT_TRUE (t["description"].toString().isNotEmpty());

        const auto& schema = t["input_schema"];
        EXPECT_EQ (schema["type"].toString(), "object");
        EXPECT_EQ (schema["additionalProperties"], juce::var (false));
        std::set<juce::String> required;
        // getArray() gives null when the schema has no "required" key; the set then stays empty
        // and matches a row with "".
        if (auto* list = schema["required"].getArray())
            for (const auto& r : *list)
                required.insert (r.toString());
        EXPECT_EQ (required, words (row.required));
        // An empty "required" list is refused: scan_plugins, whose row says "", must leave the key
        // out altogether.
        EXPECT_EQ (schema.hasProperty ("required"), ! required.empty());
    }

    // chain_edit needs one of its six edits.
    const auto& anyOf = tools->getReference (9)["input_schema"]["anyOf"];
    ASSERT_EQ (anyOf.size(), 6);
    juce::StringArray each;
    // An alternative that does not require exactly one key gets a "+" behind its first, so ["pan",
    // "bypass"] would read "pan+" and miss the expected list.
    for (const auto& alternative : *anyOf.getArray())
        each.add (alternative["required"][0].toString() + (alternative["required"].size() == 1 ? "" : "+"));
    EXPECT_EQ (each.joinIntoString (" "), "output_gain_db pan bypass unload_slot move rack_bypass");
}

// Compares the schemas with the table only. No handler runs here, so a change to what a handler
// reads must be entered in the table by hand.
TEST (ToolCatalogue, PropertiesAreTheArgumentsTheHandlersRead)
{
    struct Row
    {
        const char* tool;
        const char* reads;      // what its handler reads
        const char* ignored;    // declared, accepted and not read
        const char* undeclared; // read, though no schema lists it
    };
    const Row rows[] {
        { "scan_plugins", "rescan full format ids", "query category limit offset", "" },
        { "list_presets", "plugin_id force", "query limit offset include_unloadable", "" },
        { "describe_plugin", "plugin_id force probe", "full", "" },
        { "load_plugin", "slot plugin_id full force expect_revision", "", "" },
        { "load_preset", "slot preset full expect_revision", "", "" },
        { "audition_presets", "slot presets seconds capture_id", "", "" },
        { "get_params", "slot names prefix meters", "", "" },
        { "set_params", "slot params expect_revision join_step", "", "join_step" },
        { "chain_state", "", "", "" },
        { "chain_edit", "output_gain_db pan bypass unload_slot move rack_bypass expect_revision join_step", "", "join_step" },
        { "measure", "of seconds reset classify freeze capture_id", "", "" },
        { "save_rack_preset", "name overwrite", "", "" },
        { "undo", "expect_revision expect_step", "", "" },
        { "redo", "expect_revision expect_step", "", "" },
        { "list_rack_presets", "", "", "" },
        { "load_rack_preset", "name", "", "" },
    };
    const auto doc = catalogue();
    const auto* tools = doc["tools"].getArray();
    ASSERT_NE (tools, nullptr);
    ASSERT_EQ (tools->size(), (int) std::size (rows));
    const juce::String expectDescription = "The revision from your latest answer. The call is refused when the rack changed "
                                           "since, so a slot number you hold cannot land on another plugin.";
    for (int i = 0; i < tools->size(); ++i)
    {
        const auto& row = rows[i];
        const auto& properties = tools->getReference (i)["input_schema"]["properties"];
        SCOPED_TRACE (row.tool);
        EXPECT_EQ (tools->getReference (i)["name"].toString(), row.tool);

        // The schema must list what is read plus what is ignored, minus what is undeclared. For
        // set_params that is slot, params, expect_revision and join_step without join_step, which
        // leaves three keys.
        auto declared = words (row.reads);
        for (const auto& k : words (row.ignored))
            declared.insert (k);
        for (const auto& k : words (row.undeclared))
            declared.erase (k);
        EXPECT_EQ (keySetOf (properties), declared);
        EXPECT_NE (properties.getDynamicObject(), nullptr); // also for the tools without arguments

        // Writes other than load_rack_preset carry the revision check, described alike.
        const auto write = ToolDispatcher::changesChain (row.tool, json (R"({"pan": 0})"));
        // The argument matters for chain_edit, which counts as a write with pan but as a read with
        // rack_bypass alone. The "mutates" flag is no substitute for changesChain: scan_plugins,
        // measure and save_rack_preset are flagged as mutating, yet carry no revision check.
        EXPECT_EQ (properties.hasProperty ("expect_revision"), write && juce::String (row.tool) != "load_rack_preset");
        if (properties.hasProperty ("expect_revision"))
        {
            EXPECT_EQ (properties["expect_revision"]["type"].toString(), "integer");
            EXPECT_EQ (properties["expect_revision"]["description"].toString(), expectDescription);
        }
    }
}

TEST (ToolCatalogue, DescriptionsPromiseOnlyWhatTheRackHas)
{
    const auto text = ToolDispatcher::schemaJson();
    // The search covers the whole text, so one of these words in a title, key or description
    // fails, also as part of a longer word.
    for (auto* absent : { "list_cards", "next_offset", "total_count", "has_more", "paged" })
        EXPECT_FALSE (text.containsIgnoreCase (absent)) << absent;
    const auto doc = catalogue();
    // The index is the position in the tables above, for example 7 for set_params and 9 for
    // chain_edit, so a tool inserted in the middle shifts these checks.
    const auto description = [&doc] (int i) { return doc["tools"][i]["description"].toString(); };
    EXPECT_TRUE (description (7).contains ("norm:0.42"));
    EXPECT_TRUE (description (8).contains ("never replace one in place of an add"));
    EXPECT_TRUE (description (9).contains ("Pass expect_revision from your latest answer. One write per call."));
    EXPECT_TRUE (description (10).contains ("Fix the cause, do not compensate with output_gain_db."));
    EXPECT_TRUE (description (2).contains ("No live values (use get_params for those)"));
    EXPECT_TRUE (description (3).contains ("returns the slot it really landed in"));
}

TEST (ToolCatalogue, EveryNameOfTheTableDispatches)
{
    DispatcherRig rig;
    auto names = ToolDispatcher::toolNames();
    // Sixteen catalogue tools and load_held_slot, which dispatches without being listed.
    EXPECT_EQ (names.size(), 17);
    const auto doc = catalogue();
    juce::StringArray listed;
    for (const auto& t : *doc["tools"].getArray())
        listed.add (t["name"].toString());
    names.removeString ("load_held_slot");
    EXPECT_EQ (names, listed); // the catalogue is the table without load_held_slot, in table order

    // The tools get no arguments, so many may fail for want of one; only an "unknown tool" answer
    // counts against them here.
    for (const auto& name : ToolDispatcher::toolNames())
        EXPECT_FALSE (rig.call (name)["error"].toString().startsWith ("unknown tool")) << name;
    EXPECT_EQ (rig.call ("hub.schema")["error"].toString(), "unknown tool: hub.schema");
}
}
