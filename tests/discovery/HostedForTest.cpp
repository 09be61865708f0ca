/*
 * Builds plug-in states for the discovery tests and reads them back. classInfoValue makes the
 * dictionary that classInfo writes out as a binary list, while classInfoXml spells a similar
 * dictionary by hand as XML; classInfoOf turns state bytes back into a dictionary for comparison.
 * vst3State wraps component bytes in the VST3 document instead. takesDataSection lets a scripted
 * plug-in react to an incoming state, by splitting it into pieces and applying the parameter
 * values found there.
 */
#include "tests/discovery/HostedForTest.h"

#include "discovery/PluginStateBlobs.h"

#include <gtest/gtest.h>

namespace dorvel::testing
{
plist::Value dataValue (const juce::MemoryBlock& block) { return plist::Value::data (block); }

plist::Value classInfoValue (const std::vector<std::pair<std::string, plist::Value>>& entries, const std::string& name)
{
    auto d = plist::Value::dictionary();
    d.set ("version", plist::Value::integerValue (0));
    d.set ("name", plist::Value::string (name));
    for (auto& [key, value] : entries)
        d.set (key, value);
    return d;
}

juce::MemoryBlock classInfo (const std::vector<std::pair<std::string, plist::Value>>& entries, const std::string& name)
{
    juce::MemoryBlock block;
    EXPECT_TRUE (plist::writeBinary (classInfoValue (entries, name), block));
    return block;
}

juce::MemoryBlock classInfoXml (const std::vector<std::pair<std::string, juce::MemoryBlock>>& dataEntries)
{
    juce::String xml ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n\t<key>version</key>\n\t<integer>0</integer>\n"
                      "\t<key>name</key>\n\t<string>Init</string>\n");
    // A property list wants plain Base64 here; JUCE's own MemoryBlock encoding, used in vst3State,
    // puts a byte count and a dot in front and has another alphabet.
    for (auto& [key, data] : dataEntries)
        xml << "\t<key>" << key << "</key>\n\t<data>\n\t" << juce::Base64::toBase64 (data.getData(), data.getSize())
            << "\n\t</data>\n";
    xml << "</dict>\n</plist>\n";
    return juce::MemoryBlock (xml.toRawUTF8(), xml.getNumBytesAsUTF8());
}

juce::MemoryBlock vst3State (const juce::MemoryBlock& component, bool withController)
{
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (component.toBase64Encoding());
    if (withController)
        state.createNewChildElement ("IEditController")->addTextElement (juce::MemoryBlock ("ctrl", 4).toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (state, block);
    return block;
}

plist::Value classInfoOf (const juce::MemoryBlock& state)
{
    plist::Value v;
    juce::String error;
    // EXPECT only records a failure, so a value comes back even then and the caller's comparison
    // still runs.
    EXPECT_TRUE (plist::read (state.getData(), state.getSize(), v, &error)) << error;
    EXPECT_EQ (v.kind, plist::Value::Kind::dictionary);
    return v;
}

std::function<void (ScriptedPlugin&, const juce::MemoryBlock&)> takesDataSection()
{
    return [] (ScriptedPlugin& plugin, const juce::MemoryBlock& block) {
        for (auto& blob : PluginStateBlobs::blobsOfState ("AudioUnit", block.getData(), block.getSize()))
        {
            AuParamPairs pairs;
            if (! parseAuParams (blob, pairs))
                continue;
            // The id serves as the parameter index; JUCE's array gives null for one out of range,
            // so such a pair is skipped.
            for (auto& [id, value] : pairs)
                if (auto* p = plugin.getParameters()[(int) id])
                    p->setValueNotifyingHost (value);
        }
    };
}
}
