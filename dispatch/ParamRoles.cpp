/*
 * Splits a parameter's name into lower-case words, tests them and the unit label against a fixed
 * vocabulary, and gathers the matching roles in a set. Two rules then drop the weaker of two
 * overlapping roles. A role is returned only if exactly one is left, so an ambiguous name gives an
 * empty string.
 */
#include "dispatch/ParamRoles.h"

#include <set>

namespace dorvel::ParamRoles
{
namespace
{
    // Whole words only: "mixer" is not "mix", "threshold2" is not "threshold".
    juce::StringArray wordsOf (const juce::String& name)
    {
        // The placeholder must go before the split, because braces are not separators:
        // "band{n}_freq" becomes "band" and "freq".
        auto text = name.toLowerCase().replace ("{n}", " ");
        for (auto separator : { '_', '-', '/', ':', '.', '(', ')' })
            text = text.replaceCharacter (separator, ' ');
        juce::StringArray words;
        words.addTokens (text, " ", "");
        words.removeEmptyStrings (false);
        return words;
    }
}

juce::String roleOf (const juce::String& name, const juce::String& unit)
{
    const auto words = wordsOf (name);
    const auto has = [&words] (std::initializer_list<const char*> any) {
        for (auto* word : any)
            if (words.contains (word))
                return true;
        return false;
    };
    const auto unitText = unit.toLowerCase();
    const bool hz = unitText.contains ("hz");
    const bool db = unitText.contains ("db");

    std::set<juce::String> roles;
    const auto add = [&roles] (bool test, const char* role) {
        if (test)
            roles.insert (role);
    };
    add (has ({ "attack" }), "attack");
    add (has ({ "release" }), "release");
    add (has ({ "threshold", "thresh" }), "threshold");
    add (has ({ "ratio" }), "ratio");
    // "Out" alone is too vague, so it needs "gain", "level" or a dB unit beside it.
    add (has ({ "makeup" }) || (has ({ "output", "out" }) && (has ({ "gain", "level" }) || db)), "output_gain");
    add (has ({ "mix", "wet", "dry", "blend" }), "mix");
    add (has ({ "predelay" }) || (has ({ "pre" }) && has ({ "delay" })), "predelay");
    add (has ({ "decay" }), "decay");
    add (has ({ "size" }), "size");
    add (has ({ "drive" }), "drive");
    add (has ({ "q", "bandwidth" }), "q");
    add (has ({ "bypass" }), "bypass");
    add (has ({ "enable", "enabled" }), "enable");
    add (has ({ "oversampling", "oversample" }), "oversampling");
    const bool namedFrequency = has ({ "frequency", "freq", "cutoff" });
    add (hz || namedFrequency, "frequency");
    add (db && has ({ "gain" }), "gain");

    // "Output Gain" in dB matches both roles, and without this it would count as ambiguous.
    if (roles.count ("output_gain") != 0)
        roles.erase ("gain");
    // A frequency known only from the unit gives way to what the name says.
    if (roles.size() >= 2 && ! namedFrequency)
        roles.erase ("frequency");

    // "Attack Release" leaves two roles and so gives none.
    return roles.size() == 1 ? *roles.begin() : juce::String();
}
}
