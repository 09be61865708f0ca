/*
 * Looks up a plug-in format by name, asks it which types a file or identifier holds, and writes
 * them as one line of XML per type or as a JSON listing of the first type's stepped parameters.
 * Control runs from run to examine, which parses the options, starts JUCE, finds the format and
 * then either joins the XML lines or calls switchListing. That listing combines what the hosted
 * instance reports with, for Audio Units, what the component itself reports. The Options object
 * belongs to run and is filled by examine, so the output file is still known when the status line
 * is added at the end.
 */
#include "scanner/ScannerMain.h"

#include "rack/AuValueStrings.h"
#include "rack/AudioComponentStandIn.h"
#include "rack/ParamAccess.h"
#include "rack/Platform.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <cstdlib>

// Examines one plug-in per run, so that a plug-in that crashes or hangs while it is
// examined takes down only this process. The rack reads nothing but the exit status
// and the file named by --out.

namespace dorvel::scanner
{
namespace
{
    struct Options
    {
        juce::File out; // none: standard output
        bool switches = false;
    };

    // Appends the text to the --out file (created owner-only when missing, never
    // through a link), or writes it to standard output. A failed write is not
    // reported: the exit status stays.
    void emit (const Options& options, const Io& io, const juce::String& text)
    {
        if (options.out == juce::File())
        {
            // Without a file the text goes out through the callback, so a caller of run can
            // capture it.
            io.out (text);
            return;
        }
        platform::appendText (options.out, text);
    }

    // round(maximum - minimum) as a whole number that cannot overflow.
    juce::int64 wholeRange (float minimum, float maximum)
    {
        // The subtraction is done in double, because the difference of two large floats of
        // opposite sign can overflow to infinity in float. An infinite or NaN bound still gives a
        // result that is not finite, which is answered as 0.
        const auto r = std::round ((double) maximum - (double) minimum);
        if (! std::isfinite (r))
            return 0;
        // Floats reach about 3.4e38, and converting such a value to a 64-bit integer is undefined.
        // 9.0e15 fits easily and lies below 2^53, where doubles still hold whole numbers exactly.
        return (juce::int64) juce::jlimit (-9.0e15, 9.0e15, r);
    }

    // Tells real names from mere numbering: there must be at least two texts, none empty, no two
    // equal when case is ignored, and not simply their own indices. "Off", "On" passes; "0", "1",
    // "2" fails as counting; "1", "2" passes because counting is compared from 0.
    bool namedTexts (const juce::StringArray& texts)
    {
        if (texts.size() < 2)
            return false;
        bool counting = true;
        for (int i = 0; i < texts.size(); ++i)
        {
            if (texts[i].isEmpty())
                return false;
            for (int j = 0; j < i; ++j)
                if (texts[i].equalsIgnoreCase (texts[j]))
                    return false;
            counting = counting && texts[i] == juce::String (i);
        }
        return ! counting;
    }

    juce::var arrayOf (const juce::StringArray& texts)
    {
        juce::Array<juce::var> a;
        for (auto& t : texts)
            a.add (t);
        return a;
    }

    // The caller must pass a parameter with at least two steps, since the positions below are
    // divided by steps - 1.
    juce::var switchObject (juce::AudioProcessorParameter& p, int index, const AuValueStrings::Table& table)
    {
        auto* o = new juce::DynamicObject();
        const auto steps = p.getNumSteps();
        o->setProperty ("index", index);
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&p))
            if (hosted->getParameterID().isNotEmpty())
                o->setProperty ("id", hosted->getParameterID());
        o->setProperty ("name", p.getName (128));
        o->setProperty ("label", p.getLabel());
        o->setProperty ("steps", steps);
        o->setProperty ("automatable", p.isAutomatable());

        juce::StringArray texts;
        const auto* names = AuValueStrings::namesFor (&table, index);
        // Spreads the steps evenly over the normalised range 0 to 1, both ends included: 3 steps
        // are read at 0, 0.5 and 1.
        for (int k = 0; k < steps; ++k)
            texts.add (ParamAccess::textAt (p, (float) k / (float) (steps - 1), names).trim());
        o->setProperty ("texts", arrayOf (texts));
        o->setProperty ("named", namedTexts (texts));
        // The parameter's own list, kept beside the texts sampled above so that a reader can
        // compare the two.
        o->setProperty ("value_strings", arrayOf (p.getAllValueStrings()));
        return juce::var (o);
    }

    // The Audio Unit's own view of its parameters, read from the component itself.
    juce::var audioUnitBlock (const juce::String& identifier)
    {
        // Each early return below hands back this empty object, so the "au" property is an object
        // even when the component can't be opened.
        juce::var empty (new juce::DynamicObject());

        AudioComponentStandIn::Description description;
        if (! AudioComponentStandIn::codesOfIdentifier (identifier, description,
                                                        AudioComponentStandIn::CodeRule::firstFourCharacters))
            return empty;

        const auto& registry = AudioComponentStandIn::current();
        const auto component = registry.findNext (-1, description);
        std::unique_ptr<AudioComponentStandIn::Unit> unit;
        if (component < 0 || registry.newInstance (component, unit) != AudioComponentStandIn::noErr || unit == nullptr)
            return empty;
        if (unit->initialize() != AudioComponentStandIn::noErr)
            return empty;

        // Declared after the unit, so it is destroyed first: the unit is uninitialised before it
        // is released, also when reading the parameter list fails.
        struct Uninitialise
        {
            AudioComponentStandIn::Unit& u;
            ~Uninitialise() { u.uninitialize(); }
        } uninitialise { *unit };

        std::vector<juce::uint32> ids;
        if (unit->parameterList (ids) != AudioComponentStandIn::noErr)
            return empty;

        juce::Array<juce::var> params;
        for (auto id : ids)
        {
            AudioComponentStandIn::ParameterInfo info;
            if (unit->parameterInfo (id, info) != AudioComponentStandIn::noErr)
                continue;

            // A minimum of 0 and a maximum of 3 give a range of 3 and therefore 4 steps. Bounds
            // that aren't finite give a range of 0 and 1 step.
            const auto range = wholeRange (info.minValue, info.maxValue);
            const bool haveStrings = (info.flags & (1u << 21)) != 0;

            auto* p = new juce::DynamicObject();
            p->setProperty ("id", (juce::int64) id);
            p->setProperty ("unit", (juce::int64) info.unit);
            p->setProperty ("steps", range + 1);
            p->setProperty ("values_have_strings", haveStrings);
            p->setProperty ("flags", (juce::int64) info.flags);
            p->setProperty ("read_only", AuValueStrings::readOnlyFlags (info.flags));

            juce::StringArray strings;
            // Stores the number of strings, not the strings; a failed call also reads as 0.
            p->setProperty ("value_strings",
                            unit->parameterValueStrings (id, strings) == AudioComponentStandIn::noErr ? strings.size() : 0);

            juce::StringArray fromValue;
            // A range of 63 means 64 values, the same ceiling switchListing puts on steps. Values
            // here are in the parameter's own units, counted up from its minimum, not normalised.
            // One whose text can't be had is left out, so the array can be shorter than "steps".
            if (haveStrings && range >= 1 && range <= 63)
                for (juce::int64 k = 0; k <= range; ++k)
                {
                    juce::String text;
                    if (unit->stringFromValue (id, info.minValue + (float) k, text) == AudioComponentStandIn::noErr)
                        fromValue.add (text);
                }
            p->setProperty ("string_from_value", arrayOf (fromValue));
            params.add (juce::var (p));
        }

        auto* block = new juce::DynamicObject();
        block->setProperty ("params", params);
        return juce::var (block);
    }
}

juce::var switchListing (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& first,
                         const juce::String& fileOrIdentifier)
{
    auto* listing = new juce::DynamicObject();
    // The var takes ownership at once, so the object is released if loading the plug-in throws.
    juce::var result (listing);
    listing->setProperty ("plugin_id", first.fileOrIdentifier);
    listing->setProperty ("name", first.name);
    listing->setProperty ("manufacturer", first.manufacturerName);
    listing->setProperty ("format", first.pluginFormatName);

    juce::String error;
    if (auto instance = formats.createPluginInstance (first, 48000.0, 512, error))
    {
        const auto table = AuValueStrings::forInstance (*instance);
        const auto& parameters = instance->getParameters();
        listing->setProperty ("param_count", parameters.size());

        juce::Array<juce::var> switches;
        for (int i = 0; i < parameters.size(); ++i)
        {
            auto* p = parameters[i];
            const auto steps = p->getNumSteps();
            // The lower bound keeps steps - 1 above zero in switchObject; the upper one leaves out
            // continuous parameters, for which JUCE reports a huge step count by default.
            if (steps >= 2 && steps <= 64)
                switches.add (switchObject (*p, i, table));
        }
        listing->setProperty ("switches", switches);
    }
    else
    {
        // A plug-in that can't be instantiated still yields a listing, with the reason in place of
        // "param_count" and "switches", and the exit status stays 0.
        listing->setProperty ("error", error);
    }

    if (first.pluginFormatName == "AudioUnit")
        listing->setProperty ("au", audioUnitBlock (fileOrIdentifier));

    return result;
}

// The work of `run` once there are operands; fills `options` from the arguments.
static int examine (const juce::StringArray& arguments,
                    const std::function<void (juce::AudioPluginFormatManager&)>& addFormats,
                    const Io& io, Options& options)
{
    // Indices 0 to 2 hold the program path, format name and file or identifier. Unknown options
    // are skipped silently.
    for (int i = 3; i < arguments.size(); ++i)
    {
        const auto& a = arguments[i];
        if (a == "--out")
        {
            // The increment consumes the file name so that it isn't read as an option. A relative
            // name is resolved against the working directory; a trailing --out without a name is
            // ignored.
            if (i + 1 < arguments.size())
                options.out = juce::File::getCurrentWorkingDirectory().getChildFile (arguments[++i]);
        }
        else if (a == "--no-hub")
        {
            // Before any plug-in loads: a rack examined here must not open a hub.
            ::setenv ("DORVEL_NO_HUB", "1", 1);
        }
        else if (a == "--switches")
        {
            options.switches = true;
        }
    }

    // Declared before the format manager and the instances made from it, so JUCE outlives them and
    // is shut down last.
    const juce::ScopedJuceInitialiser_GUI framework;
    juce::AudioPluginFormatManager formats;
    addFormats (formats);

    juce::AudioPluginFormat* format = nullptr;
    for (auto* f : formats.getFormats())
        if (f != nullptr && f->getName() == arguments[1])
        {
            format = f;
            break;
        }

    if (format == nullptr)
    {
        io.err ("unknown format\n");
        if (options.out != juce::File())
            emit (options, io, "unknown format\n");
        return 2;
    }

    try
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, arguments[2]);

        juce::StringArray lines;
        for (auto* d : found)
            if (d != nullptr)
                lines.add (d->createXml()->toString (juce::XmlElement::TextFormat().singleLine()));

        // Nothing is written here; the status alone says that no type was found.
        if (lines.isEmpty())
            return 1;

        if (options.switches)
        {
            const auto listing = switchListing (formats, *found.getFirst(), arguments[2]);
            emit (options, io, juce::JSON::toString (listing, true, 15) + "\n");
            return 0;
        }

        emit (options, io, lines.joinIntoString ("\n") + "\n");
        return 0;
    }
    catch (const std::exception& e)
    {
        const auto text = "plugin threw while loading: " + juce::String (e.what()) + "\n";
        io.err (text);
        emit (options, io, text);
    }
    catch (...)
    {
        io.err ("plugin threw while loading\n");
        emit (options, io, "plugin threw while loading\n");
    }
    return 3;
}

int run (const juce::StringArray& arguments,
         const std::function<void (juce::AudioPluginFormatManager&)>& addFormats,
         const Io& io)
{
    if (arguments.size() < 3)
    {
        io.err (juce::String (usageLine) + "\n");
        return 2;
    }

    Options options;
    // By the time examine returns, the plug-in objects and JUCE have been torn down. A crash
    // during that teardown therefore leaves the file without its status line.
    const auto status = examine (arguments, addFormats, io, options);
    // The last line tells a reader whose host could not learn the exit status.
    if (options.out != juce::File())
        emit (options, io, juce::String (exitLinePrefix) + juce::String (status) + "\n");
    return status;
}
}
