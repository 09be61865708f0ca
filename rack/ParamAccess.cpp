/*
 * Lists a hosted plug-in's parameters, finds them by name or index, and writes values given by a
 * tool or saved by the rack. `setByName` takes each request through `resolveKey`, `refusalOf`, the
 * conversion to a normalized value and the range test before the plug-in is touched. Saving and
 * restoring take a shorter path: `readExact` and `toVar` write index keys with `norm:` texts, and
 * `exactFromVar` and `reapplySaved` turn them back into values. Writes go through `setNotifying`,
 * so a throwing plug-in costs one parameter rather than the whole request.
 */
#include "rack/ParamAccess.h"

#include "rack/ComponentLog.h"
#include "rack/ParamFlags.h"
#include "rack/PluginCall.h"
#include "rack/SafeJson.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace dorvel::ParamAccess
{
namespace
{
constexpr int nameLength = 128;
constexpr int textLength = 64;

// Reading, matching and reporting names all use this one length limit, so a name cut short in a
// listing still matches when it is sent back.
juce::String nameOf (const juce::AudioProcessorParameter& parameter)
{
    return parameter.getName (nameLength);
}

// Halves go to the even neighbour, as the position of a switch name must not
// depend on which way a host rounds.
int roundHalfToEven (float x) noexcept
{
    // 2.5 has the even lower neighbour 2 and stays there, while 3.5 goes up to 4.
    const auto lower = std::floor (x);
    const auto diff = x - lower;
    auto result = lower;

    if (diff > 0.5f)
        result = lower + 1.0f;
    else if (diff == 0.5f)
        result = std::fmod (lower, 2.0f) == 0.0f ? lower : lower + 1.0f;

    return (int) result;
}

bool isMeterCategory (juce::AudioProcessorParameter::Category category) noexcept
{
    using P = juce::AudioProcessorParameter;
    switch (category)
    {
        case P::inputMeter:
        case P::outputMeter:
        case P::compressorLimiterGainReductionMeter:
        case P::expanderGateGainReductionMeter:
        case P::analysisMeter:
        case P::otherMeter:
            return true;
        default:
            return false;
    }
}

// Fixed notation with exactly 7 decimals, whatever the host set as its locale.
juce::String normText (float value)
{
    // 0.42 becomes "norm:0.4200000". `exactFromVar` expects this prefix and cuts off its five
    // characters.
    return "norm:" + juce::String ((double) value, 7);
}

// A hosted plug-in that throws while a value is handed to it must not take
// the host down; the change then counts as not taken.
bool setNotifying (juce::AudioProcessorParameter& parameter, float value)
{
    return ! pluginCall::thrownBy ([&] { parameter.setValueNotifyingHost (value); });
}

bool isDigitsOnly (const juce::String& s)
{
    // The empty text needs its own test, since `containsOnly` accepts it.
    return s.isNotEmpty() && s.containsOnly ("0123456789");
}

std::vector<juce::juce_wchar> charsOf (const juce::String& s)
{
    // `editDistance` needs characters by position, and indexing a UTF-8 text walks it from the
    // start each time.
    std::vector<juce::juce_wchar> chars;
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
        chars.push_back (*p);
    return chars;
}

int editDistance (const juce::String& a, const juce::String& b)
{
    const auto x = charsOf (a);
    const auto y = charsOf (b);
    // One row of the edit-distance table is enough: after round i, row[j] holds the number of
    // edits that turn the first i characters of `a` into the first j of `b`. "gain" and "gian" are
    // 2 apart, as a swap counts as two edits.
    std::vector<int> row (y.size() + 1);

    for (size_t j = 0; j <= y.size(); ++j)
        row[j] = (int) j;

    for (size_t i = 1; i <= x.size(); ++i)
    {
        int diagonal = row[0];
        row[0] = (int) i;

        for (size_t j = 1; j <= y.size(); ++j)
        {
            // Saved before it is overwritten, because the next column needs the previous row's
            // value as its diagonal.
            const auto above = row[j];
            row[j] = std::min ({ row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }

    return row[y.size()];
}

juce::String rangeText (const juce::AudioProcessorParameter& parameter)
{
    // Reads for example "-60 .. 12, unit dB".
    auto text = parameter.getText (0.0f, textLength).trim() + " .. " + parameter.getText (1.0f, textLength).trim();
    const auto label = parameter.getLabel();
    if (label.isNotEmpty())
        text << ", unit " << label;
    return text;
}

// A switch whose every position reads as a bare number and that names none of
// them: a word sent to it can only be a guess.
bool isIndexOnlySwitch (const juce::AudioProcessorParameter& parameter)
{
    const auto steps = parameter.getNumSteps();
    // Two-position switches and those with more than 64 steps are left out, as is anything with a
    // unit, where a bare number is a quantity and not an index.
    if (! parameter.isDiscrete() || parameter.getLabel().isNotEmpty() || steps < 3 || steps > 64)
        return false;

    if (! isDigitsOnly (parameter.getText (0.0f, textLength).trim())
        || ! isDigitsOnly (parameter.getText (1.0f, textLength).trim()))
        return false;

    // An empty list passes, so a plug-in that offers no value strings is judged by its two end
    // texts alone.
    for (auto& s : parameter.getAllValueStrings())
        if (! isDigitsOnly (s.trim()))
            return false;

    return true;
}

juce::String unconvertibleReason (const juce::AudioProcessorParameter& parameter, const juce::var& value,
                                  const juce::StringArray* names, const juce::String& conversionReason)
{
    // The most specific explanation wins: the converter's own reason, then the list of position
    // names, then the index-only hint, and last the plain range.
    if (conversionReason.isNotEmpty())
        return conversionReason;

    const auto valueText = value.toString();
    const auto at0 = parameter.getText (0.0f, textLength).trim();
    const auto at1 = parameter.getText (1.0f, textLength).trim();

    // The names are listed only when at least one of them is more than digits; a list such as 0,
    // 1, 2 would not help to choose.
    if (names != nullptr && names->size() > 1 && ! std::all_of (names->begin(), names->end(), [] (const auto& n) {
            return isDigitsOnly (n.trim());
        }))
        return "\"" + valueText + "\" is not a position of this switch; it takes one of: "
             + names->joinIntoString (", ") + " (or an index " + at0 + " .. " + at1 + ")";

    // A text made of digits, signs, dots and spaces was an attempt at a number, so it gets the
    // range message below instead.
    if (value.isString() && isIndexOnlySwitch (parameter)
        && ! value.toString().trim().containsOnly ("0123456789+-. "))
        return "this switch takes only an index " + at0 + " .. " + at1
             + "; the plugin names none of its positions. Take the index from describe_plugin; do not guess one";

    return "cannot express \"" + valueText + "\" as a value of this parameter (its range reads "
         + rangeText (parameter) + ")";
}
}

// Position names take precedence over the plug-in's own text. With Off, Low and High, 0.75 lies at
// position 1.5 and reads High, while 0.25 lies at 0.5 and reads Off. NaN reads as the first name,
// because converting it to an index would be undefined.
juce::String textAt (const juce::AudioProcessorParameter& parameter, float normalized, const juce::StringArray* names)
{
    if (names != nullptr && names->size() > 1)
    {
        const auto v = std::isnan (normalized) ? 0.0f : juce::jlimit (0.0f, 1.0f, normalized);
        const auto position = (float) (names->size() - 1) * v;
        return (*names)[juce::jlimit (0, names->size() - 1, roundHalfToEven (position))];
    }

    return parameter.getText (normalized, textLength);
}

juce::StringArray positionsOf (const juce::AudioProcessorParameter& parameter, const juce::StringArray* names)
{
    if (names != nullptr && names->size() > 1)
        return *names;

    const auto steps = parameter.getNumSteps();
    // At least two steps are needed for the division by `steps - 1` below, and the upper limit
    // bounds the number of text calls into the plug-in.
    if (! parameter.isDiscrete() || steps < 2 || steps > 64)
        return {};

    if (auto strings = parameter.getAllValueStrings(); ! strings.isEmpty())
        return strings;

    // Hosted VST3 parameters name none of their positions through the framework:
    // the parameter's own text at each step does.
    juce::StringArray texts;
    bool anyText = false;
    for (int k = 0; k < steps; ++k)
    {
        // Five steps are read at 0, 0.25, 0.5, 0.75 and 1.
        texts.add (parameter.getText ((float) k / (float) (steps - 1), textLength).trim());
        anyText = anyText || texts.strings.getLast().isNotEmpty();
    }
    // If every text is blank the answer is empty, so callers treat the parameter as having no
    // named positions. A few blanks among real texts stay, to keep each name at its position.
    return anyText ? texts : juce::StringArray();
}

// A value the plug-in writes itself, or the program choice that loads a program
// over the other values: neither is part of the values the rack saves and sets again.
static bool isOutputOrProgram (const juce::AudioProcessorParameter& parameter)
{
    const auto flags = ParamFlags::of (parameter);
    // Hidden parameters are not excluded: they are saved and restored although `refusalOf` keeps
    // tools from writing them.
    return flags.readOnly || flags.programChange;
}

bool isUserSetting (const juce::AudioProcessorParameter& parameter, const AuValueStrings::Table* table, int index)
{
    const auto flags = ParamFlags::of (parameter);
    // Either source can rule a parameter out: the flags, or the Audio Unit table for this index.
    return ! flags.readOnly && ! flags.hidden && ! AuValueStrings::isReadOnly (table, index);
}

// Why a parameter is no setting a tool may write, or nothing.
static juce::String refusalOf (const juce::AudioProcessorParameter& parameter)
{
    const auto flags = ParamFlags::of (parameter);
    const auto quoted = "\"" + nameOf (parameter) + "\"";
    if (flags.readOnly)
        return quoted + " is read-only: the plugin reports it (a meter or indicator) and takes no value from the host";
    // Tested before `hidden`, so that a program choice carrying both flags is answered with the
    // pointer to load_preset.
    if (flags.programChange)
        return quoted + " is the plugin's hidden program choice, not a setting; load one of its presets with "
                        "load_preset instead";
    if (flags.hidden)
        return quoted + " is hidden: the plugin does not offer it as a setting";
    return {};
}

bool isMidiCcMapping (const juce::String& name)
{
    static const juce::String prefix ("MIDI CC ");
    // "MIDI CC 74" matches; "MIDI CC " alone and "MIDI CC 7 Depth" do not. The prefix is
    // case-sensitive.
    return name.length() > prefix.length() && name.startsWith (prefix)
        && name.substring (prefix.length()).containsOnly ("0123456789");
}

bool isMeter (const juce::AudioProcessorParameter& parameter, const AuValueStrings::Table* table, int index)
{
    // A valid table decides alone. Without one, the read-only flag, a meter category or not being
    // automatable each make the parameter a meter.
    if (table != nullptr && table->valid)
        return AuValueStrings::isReadOnly (table, index);

    if (ParamFlags::of (parameter).readOnly)
        return true;

    return isMeterCategory (parameter.getCategory()) || ! parameter.isAutomatable();
}

std::vector<ParamInfo> snapshot (juce::AudioPluginInstance& instance, const AuValueStrings::Table* table)
{
    std::vector<ParamInfo> rows;
    const auto& parameters = instance.getParameters();

    for (int i = 0; i < parameters.size(); ++i)
    {
        const auto& p = *parameters[i];
        auto name = nameOf (p);
        if (isMidiCcMapping (name) || ParamFlags::of (p).hidden)
            continue;

        const auto* names = AuValueStrings::namesFor (table, i);
        const bool named = names != nullptr && names->size() > 1;

        ParamInfo row;
        // The plug-in's own index, not the row number: skipped parameters leave gaps, and "#" keys
        // refer to this number.
        row.index = i;
        row.name = name;
        row.normalized = p.getValue();
        // Made from the value just stored, so number and text agree even if the plug-in moves the
        // parameter meanwhile.
        row.text = textAt (p, row.normalized, names);
        row.label = p.getLabel();
        row.numSteps = p.getNumSteps();
        row.discrete = p.isDiscrete();
        row.automatable = p.isAutomatable();
        row.meter = isMeter (p, table, i);
        // For a named switch the ends of the range are its first and last names, matching what
        // `textAt` gives at 0 and 1.
        row.minText = named ? names->strings.getFirst() : p.getText (0.0f, textLength);
        row.maxText = named ? names->strings.getLast() : p.getText (1.0f, textLength);
        rows.push_back (std::move (row));
    }

    return rows;
}

juce::var snapshotToVar (const std::vector<ParamInfo>& rows)
{
    juce::Array<juce::var> list;

    for (auto& row : rows)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("index", row.index);
        o->setProperty ("name", row.name);
        o->setProperty ("normalized", (double) row.normalized);
        o->setProperty ("text", row.text);
        o->setProperty ("label", row.label);
        o->setProperty ("num_steps", row.numSteps);
        o->setProperty ("discrete", row.discrete);
        o->setProperty ("min_text", row.minText);
        o->setProperty ("max_text", row.maxText);
        // The `var` takes a counted reference and so owns the object from here on.
        list.add (juce::var (o));
    }

    return list;
}

juce::AudioProcessorParameter* findParam (juce::AudioPluginInstance& instance, const juce::String& name)
{
    // Ignores case and answers the first of several parameters with the same name, or null when
    // none has it.
    for (auto* p : instance.getParameters())
        if (nameOf (*p).equalsIgnoreCase (name))
            return p;
    return nullptr;
}

ExactValues readExact (juce::AudioPluginInstance& instance)
{
    ExactValues values;
    const auto& parameters = instance.getParameters();

    // Controller mappings, outputs and the program choice are left out. The indices stay those of
    // the full parameter list, which restoring relies on.
    for (int i = 0; i < parameters.size(); ++i)
        if (! isMidiCcMapping (nameOf (*parameters[i])) && ! isOutputOrProgram (*parameters[i]))
            values.emplace_back (i, parameters[i]->getValue());

    return values;
}

juce::var exactValues (juce::AudioPluginInstance& instance)
{
    return toVar (readExact (instance));
}

juce::var toVar (const ExactValues& values)
{
    auto* o = new juce::DynamicObject();
    // Index 3 at 0.42 becomes the property "#3" with the text "norm:0.4200000". Indices stay
    // distinct where names may repeat.
    for (auto& [index, value] : values)
        o->setProperty ("#" + juce::String (index), normText (value));
    return juce::var (o);
}

// "#12" and "# 12" give 12; a missing "#", no digits or a sign gives -1.
int parameterIndexKey (const juce::String& key)
{
    if (! key.startsWithChar ('#'))
        return -1;

    const auto digits = key.substring (1).trim();
    if (! isDigitsOnly (digits))
        return -1;

    // A run of digits beyond the range of int names no parameter; it must not
    // wrap round to one that exists.
    juce::int64 value = 0;
    for (auto p = digits.getCharPointer(); ! p.isEmpty(); ++p)
    {
        // Tested after every digit, so the 64-bit sum cannot overflow however long the text is.
        // 2147483648 is the first value refused.
        value = value * 10 + (*p - '0');
        if (value > std::numeric_limits<int>::max())
            return -1;
    }

    return (int) value;
}

ExactValues exactFromVar (const juce::var& value)
{
    ExactValues values;
    if (! SafeJson::isObject (value))
        return values;
    auto* object = value.getDynamicObject();

    for (auto& property : object->getProperties())
    {
        const auto index = parameterIndexKey (property.name.toString());
        // An entry that cannot be used is skipped and the rest are still read.
        if (index < 0)
            continue;

        const auto text = property.value.toString();
        if (! text.startsWith ("norm:"))
            continue;

        // "nan" and "inf" read as numbers; a saved value that is no finite
        // number is never handed to a plug-in.
        const auto v = text.substring (5).trim().getDoubleValue();
        // 1e39 is finite as a double but does not fit a float, so it is dropped before the
        // narrowing below.
        if (! std::isfinite (v) || std::abs (v) > (double) std::numeric_limits<float>::max())
            continue;

        values.emplace_back (index, (float) v);
    }

    // Values are handed back in ascending index order whatever order the object held them in. The
    // stable sort keeps entries such as "#3" and "#03", which name the same index, in their given
    // order.
    std::stable_sort (values.begin(), values.end(),
                      [] (const auto& a, const auto& b) { return a.first < b.first; });
    return values;
}

juce::StringArray reapplySaved (juce::AudioPluginInstance& instance, const ExactValues& values)
{
    juce::StringArray setAgain;
    const auto& parameters = instance.getParameters();

    for (auto& [index, saved] : values)
    {
        // The saved values may name an index this instance does not have.
        if (index < 0 || index >= parameters.size())
            continue;

        auto& p = *parameters[index];
        // The range test is written as a negation so that NaN fails it as well.
        if (! p.isAutomatable() || isMidiCcMapping (nameOf (p)) || ! (saved >= 0.0f && saved <= 1.0f)
            || isOutputOrProgram (p))
            continue;

        // A difference this small counts as unchanged, which avoids needless writes: 0.42005
        // against a saved 0.42 is left alone, 0.4202 is set again.
        if (std::abs (p.getValue() - saved) < 0.0001f)
            continue;

        // A parameter that threw is left out of the answer and of the log line.
        if (setNotifying (p, saved))
            setAgain.add (nameOf (p));
    }

    if (! setAgain.isEmpty())
        ComponentLog ("Sonivane") (instance.getName() + ": its state left " + juce::String (setAgain.size())
                                   + (setAgain.size() == 1 ? " parameter" : " parameters")
                                   + " unlike the rack saved them; set again: " + setAgain.joinIntoString (", "));

    return setAgain;
}

juce::StringArray reapplySaved (juce::AudioPluginInstance& instance, const juce::var& saved)
{
    return reapplySaved (instance, exactFromVar (saved));
}

// Makes spellings comparable: "Low-Cut_Freq" and "low cut  freq" both become "low cut freq".
juce::String normalisedName (const juce::String& text)
{
    // Gathered as characters and made a text once: appending to a framework
    // text character by character copies it each time.
    std::vector<juce::juce_wchar> chars;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        switch (c)
        {
            // Quotes and backticks, straight or curly, vanish without leaving a space, so "Osc's"
            // becomes "oscs" and stays one word.
            case 0x22: case 0x27: case 0x60:
            case 0x2018: case 0x2019: case 0x201c: case 0x201d:
                break;
            case '_': case '-':
                chars.push_back (' ');
                break;
            default:
                chars.push_back (c);
        }
    }
    // The text below is built by reading up to a zero, so the gathered characters need one at the
    // end.
    chars.push_back (0);
    const juce::String kept (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (chars.data())));

    juce::StringArray pieces;
    // Splitting, dropping empty pieces and joining again removes outer blanks and shrinks runs of
    // them to one.
    pieces.addTokens (kept.toLowerCase(), " \t", {});
    pieces.removeEmptyStrings (false);
    return pieces.joinIntoString (" ");
}

int resolveKey (juce::AudioPluginInstance& instance, const juce::String& key, juce::String& reason)
{
    const auto& parameters = instance.getParameters();
    const auto count = parameters.size();

    // Real names come before the index form, so a parameter that is itself called "#1" can be
    // reached by that name.
    for (int i = 0; i < count; ++i)
        if (nameOf (*parameters[i]).equalsIgnoreCase (key))
            return i;

    // A key that starts with "#" is settled in this block and does not go on to the loose
    // matching.
    if (key.startsWithChar ('#'))
    {
        const auto index = parameterIndexKey (key);
        if (index < 0)
        {
            reason = "\"" + key + "\" is not a valid parameter index (expected #0, #1, ... as get_params reports)";
            return -1;
        }
        if (index >= count)
        {
            reason = count == 0 ? juce::String ("this plugin has no parameters")
                                : "no parameter at that index (0.." + juce::String (count - 1) + ")";
            return -1;
        }
        return index;
    }

    const auto q = normalisedName (key);
    // A key of only quotes, dashes or blanks ends up empty, and an empty text would count as the
    // start of every name below.
    if (q.isEmpty())
    {
        reason = "unknown parameter";
        return -1;
    }

    // Both lists run parallel to the parameters, so one index serves all three.
    juce::StringArray realNames, looseNames;
    for (auto* p : parameters)
    {
        realNames.add (nameOf (*p));
        looseNames.add (normalisedName (realNames.strings.getLast()));
    }

    using Rung = std::function<bool (const juce::String&)>;
    // Tried from strict to loose: the whole name, its beginning, then any part. The first rung
    // that matches settles the answer, so "gain" picks "Gain" even beside "Gain Reduction".
    const std::pair<const char*, Rung> rungs[] = {
        { "", [&] (const juce::String& n) { return n == q; } },
        { "starts", [&] (const juce::String& n) { return n.startsWith (q); } },
        { "is part of", [&] (const juce::String& n) { return n.contains (q); } },
    };

    for (auto& [word, matches] : rungs)
    {
        juce::StringArray distinct;
        int first = -1;

        for (int i = 0; i < count; ++i)
        {
            if (! matches (looseNames[i]))
                continue;
            if (first < 0)
                first = i;
            // Counted by normalised name, so several parameters of the same name are no ambiguity
            // and the first of them is taken. On the first rung all matches equal `q`, which is
            // why its empty word does not reach a message.
            distinct.addIfNotAlreadyThere (looseNames[i]);
        }

        if (distinct.size() == 1)
            return first;

        if (distinct.size() >= 2)
        {
            juce::StringArray listed;
            // "Freq" with Low Freq and High Freq answers that it "is part of 2 parameters" and
            // names both; at most five names are written out.
            for (int i = 0; i < count && listed.size() < 5; ++i)
                if (matches (looseNames[i]))
                    listed.addIfNotAlreadyThere (realNames[i]);

            reason = "\"" + key + "\" " + word + " " + juce::String (distinct.size()) + " parameters ("
                   + listed.joinIntoString (", ") + (listed.size() < distinct.size() ? ", ..." : "")
                   + "); write the full name";
            return -1;
        }
    }

    // Nothing matched: suggest the names closest in words or spelling.
    juce::StringArray queryWords;
    queryWords.addTokens (q, " ", {});
    queryWords.removeEmptyStrings();

    struct Candidate { int parameter; int score; };
    std::vector<Candidate> kept;
    juce::StringArray seen;
    // The tolerated misspelling grows with the key: 2 edits for "gain", 4 for twelve characters.
    const auto limit = std::max (2, q.length() / 3);

    for (int i = 0; i < count; ++i)
    {
        const auto& loose = looseNames[i];
        if (seen.contains (loose))
            continue;
        seen.add (loose);

        juce::StringArray words;
        words.addTokens (loose, " ", {});

        int shared = 0;
        for (auto& w : queryWords)
            if (words.contains (w))
                ++shared;

        const auto distance = editDistance (q, loose);
        // Lower is better, and each shared word outweighs four edits. For "filter cuttof", "filter
        // cutoff" scores 2 - 4 = -2 and "filter" scores 7 - 4 = 3.
        if (shared >= 1 || distance <= limit)
            kept.push_back ({ i, distance - 4 * shared });
    }

    // Names with equal scores stay in the plug-in's order; the best three are suggested.
    std::stable_sort (kept.begin(), kept.end(), [] (auto& a, auto& b) { return a.score < b.score; });

    juce::StringArray suggestions;
    for (size_t k = 0; k < kept.size() && k < 3; ++k)
        suggestions.add (realNames[kept[k].parameter]);

    reason = suggestions.isEmpty() ? juce::String ("unknown parameter")
                                   : "unknown parameter; did you mean " + suggestions.joinIntoString (", ") + "?";
    return -1;
}

SetResult setByName (juce::AudioPluginInstance& instance, const juce::var& params, const AuValueStrings::Table* table)
{
    SetResult result;
    if (! SafeJson::isObject (params))
    {
        result.errors.add ("(input): expected object {name: value}");
        return result;
    }
    auto* object = params.getDynamicObject();

    const auto& parameters = instance.getParameters();
    const bool unitTable = table != nullptr && table->valid;

    // Each member is handled on its own and in the object's order: a refused one adds an error and
    // leaves the others to be applied.
    for (auto& member : object->getProperties())
    {
        const auto key = member.name.toString();
        const auto& value = member.value;
        auto reject = [&] (const juce::String& why) { result.errors.add (key + ": " + why); };

        // No plug-in names a parameter this long; such a name is refused before
        // any matching, and only its start is repeated in the answer.
        if (const auto length = key.length(); length > maxNameChars)
        {
            result.errors.add (key.substring (0, 40) + "...: parameter name too long (" + juce::String (length)
                               + " characters; at most " + juce::String (maxNameChars) + ")");
            continue;
        }

        juce::String reason;
        const auto index = resolveKey (instance, key, reason);
        if (index < 0)
        {
            reject (reason);
            continue;
        }

        auto& p = *parameters[index];
        // Asked before any conversion, so a refused parameter is answered with that reason even
        // when its value is malformed too.
        if (const auto refusal = refusalOf (p); refusal.isNotEmpty())
        {
            reject (refusal);
            continue;
        }

        // Position names: the Audio Unit's own, else the switch's (positionsOf).
        const auto positions = positionsOf (p, AuValueStrings::namesFor (table, index));
        // One name alone cannot tell positions apart, so it counts as having none. The pointer
        // refers to `positions` and is valid for this round only.
        const auto* names = positions.size() > 1 ? &positions : nullptr;

        // NaN stands for "no value found" and is tested once after all conversions.
        float v = std::numeric_limits<float>::quiet_NaN();
        juce::String conversionReason;

        if (value.isString())
        {
            const auto text = value.toString().trim();
            // This form is already normalized and skips the text conversion; "norm:0.42" gives
            // 0.42 directly.
            if (text.startsWith ("norm:"))
            {
                double x = 0.0;
                if (! leadingNumber (text.substring (5).trim(), x))
                {
                    reject ("\"" + text + "\" is not a normalized value (expected e.g. norm:0.42)");
                    continue;
                }
                // Beyond the range of float reads as out of range, not as a wrapped number.
                v = std::abs (x) <= (double) std::numeric_limits<float>::max()
                        ? (float) x
                        : std::copysign (std::numeric_limits<float>::infinity(), (float) (x > 0 ? 1 : -1));
            }
            else
            {
                v = normalizedForText (p, text, names, &conversionReason);
            }
        }
        else if (value.isInt() || value.isInt64())
        {
            // Numbers go through their text, so 3 and "3" are understood in the same way.
            v = normalizedForText (p, juce::String ((juce::int64) value), names, &conversionReason);
        }
        else if (value.isDouble())
        {
            v = normalizedForText (p, juce::String ((double) value), names, &conversionReason);
        }
        else
        {
            reject ("unsupported value type");
            continue;
        }

        if (std::isnan (v))
        {
            reject (unconvertibleReason (p, value, names, conversionReason));
            continue;
        }

        // Catches a value such as "norm:1.5" and the infinities made above; nothing outside 0 to 1
        // is handed to the plug-in.
        if (! (v >= 0.0f && v <= 1.0f))
        {
            reject ("value out of range (its range reads " + rangeText (p) + ")");
            continue;
        }

        // Must be read before the set, since the check afterwards compares the two held values.
        std::optional<float> heldBefore;
        if (unitTable)
            heldBefore = AuValueStrings::heldValue (instance, index);

        if (! setNotifying (p, v))
        {
            reject ("the plugin threw while it was set");
            continue;
        }

        if (unitTable)
        {
            const auto heldAfter = AuValueStrings::heldValue (instance, index);
            // An unchanged value alone proves no refusal, because the request may equal what was
            // already held. Only when the held value also reads differently from the requested one
            // is it reported: held 0.5 and asked 0.5 counts as applied. If either reading is
            // missing the check is skipped.
            if (heldBefore && heldAfter && std::abs (*heldAfter - *heldBefore) < 0.000001f)
            {
                const auto stillReads = textAt (p, *heldAfter, names).trim();
                if (stillReads != textAt (p, v, names).trim())
                {
                    // The parameter was already handed `v`, so the held value is put back, this
                    // time without notifying listeners.
                    pluginCall::thrownBy ([&] { p.setValue (*heldAfter); });
                    reject ("the plugin did not take it and still reads " + stillReads
                            + "; it refuses changes from the host (a plugin in a trial or demo mode can)");
                    continue;
                }
            }
        }

        // The three lists grow together: the key as the caller wrote it, the index it led to and
        // the plug-in's own name for it.
        result.applied.add (key);
        result.indices.push_back (index);
        result.names.add (nameOf (p));
    }

    return result;
}
}
