/*
 * Builds the descriptions of make-believe plug-ins that tests host: parameters, bus layout rules
 * and whole scripts. A parameter's value runs from 0 to 1; `text` turns it into what the plug-in
 * would show and `parse` turns typed text back, answering nullopt for what it cannot read. The
 * named factories pair the two, and the `with...` methods return altered copies. The scripts at
 * the end put parameters and a layout rule together, several of them starting from `gain` and
 * changing a few fields.
 */
#include "tests/support/PluginScript.h"

#include <cmath>

namespace dorvel::testing
{
juce::String stageName (Stage stage)
{
    switch (stage)
    {
        case Stage::create: return "create";
        case Stage::prepare: return "prepare";
        case Stage::reset: return "reset";
        case Stage::release: return "release";
        case Stage::process: return "process";
        case Stage::getState: return "get state";
        case Stage::setState: return "set state";
        case Stage::tail: return "tail";
    }
    // Reached only by a value outside the cases above. Without a default case, a compiler can warn
    // when a new stage is not handled.
    return {};
}

juce::String scriptedFailureText (Stage stage) { return "scripted failure in " + stageName (stage); }

namespace
{
    float clamp01 (float v) { return juce::jlimit (0.0f, 1.0f, v); }

    // The number a text begins with and the (lower-case) unit after it.
    bool readNumber (const juce::String& text, double& number, juce::String& unit)
    {
        // Splits "-3.5 dB" into -3.5 and "db". Exponents are not read: "1e3" gives 1 with the unit
        // "e3", which the parsers below refuse.
        auto t = text.trim();
        int end = 0;
        if (end < t.length() && (t[end] == '+' || t[end] == '-'))
            ++end;
        bool digits = false;
        while (end < t.length() && (juce::CharacterFunctions::isDigit (t[end]) || t[end] == '.'))
            digits = digits || juce::CharacterFunctions::isDigit (t[end]), ++end;
        // On failure `number` and `unit` stay unset, so callers test the result before they look
        // at either.
        if (! digits)
            return false;
        number = t.substring (0, end).getDoubleValue();
        unit = t.substring (end).trim().toLowerCase();
        return true;
    }

    juce::String wholeNumber (double v) { return juce::String ((juce::int64) std::llround (v)); }

    // Logarithmic mapping between lo..hi and 0..1.
    double logPlain (float v, double lo, double hi) { return lo * std::pow (hi / lo, (double) clamp01 (v)); }
    // The inverse of `logPlain`, with `plain` first held inside lo..hi. On 20..20000, 200 gives
    // log 10 / log 1000 = 1/3. `lo` must be above 0 and `hi` above `lo`.
    float logNormal (double plain, double lo, double hi)
    {
        return (float) (std::log (juce::jlimit (lo, hi, plain) / lo) / std::log (hi / lo));
    }

    // Rounds to the nearest position: with three, 0.2 becomes 0.4 and so position 0, while 0.3
    // becomes 0.6 and so position 1. The two end positions therefore cover half the width of an
    // inner one.
    int positionOf (float v, int positions)
    {
        return juce::jlimit (0, positions - 1, (int) std::lround (clamp01 (v) * (float) (positions - 1)));
    }
}

ParamScript ParamScript::linear (const juce::String& name, float defaultValue)
{
    ParamScript p;
    p.name = name;
    p.defaultValue = defaultValue;
    p.text = [] (float v) { return juce::String (clamp01 (v), 2); };
    // A unit of any kind is refused, but a number out of range is clamped: "1.5" reads as 1.
    p.parse = [] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        if (! readNumber (t, x, unit) || unit.isNotEmpty())
            return std::nullopt;
        return clamp01 ((float) x);
    };
    return p;
}

ParamScript ParamScript::frequency (const juce::String& name, double defaultHz)
{
    ParamScript p;
    p.name = name;
    p.defaultValue = logNormal (defaultHz, 20.0, 20000.0);
    p.text = [] (float v) {
        // The limits sit where rounding would reach the next size: 999.7 shows as "1.00 kHz"
        // rather than "1000 Hz", and 9996 as "10.0 kHz" rather than "10.00 kHz".
        auto hz = logPlain (v, 20.0, 20000.0);
        if (hz < 100.0)
            return juce::String (hz, 1) + " Hz";
        if (hz < 999.5)
            return wholeNumber (hz) + " Hz";
        if (hz < 9995.0)
            return juce::String (hz / 1000.0, 2) + " kHz";
        return juce::String (hz / 1000.0, 1) + " kHz";
    };
    p.parse = [] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        // Zero and below have no place on a logarithmic scale. Without this test `logNormal` would
        // quietly clamp them to 20 Hz.
        if (! readNumber (t, x, unit) || x <= 0.0)
            return std::nullopt;
        // A bare number is in hertz, and "2.5k" means 2500. The unit arrives in lower case, so
        // "kHz" matches too.
        if (unit == "khz" || unit == "k")
            x *= 1000.0;
        else if (unit.isNotEmpty() && unit != "hz")
            return std::nullopt;
        return logNormal (x, 20.0, 20000.0);
    };
    return p;
}

ParamScript ParamScript::time (const juce::String& name, double defaultSeconds)
{
    ParamScript p;
    p.name = name;
    p.defaultValue = logNormal (defaultSeconds, 0.01, 2.0);
    p.text = [] (float v) {
        // As with frequency, the limits follow the rounding: 0.09997 s shows as "100 ms" and not
        // "100.0 ms", 0.9996 s as "1.00 s" and not "1000 ms".
        auto s = logPlain (v, 0.01, 2.0);
        if (s < 0.09995)
            return juce::String (s * 1000.0, 1) + " ms";
        if (s < 0.9995)
            return wholeNumber (s * 1000.0) + " ms";
        return juce::String (s, 2) + " s";
    };
    p.parse = [] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        if (! readNumber (t, x, unit) || x <= 0.0)
            return std::nullopt;
        // A bare number means milliseconds, even though `text` shows long times in seconds: "250"
        // is 0.25 s, but "2" is 2 ms and is clamped up to 10 ms.
        if (unit == "ms" || unit.isEmpty())
            x /= 1000.0;
        else if (unit != "s")
            return std::nullopt;
        return logNormal (x, 0.01, 2.0);
    };
    return p;
}

ParamScript ParamScript::mix (const juce::String& name, double defaultPercent)
{
    ParamScript p;
    p.name = name;
    p.defaultValue = clamp01 ((float) (defaultPercent / 100.0));
    // Whole percent only, so the way through text loses precision: 0.333 shows as "33%" and reads
    // back as 0.33.
    p.text = [] (float v) { return wholeNumber (clamp01 (v) * 100.0) + "%"; };
    p.parse = [] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        if (! readNumber (t, x, unit) || (unit.isNotEmpty() && unit != "%"))
            return std::nullopt;
        return clamp01 ((float) (x / 100.0));
    };
    return p;
}

ParamScript ParamScript::decibels (const juce::String& name, double minDb, double maxDb, double defaultDb,
                                   bool unitInLabel)
{
    ParamScript p;
    p.name = name;
    p.label = unitInLabel ? "dB" : "";
    // The position of the default within the range: 0 dB in -24..24 is 24/48 = 0.5. The two ends
    // must differ, and `maxDb` may be the lower one, which `meter` relies on.
    p.defaultValue = (float) ((defaultDb - minDb) / (maxDb - minDb));
    p.text = [=] (float v) {
        auto db = minDb + (double) clamp01 (v) * (maxDb - minDb);
        return juce::String (db, 1) + (unitInLabel ? "" : " dB");
    };
    // Takes "dB" even when the unit lives in the label and `text` leaves it out. In -24..24, "6
    // dB" gives 30/48 = 0.625.
    p.parse = [=] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        if (! readNumber (t, x, unit) || (unit.isNotEmpty() && unit != "db"))
            return std::nullopt;
        return clamp01 ((float) ((x - minDb) / (maxDb - minDb)));
    };
    return p;
}

ParamScript ParamScript::choice (const juce::String& name, const juce::StringArray& positions, int defaultIndex)
{
    ParamScript p;
    // At least two positions, as n - 1 is a divisor below. Position i of n sits at i / (n - 1), so
    // the middle one of three is 0.5.
    const int n = juce::jmax (2, positions.size());
    p.name = name;
    p.discrete = true;
    p.numSteps = n;
    p.defaultValue = (float) defaultIndex / (float) (n - 1);
    p.text = [positions, n] (float v) { return positions[positionOf (v, n)]; };
    // Ignores case and outer spaces; when two positions share a text, the first one wins.
    p.parse = [positions, n] (const juce::String& t) -> std::optional<float> {
        for (int i = 0; i < positions.size(); ++i)
            if (positions[i].equalsIgnoreCase (t.trim()))
                return (float) i / (float) (n - 1);
        return std::nullopt;
    };
    // The Audio Unit side counts in positions, 0 to n - 1, where `defaultValue` above is scaled to
    // 0..1.
    p.auInfo.minValue = 0.0f;
    p.auInfo.maxValue = (float) (n - 1);
    p.auInfo.defaultValue = (float) defaultIndex;
    p.auValueStrings = AudioToolboxStandIn::ValueStrings::ofTexts (positions);
    return p;
}

ParamScript ParamScript::offOn (const juce::String& name, bool on) { return choice (name, { "Off", "On" }, on ? 1 : 0); }

ParamScript ParamScript::lowMidHigh (const juce::String& name, int defaultIndex)
{
    return choice (name, { "Low", "Mid", "High" }, defaultIndex);
}

ParamScript ParamScript::indexSwitch (const juce::String& name, int positions, int defaultIndex)
{
    // The texts are the bare numbers "0", "1" and so on, at least two as in `choice`. Dropping the
    // value strings leaves the Audio Unit side with the numeric range alone.
    juce::StringArray texts;
    for (int i = 0; i < juce::jmax (2, positions); ++i)
        texts.add (juce::String (i));
    auto p = choice (name, texts, defaultIndex);
    p.auValueStrings.reset();
    return p;
}

ParamScript ParamScript::midiCc (int controller)
{
    ParamScript p;
    p.name = "MIDI CC " + juce::String (controller);
    p.numSteps = 128;
    // The 128 steps are the values 0 to 127: 0.5 is 63.5, shown as "64", and "64" reads back as
    // 64/127. `discrete` is not set here, unlike in `choice`.
    p.text = [] (float v) { return wholeNumber (clamp01 (v) * 127.0); };
    p.parse = [] (const juce::String& t) -> std::optional<float> {
        double x;
        juce::String unit;
        if (! readNumber (t, x, unit) || unit.isNotEmpty())
            return std::nullopt;
        return clamp01 ((float) (x / 127.0));
    };
    return p;
}

ParamScript ParamScript::meter (const juce::String& name)
{
    // The range runs downwards, so 0 means no reduction and 1 means -24 dB; 0.25 shows as "-6.0
    // dB".
    auto p = decibels (name, 0.0, -24.0, 0.0);
    p.automatable = false;
    p.category = juce::AudioProcessorParameter::compressorLimiterGainReductionMeter;
    p.auInfo.flags = AudioToolboxStandIn::isReadableFlag;
    return p;
}

// These work on a copy, so they can be chained on a factory's result and leave the original
// untouched.
ParamScript ParamScript::withId (const juce::String& newId) const { auto p = *this; p.id = newId; return p; }
ParamScript ParamScript::withLabel (const juce::String& newLabel) const { auto p = *this; p.label = newLabel; return p; }
ParamScript ParamScript::withDefault (float v) const { auto p = *this; p.defaultValue = v; return p; }
ParamScript ParamScript::notAutomatable() const { auto p = *this; p.automatable = false; return p; }
// The value can still be shown as text but no longer be read back from it.
ParamScript ParamScript::withoutTextParsing() const { auto p = *this; p.parse = nullptr; return p; }

// Moves only the two ends. The Audio Unit default, the 0..1 default and the texts stay, so the
// caller must choose a range that still holds the default.
ParamScript ParamScript::withAuRange (float minValue, float maxValue) const
{
    auto p = *this;
    p.auInfo.minValue = minValue;
    p.auInfo.maxValue = maxValue;
    return p;
}

// Replaces the flags as a whole; what was set before is not kept.
ParamScript ParamScript::withAuFlags (juce::uint32 flags) const { auto p = *this; p.auInfo.flags = flags; return p; }

ParamScript ParamScript::withAuValueStrings (const AudioToolboxStandIn::ValueStrings& v) const
{
    auto p = *this;
    p.auValueStrings = v;
    return p;
}

ParamScript ParamScript::withoutAuValueStrings() const { auto p = *this; p.auValueStrings.reset(); return p; }
ParamScript ParamScript::withoutAuInfo() const { auto p = *this; p.auInfoReadable = false; return p; }
ParamScript ParamScript::keepingAuValue() const { auto p = *this; p.auKeepsValue = true; return p; }
ParamScript ParamScript::withAuDriftAtStart (float rawValue) const { auto p = *this; p.auDriftedAtStart = rawValue; return p; }

namespace layouts
{
    namespace
    {
        using Layout = juce::AudioProcessor::BusesLayout;

        bool otherBusesOk (const Layout& requested, const Layout& initial, bool mayDisable)
        {
            auto check = [&] (const juce::Array<juce::AudioChannelSet>& req, const juce::Array<juce::AudioChannelSet>& ini) {
                if (req.size() != ini.size())
                    return false;
                // Starts at 1 because bus 0 is the main bus, which `matching` judges by its width.
                // The other buses must stay as they began or, where allowed, be switched off.
                for (int i = 1; i < req.size(); ++i)
                    if (req[i] != ini[i] && ! (mayDisable && req[i].isDisabled()))
                        return false;
                return true;
            };
            return check (requested.inputBuses, initial.inputBuses) && check (requested.outputBuses, initial.outputBuses);
        }

        LayoutRule matching (int maxWidth, bool mayDisableOthers)
        {
            // Captures by value, since the rule outlives this call. At width 2 it takes mono to
            // mono and stereo to stereo, but not mono to stereo; a disabled main output counts 0
            // channels and is refused.
            return [=] (const Layout& requested, const Layout& initial) {
                if (! otherBusesOk (requested, initial, mayDisableOthers))
                    return false;
                const int out = requested.getMainOutputChannels();
                if (out < 1 || out > maxWidth)
                    return false;
                // A plug-in without inputs has nothing to match. Its input count would be 0 and
                // could not equal `out`, so without this exit each of its layouts would fail.
                if (initial.inputBuses.isEmpty())
                    return true;
                return requested.getMainInputChannels() == out;
            };
        }
    }

    LayoutRule monoOrStereo() { return matching (2, true); }
    LayoutRule monoOrStereoKeepingOtherBuses() { return matching (2, false); }
    LayoutRule anyMatching() { return matching (64, true); }

    // Compares the entire layout, so even switching off a side bus is refused.
    LayoutRule onlyInitial()
    {
        return [] (const Layout& requested, const Layout& initial) { return requested == initial; };
    }
}

namespace scripts
{
    PluginScript gain (float linearGain)
    {
        PluginScript s;
        s.name = "Gain";
        // This factor is separate from the "Gain" parameter, which starts at 0.0 dB whatever
        // factor is passed.
        s.gain = linearGain;
        s.params = { ParamScript::decibels ("Gain", -24.0, 24.0, 0.0), ParamScript::mix ("Mix") };
        return s;
    }

    PluginScript latent (int latency, double tailSeconds)
    {
        auto s = gain();
        s.name = "Latent";
        s.latency = latency;
        s.tailSeconds = tailSeconds;
        return s;
    }

    PluginScript sidechain()
    {
        auto s = gain();
        s.name = "Sidechain";
        s.sideChainIn = 2;
        // Mono and stereo both pass, but the side-chain must keep its initial layout: a request
        // that disables it is refused.
        s.acceptsLayout = layouts::monoOrStereoKeepingOtherBuses();
        return s;
    }

    PluginScript mono()
    {
        auto s = gain();
        s.name = "Mono";
        s.mainIn = 1;
        s.mainOut = 1;
        s.acceptsLayout = layouts::onlyInitial();
        return s;
    }

    PluginScript noLayout()
    {
        auto s = gain();
        s.name = "No Layout";
        s.mainIn = 0;
        s.mainOut = 2;
        // Refuses its own initial layout too, so no request can succeed.
        s.acceptsLayout = [] (const auto&, const auto&) { return false; };
        return s;
    }

    PluginScript wide (int channels)
    {
        auto s = gain();
        s.name = "Wide " + juce::String (channels);
        s.mainIn = channels;
        s.mainOut = channels;
        s.acceptsLayout = layouts::onlyInitial();
        return s;
    }

    // The order matters: `manyKinds` addresses entries by index, 0 for the frequency and 6 for the
    // mode. Put new kinds at the end, or those programs will set the wrong parameters.
    std::vector<ParamScript> everyKind()
    {
        return {
            ParamScript::frequency ("Frequency", 1000.0),
            ParamScript::time ("Time", 0.25),
            ParamScript::mix ("Mix", 100.0),
            ParamScript::decibels ("Gain", -24.0, 24.0, 0.0),
            ParamScript::decibels ("Output", -12.0, 12.0, 0.0, true),
            ParamScript::offOn ("Power", true),
            ParamScript::lowMidHigh ("Mode", 1),
            ParamScript::indexSwitch ("Algorithm", 3),
            ParamScript::midiCc (74),
            ParamScript::meter ("Gain Reduction"),
        };
    }

    PluginScript manyKinds()
    {
        PluginScript s;
        s.name = "Many Kinds";
        s.params = everyKind();
        // Appended after the shared list, as index 10, so that the indices before it hold.
        s.params.push_back (ParamScript::offOn ("Oversampling").notAutomatable());
        // Each program lists parameter indices with 0..1 values. "Init" repeats the defaults of
        // both, 1000 Hz and "Mid" at 0.5; "Dark" sets 200 Hz, which is 1/3, and "Low".
        s.programs = {
            { "Init", { { 0, logNormal (1000.0, 20.0, 20000.0) }, { 6, 0.5f } } },
            { "Bright", { { 0, logNormal (8000.0, 20.0, 20000.0) }, { 6, 1.0f } } },
            { "Dark", { { 0, logNormal (200.0, 20.0, 20000.0) }, { 6, 0.0f } } },
        };
        return s;
    }
}
}
