#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace dorvel::testing
{
// A value as JSON text on one line, as the rack writes numbers (up to 15 decimals).
inline juce::String oneLineJson (const juce::var& v) { return juce::JSON::toString (v, true, 15); }

// A JSON object with these members, in this order.
inline juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    for (auto& [key, value] : members)
        o->setProperty (key, value);
    return o.get();
}

// The member names of a JSON object, in order; none for anything else.
inline juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}
}
