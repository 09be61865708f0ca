/*
 * Turns a typed text into a normalised position from 0 to 1, or NaN when nothing matches.
 * normalizedForText tries the given position names first, then reads a leading number against the
 * units the parameter itself displays, and last compares whole texts. The numeric route samples
 * the parameter's texts, settles on their commonest unit family, converts the request to that
 * family's base unit and searches for the position that reads nearest. Both routes share one
 * Samples object per call, so the sampled texts are fetched at most once.
 */
#include "rack/ParamValueText.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace dorvel::ParamAccess
{
namespace
{
// The divisor 64 and the bound 63 in positionNear are written out by hand, so they have to change
// together with this count.
constexpr int sampleCount = 65;       // positions j / 64 for j = 0..64
constexpr int textLength = 64;

bool isAsciiDigit (juce::juce_wchar c) noexcept { return c >= '0' && c <= '9'; }

// Stands for "no position". NaN compares unequal even to itself, so a caller has to test for it
// with isnan.
float nan() noexcept { return std::numeric_limits<float>::quiet_NaN(); }

double roundHalfAwayFromZero (double x) noexcept { return std::round (x); }

// Factors come from a small table multiplied by a label's factor; two that
// differ only in the last bits are the same unit.
bool sameFactor (double a, double b) noexcept
{
    // Subtracting two equal infinities gives NaN, which would fail the tolerance test below, so
    // non-finite values are compared directly.
    if (! std::isfinite (a) || ! std::isfinite (b))
        return std::memcmp (&a, &b, sizeof (double)) == 0 || a == b;

    // The absolute bound covers values at or near zero; the relative one allows a rounding
    // difference in the last bits of larger factors.
    const auto diff = std::abs (a - b);
    return diff <= std::numeric_limits<double>::min()
        || diff <= std::max (std::abs (a), std::abs (b)) * std::numeric_limits<double>::epsilon();
}

// The word a sample shows for its unit: from its first letter or "%" up to the
// next blank ("2.40 kHz" -> "kHz").
juce::String unitWordOf (const juce::String& sampleText)
{
    auto t = sampleText.trim();
    int start = -1;

    for (int i = 0; i < t.length(); ++i)
    {
        const auto c = t[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%')
        {
            start = i;
            break;
        }
    }

    if (start < 0)
        return {};

    auto rest = t.substring (start);
    const auto blank = rest.indexOfChar (' ');
    return blank < 0 ? rest : rest.substring (0, blank);
}

struct Sample
{
    juce::String text;
    Quantity q;
};
}

// Checks the number's shape by hand, then lets getDoubleValue convert it from the sign onward. At
// least one digit is required, so "-", "." and "inf" fail, while "-.5" and "5." pass. On failure
// `number` is left untouched.
bool leadingNumber (const juce::String& text, double& number)
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    const auto start = p;

    if (*p == '+' || *p == '-')
        ++p;

    int digits = 0;
    while (isAsciiDigit (*p))
    {
        ++p;
        ++digits;
    }

    // The point is consumed only when a digit follows it.
    if (*p == '.')
    {
        auto afterPoint = p;
        ++afterPoint;
        if (isAsciiDigit (*afterPoint))
        {
            p = afterPoint;
            while (isAsciiDigit (*p))
            {
                ++p;
                ++digits;
            }
        }
    }

    if (digits == 0)
        return false;

    number = juce::String (start).getDoubleValue();
    return true;
}

// Skips a leading number and blanks, then collects unit characters up to the first other one, in
// lower case as familyOf expects: "2.40 kHz" gives "khz" and "-6 dB/oct" gives "db". A text
// without a number yields its first word.
juce::String unitOf (const juce::String& text)
{
    const auto t = text.trim();
    auto p = t.getCharPointer();

    if (*p == '+' || *p == '-')
        ++p;

    while (isAsciiDigit (*p) || *p == '.' || *p == ',')
        ++p;

    // An "e" counts as an exponent only when digits follow, so "3e2 ms" gives "ms" while a unit
    // that starts with "e" keeps its letter.
    if (*p == 'e' || *p == 'E')
    {
        auto look = p;
        ++look;
        if (*look == '+' || *look == '-')
            ++look;

        if (isAsciiDigit (*look))
        {
            while (isAsciiDigit (*look))
                ++look;
            p = look;
        }
    }

    while (*p == ' ')
        ++p;

    juce::String unit;
    for (;;)
    {
        const auto c = *p;
        if (c == 0)
            break;

        // Besides letters and "%", this names the degree sign and both code points used for micro,
        // U+00B5 and U+03BC; familyOf recognises microseconds in either spelling.
        const bool keep = juce::CharacterFunctions::isLetter (c) || c == '%'
                       || c == 0x00b0 || c == 0x00b5 || c == 0x03bc;
        if (! keep)
            break;

        unit += juce::String::charToString (c);
        ++p;
    }

    return unit.toLowerCase();
}

// Gives the base unit and the factor that converts into it, so 250 ms and 0.25 s compare as equal
// values. An unknown unit forms its own family with factor 1.
std::pair<juce::String, double> familyOf (const juce::String& unit)
{
    if (unit == "hz")                                        return { "hz", 1.0 };
    if (unit == "khz")                                       return { "hz", 1000.0 };
    if (unit == "s" || unit == "sec" || unit == "secs")      return { "s", 1.0 };
    if (unit == "ms" || unit == "msec")                      return { "s", 0.001 };
    if (unit == "us" || unit == juce::String (juce::CharPointer_UTF8 ("\xc2\xb5s"))
        || unit == juce::String (juce::CharPointer_UTF8 ("\xce\xbcs")))
        return { "s", 0.000001 };
    // "k" scales without naming a unit, so the family stays empty and a label can supply it.
    if (unit == "k")                                         return { {}, 1000.0 };
    return { unit, 1.0 };
}

// "2.40 kHz" becomes number 2.4, family "hz", factor 1000 and value 2400. A text without a leading
// number comes back with `ok` unset, and the other steps then ignore it.
Quantity quantityOf (const juce::String& text, const juce::String& label)
{
    Quantity q;
    if (! leadingNumber (text, q.number))
    {
        q.number = 0.0;
        return q;
    }

    q.ok = true;
    auto [family, factor] = familyOf (unitOf (text));

    // The label counts only when the text names no family, so a unit in the text wins. "250" with
    // label "ms" gives 0.25 s, and "2.5k" with label "Hz" gives 2500 Hz.
    if (family.isEmpty())
    {
        auto [labelFamily, labelFactor] = familyOf (label.trim().toLowerCase());
        family = labelFamily;
        factor *= labelFactor;
    }

    q.family = family;
    q.factor = factor;
    q.value = q.number * factor;
    return q;
}

namespace
{
// The texts at the sampled positions, read from the plug-in once, when first needed.
class Samples
{
public:
    // Both arguments are held by reference, so the parameter and the label string must outlive
    // this object.
    Samples (const juce::AudioProcessorParameter& p, const juce::String& l) : parameter (p), label (l) {}

    const std::vector<Sample>& get()
    {
        // An empty list means the texts have not been read yet; afterwards it holds sampleCount
        // entries.
        if (! list.empty())
            return list;
        list.reserve (sampleCount);
        for (int j = 0; j < sampleCount; ++j)
        {
            auto s = parameter.getText ((float) j / 64.0f, textLength);
            list.push_back ({ s, quantityOf (s, label) });
        }
        return list;
    }

private:
    const juce::AudioProcessorParameter& parameter;
    const juce::String& label;
    std::vector<Sample> list;
};

// The unit family most samples read in (empty when they name none), with the range
// of their values in it and the distinct units they show it in.
struct SampledFamily
{
    juce::String name;
    double minV = std::numeric_limits<double>::infinity();
    double maxV = -std::numeric_limits<double>::infinity();
    std::vector<double> factors;
    std::vector<juce::String> unitWords;
};

// Samples without a number, such as "Off", do not vote. When no sample has one there is no family,
// and the numeric route ends.
std::optional<SampledFamily> commonFamily (const std::vector<Sample>& samples)
{
    std::map<juce::String, int> counts; // ordered by character code: the empty family first
    for (auto& s : samples)
        if (s.q.ok)
            ++counts[s.q.family];

    if (counts.empty())
        return std::nullopt;

    SampledFamily family;
    int best = -1;
    // The strict comparison leaves a tie with the first name in map order, so the empty family
    // wins against a named one with the same count.
    for (auto& [name, count] : counts)
        if (count > best)
        {
            best = count;
            family.name = name;
        }

    for (auto& s : samples)
    {
        if (! s.q.ok || s.q.family != family.name)
            continue;

        family.minV = std::min (family.minV, s.q.value);
        family.maxV = std::max (family.maxV, s.q.value);

        // `factors` and `unitWords` grow together, one entry per distinct factor. Samples from "20
        // Hz" to "20.0 kHz" give factors 1 and 1000 with the words "Hz" and "kHz".
        bool known = false;
        for (auto f : family.factors)
            known = known || sameFactor (f, s.q.factor);

        if (! known)
        {
            family.factors.push_back (s.q.factor);
            family.unitWords.push_back (unitWordOf (s.text));
        }
    }
    return family;
}

// The value the text asks for, in the family's base unit: none when the text's unit
// is of another family, or when a bare number is ambiguous (`reason` then says why).
std::optional<double> askedValue (const juce::String& t, double x, const Quantity& q, bool k,
                                  const SampledFamily& family, const std::vector<Sample>& samples,
                                  juce::String* reason)
{
    const auto& F = family.name;
    // The samples name no unit, so the number is taken as it stands, apart from "k": "2k" asks for
    // 2000.
    if (F.isEmpty())
        return k ? 1000.0 * x : x;

    // quantityOf has already applied the label, so a bare number also arrives here when the
    // parameter has one.
    if (q.family.isNotEmpty())
    {
        if (q.family != F)
            return std::nullopt;
        return q.value;
    }

    // Without a label, "k" is accepted only for frequencies: "3k" asks for 3000 Hz.
    if (k)
    {
        if (F != "hz")
            return std::nullopt;
        return q.value;
    }

    // On a 0 to 100 % parameter without a label, a bare 0.25 could mean a quarter of the range or
    // 0.25 %. It is refused, and `reason` offers both readings, 25 % and 0.25 %.
    if (F == "%" && std::abs (family.minV) < 0.000001 && std::abs (family.maxV - 100.0) < 0.001 && x > 0.0
        && x < 1.0)
    {
        if (reason != nullptr)
        {
            const auto r = roundHalfAwayFromZero (x * 100000.0) / 1000.0;
            *reason = "\"" + t + "\" would be " + t + " % of 0-100 %; write \"" + juce::String (r)
                    + " %\" for that share, or \"" + t + " %\" if " + t + " % is meant";
        }
        return std::nullopt;
    }

    if (family.factors.size() == 1)
        return x * family.factors.front();

    // The sampled range is widened by 0.1 % so that rounding does not exclude its ends. With
    // samples from 20 Hz to 20 kHz, a bare "5" fits only as 5000 Hz and "500" only as 500 Hz, but
    // "20" fits as both 20 Hz and 20 kHz and is refused.
    const auto lo = family.minV - std::abs (family.minV) * 0.001 - 0.000000001;
    const auto hi = family.maxV + std::abs (family.maxV) * 0.001 + 0.000000001;
    std::vector<double> candidates;

    for (auto d : family.factors)
        if (x * d >= lo && x * d <= hi)
            candidates.push_back (x * d);

    if (candidates.size() != 1)
    {
        if (reason != nullptr)
        {
            juce::StringArray options;
            for (auto& word : family.unitWords)
                options.add ("\"" + t + " " + word + "\"");

            *reason = "\"" + t + "\" has no unit and this parameter reads " + samples.front().text.trim() + " .. "
                    + samples.back().text.trim() + "; write " + options.joinIntoString (" or ");
        }
        return std::nullopt;
    }

    return candidates.front();
}

// The position whose text reads nearest the value T of family F: the plug-in's own
// conversion when its answer reads back as asked, else the nearest sample, refined by
// bisection between its neighbours; none when nothing reads near enough.
std::optional<float> positionNear (const juce::AudioProcessorParameter& parameter, const juce::String& t,
                                   const juce::String& label, const std::vector<Sample>& samples,
                                   const juce::String& F, double T)
{
    auto inFamily = [&] (const Quantity& r) { return r.ok && (F.isEmpty() || r.family == F); };
    auto distanceOf = [&] (const Quantity& r) { return std::abs (r.value - T); };

    // The plug-in's answer is accepted only if its text reads back within 1 % of one displayed
    // unit or 0.5 % of the request, whichever is larger: for 440 Hz that is 2.2 Hz.
    const auto own = parameter.getValueForText (t);
    if (own >= 0.0f && own <= 1.0f)
    {
        const auto back = quantityOf (parameter.getText (own, textLength), label);
        if (inFamily (back) && distanceOf (back) <= std::max (back.factor * 0.01, std::abs (T) * 0.005))
            return own;
    }

    int j = -1;
    double bestDistance = 0.0;
    for (int i = 0; i < sampleCount; ++i)
    {
        const auto& s = samples[(size_t) i];
        if (! inFamily (s.q))
            continue;
        const auto d = distanceOf (s.q);
        if (j < 0 || d < bestDistance)
        {
            j = i;
            bestDistance = d;
        }
    }

    if (j < 0)
        return std::nullopt;

    // The nearest sample stands as the result unless bisection finds a closer reading.
    float result = (float) j / 64.0f;
    double bestFactor = samples[(size_t) j].q.factor;

    float lo = j == 0 ? 0.0f : (float) (j - 1) / 64.0f;
    float hi = j >= 63 ? 1.0f : (float) (j + 1) / 64.0f;
    const auto atLo = quantityOf (parameter.getText (lo, textLength), label);
    const auto atHi = quantityOf (parameter.getText (hi, textLength), label);

    // If a neighbour shows no number or another unit, such as "Off" at one end, there is no usable
    // bracket and the sample is kept.
    if (inFamily (atLo) && inFamily (atHi) && std::isfinite (distanceOf (atLo)) && std::isfinite (distanceOf (atHi)))
    {
        // The direction comes from the bracket's ends, so parameters whose values fall as the
        // position rises work too.
        const bool rising = atHi.value >= atLo.value;

        for (int step = 0; step < 20; ++step)
        {
            const auto mid = juce::jlimit (0.0f, 1.0f, (lo + hi) / 2.0f);
            const auto atMid = quantityOf (parameter.getText (mid, textLength), label);
            if (! inFamily (atMid))
                break;

            const auto d = distanceOf (atMid);
            if (std::isnan (d))
                break;

            // Displayed texts are rounded, so many positions can read alike; the first closest
            // midpoint is kept, not the last one visited.
            if (d < bestDistance)
            {
                bestDistance = d;
                result = mid;
                bestFactor = atMid.factor;
            }

            if (rising)
                (atMid.value > T ? hi : lo) = mid;
            else
                (atMid.value < T ? hi : lo) = mid;
        }
    }

    // A request outside the range is refused, not clamped: 30 kHz on a parameter that ends at 20
    // kHz is 10000 Hz away, and only 300 Hz is allowed.
    if (bestDistance <= std::max (bestFactor * 0.05, std::abs (T) * 0.01))
        return juce::jlimit (0.0f, 1.0f, result);

    return std::nullopt;
}

// A text that begins with the number x, read against the sampled texts' units.
std::optional<float> numericPosition (const juce::AudioProcessorParameter& parameter, const juce::String& t,
                                      double x, const juce::String& label, Samples& samples, juce::String* reason)
{
    const auto q = quantityOf (t, label);
    // familyOf turns "k" into a mere factor, so it is passed on separately for askedValue to tell
    // it from a bare number.
    const bool k = unitOf (t) == "k";

    const auto& list = samples.get();
    const auto family = commonFamily (list);
    if (! family)
        return std::nullopt;

    const auto asked = askedValue (t, x, q, k, *family, list, reason);
    if (! asked)
        return std::nullopt;
    return positionNear (parameter, t, label, list, family->name, *asked);
}

// Text matching: a switch's own position names, then the sampled texts.
float textPosition (const juce::AudioProcessorParameter& parameter, const juce::String& t, Samples& samples)
{
    std::optional<float> remembered;
    const auto steps = parameter.getNumSteps();

    if (parameter.isDiscrete() && steps >= 2 && steps <= 256)
    {
        const auto all = parameter.getAllValueStrings();
        for (int i = 0; i < all.size(); ++i)
        {
            if (! all[i].trim().equalsIgnoreCase (t))
                continue;

            // Assumes evenly spaced strings, so three of them lie at 0, 0.5 and 1. The text at
            // that position is then checked; on a mismatch the position is only remembered, for
            // use if no sample matches either.
            const float p = all.size() < 2 ? 0.0f : (float) i / (float) (all.size() - 1);
            if (parameter.getText (p, textLength).trim().equalsIgnoreCase (t))
                return p;

            remembered = p;
            break;
        }
    }

    const auto& list = samples.get();
    for (int j = 0; j < sampleCount; ++j)
        if (list[(size_t) j].text.trim().equalsIgnoreCase (t))
            return (float) j / 64.0f;

    return remembered ? *remembered : nan();
}
}

// `reason` may be null. It can be filled even when a position is returned, because text matching
// still runs after a refused number, so the result has to be checked first.
float normalizedForText (const juce::AudioProcessorParameter& parameter,
                         const juce::String& text,
                         const juce::StringArray* names,
                         juce::String* reason)
{
    const auto t = text.trim();
    if (t.isEmpty())
        return nan();

    // Names come before numbers: with the names "1", "2" and "4", the text "2" picks the middle
    // position, 0.5, whatever the parameter displays.
    if (names != nullptr && names->size() > 1)
        for (int i = 0; i < names->size(); ++i)
            if ((*names)[i].trim().equalsIgnoreCase (t))
                return (float) i / (float) (names->size() - 1);

    const auto label = parameter.getLabel();
    Samples samples (parameter, label);

    // A number past the range of a double ("1e999") is no value, as "inf" is not.
    double x = 0.0;
    if (leadingNumber (t, x) && std::isfinite (x))
        if (auto v = numericPosition (parameter, t, x, label, samples, reason))
            return *v;

    return textPosition (parameter, t, samples);
}
}
