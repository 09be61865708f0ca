/*
 * Turns the command-line arguments into a HostOptions, one error text or a request for help.
 * parseHostOptions walks the arguments once from left to right, tells flags, a bundle and value
 * options apart, and passes each value option to setValueOption, which looks in two tables before
 * it tries the options with rules of their own. A table row ties an option's name to the member it
 * fills. Rules that involve several options wait for checkTogether after the last argument, so the
 * order on the command line does not matter to them. Setters answer an empty string for success,
 * and the first error ends the parse.
 */
#include "host/HostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace dorvel::host
{
// Lets strtod do the reading and then checks that it used up the whole trimmed text. `result` is
// written only on success, so a failed read leaves the caller's value alone. Exponents work: "1e3"
// is 1000.
bool readNumber (const juce::String& text, double& result)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty())
        return false;

    // `begin` and `end` point into the text of `trimmed`, which has to stay unchanged until `*end`
    // has been looked at.
    const char* begin = trimmed.toRawUTF8();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left from
    // earlier would reject a good number.
    errno = 0;
    const double value = std::strtod (begin, &end);
    // "12abc" stops at the "a", so `*end` is not 0; "1e999" overflows with ERANGE; "nan" and "inf"
    // parse without an error and need the isfinite test.
    if (end == begin || *end != 0 || errno == ERANGE || ! std::isfinite (value))
        return false;

    result = value;
    return true;
}

namespace
{
// Goes through readNumber, so "4.0" and "1e3" count as whole numbers while "4.5" fails against its
// own floor.
bool readInteger (const juce::String& text, juce::int64& result)
{
    double value = 0.0;
    // The limit lies just under 2^53 (about 9.007e15), up to which a double holds every integer
    // exactly; it also keeps the cast below within the range of int64.
    if (! readNumber (text, value) || value != std::floor (value) || std::abs (value) > 9.0e15)
        return false;
    result = (juce::int64) value;
    return true;
}

// `expected` has to read on after "needs", as in: --bits needs 16, 24 or 32, not "20".
juce::String numberError (const juce::String& option, const juce::String& value, const juce::String& expected)
{
    return option + " needs " + expected + ", not \"" + value + "\"";
}

// Options that name a file: any text but the empty one.
struct FileOption
{
    const char* name;
    // A pointer to member, so one constant table serves whichever HostOptions is being filled.
    juce::String HostOptions::*field;
};

// A new row here is enough for the option to be recognised and stored, since optionsWithValue and
// setValueOption both read this table.
const FileOption fileOptions[] {
    { "--in", &HostOptions::inputFile },         { "--out", &HostOptions::outputFile },
    { "--save-state", &HostOptions::saveState }, { "--load-state", &HostOptions::loadState },
    { "--project", &HostOptions::projectFile },  { "--save-project", &HostOptions::saveProject },
    { "--write-project", &HostOptions::writeProject },
};

// Options that take a decimal number within limits; `aboveLow` leaves out the low limit itself.
struct NumberOption
{
    const char* name;
    // `high` is itself allowed, and so is `low` unless `aboveLow` is set.
    double low, high;
    bool aboveLow;
    // Ends the error message and spells out the limits by hand, so it has to change together with
    // `low` and `high`.
    const char* expected;
    double HostOptions::*field;
    // Records that the option was given at all, which the value cannot show: "--rate 48000" equals
    // the default, yet runSession then refuses an input file at another rate.
    bool HostOptions::*given; // or null
    bool setsMix;              // belongs to the project made with --chain
};

// The largest finite double. readNumber lets no infinity through, so the test against `high`
// cannot fail with it.
constexpr double unlimited = std::numeric_limits<double>::max();

// With these rows "--seconds 0" is refused, because `aboveLow` is true, while "--start 0" passes.
const NumberOption numberOptions[] {
    { "--seconds", 0.0, 3600.0, true, "a length in seconds above 0 and at most 3600", &HostOptions::seconds,
      &HostOptions::secondsGiven, false },
    { "--freq", 0.0, unlimited, true, "a frequency in Hz above 0", &HostOptions::frequency, nullptr, false },
    { "--level", -200.0, 24.0, false, "a level in dBFS from -200 to 24", &HostOptions::levelDb, nullptr, false },
    { "--rate", 8000.0, 384000.0, false, "a sample rate from 8000 to 384000 Hz", &HostOptions::sampleRate,
      &HostOptions::rateGiven, false },
    { "--tempo", 1.0, 999.0, false, "a tempo from 1 to 999 bpm", &HostOptions::tempo, nullptr, false },
    { "--start", 0.0, 1.0e6, false, "a position in seconds of 0 or more", &HostOptions::startSeconds, nullptr, false },
    { "--output-gain", -60.0, 24.0, false, "a gain in dB from -60 to 24", &HostOptions::outputGainDb, nullptr, true },
    { "--pan", -1.0, 1.0, false, "a pan from -1 to 1", &HostOptions::pan, nullptr, true },
};

// The options that take a value, besides the file and number options.
const char* const otherValueOptions[] { "--plugin", "--type",  "--signal",   "--seed", "--block",
                                        "--channels", "--bits", "--time-sig", "--set",  "--chain",
                                        "--track" };

// The names the parser accepts as taking a value. A name added to otherValueOptions also needs a
// branch in setOtherOption, which otherwise drops the value and reports no error.
const juce::StringArray& optionsWithValue()
{
    // Built on the first call and kept for the life of the program, which is what makes returning
    // a reference valid.
    static const juce::StringArray names = [] {
        juce::StringArray all;
        for (const auto& option : fileOptions)
            all.add (option.name);
        for (const auto& option : numberOptions)
            all.add (option.name);
        for (const auto* name : otherValueOptions)
            all.add (name);
        return all;
    }();
    return names;
}

// Works for both tables because each row type has a `name`; the array length is deduced from the
// argument. The answer points into the table itself, or is null when no row matches.
template <typename Option, size_t count>
const Option* findOption (const Option (&options)[count], const juce::String& name)
{
    for (const auto& option : options)
        if (name == option.name)
            return &option;
    return nullptr;
}
}

// setSignal compares the user's word with these texts, so they are part of the command line and
// must stay in lower case.
const char* signalName (SignalKind kind)
{
    switch (kind)
    {
        case SignalKind::sine: return "sine";
        case SignalKind::noise: return "noise";
        case SignalKind::impulse: return "impulse";
        case SignalKind::silence: return "silence";
    }
    // Reached only by a value outside the four cases; an enumerator added without a case would be
    // reported as a sine.
    return "sine";
}

// Written by hand and not built from the tables, so a changed limit, default or option has to be
// changed here too.
juce::String usageText()
{
    return "usage: sonivane_host [options] [<bundle.vst3>]\n"
           "\n"
           "Loads a VST3 plug-in the way a music host does, plays audio through it block by\n"
           "block with a moving transport, and writes what comes out.\n"
           "\n"
           "plug-in:\n"
           "  --plugin <bundle.vst3>   the bundle to load (default: the built Sonivane.vst3)\n"
           "  --type <name>            which plug-in of the bundle (default: its first)\n"
           "  --channels <1|2>         mono or stereo in and out (default: 2, or the input file's)\n"
           "  --set <name>=<value>     set a parameter before playing, by its name or #index;\n"
           "                           the value as the plug-in writes it (\"-6 dB\") or norm:<0..1>\n"
           "  --list-params            print the parameters after loading\n"
           "\n"
           "rack project (for the Sonivane rack):\n"
           "  --project <file.json>    restore this project state (the rack's JSON) before playing\n"
           "  --chain <a.vst3,b.vst3>  or make a project whose chain holds these VST3 bundles, in order\n"
           "  --output-gain <dB>       the made project's output gain (default: 0)\n"
           "  --pan <-1..1>            the made project's pan (default: 0)\n"
           "  --write-project <file>   also write the made project to this file\n"
           "  --save-project <file>    after playing, write the rack's project from its saved state\n"
           "  --compensate             line the output up with the input by the reported latency\n"
           "\n"
           "audio in and out:\n"
           "  --in <file.wav>          play this WAV or AIFF file\n"
           "  --signal <kind>          or play a generated sine, noise, impulse or silence (default: sine)\n"
           "  --seconds <s>            length of the generated signal (default: 1)\n"
           "  --freq <Hz>              sine frequency (default: 1000)\n"
           "  --level <dBFS>           peak level of the generated signal (default: -12)\n"
           "  --seed <n>               noise seed (default: 1)\n"
           "  --out <file.wav>         write the output here\n"
           "  --bits <16|24|32>        output sample format; 32 is float (default: 32)\n"
           "\n"
           "session:\n"
           "  --rate <Hz>              sample rate (default: 48000, or the input file's)\n"
           "  --block <n>              block size (default: 512)\n"
           "  --realtime               play at the speed of the audio (default: as fast as possible)\n"
           "  --offline                render offline, and tell the plug-in so\n"
           "  --tempo <bpm>            transport tempo (default: 120)\n"
           "  --time-sig <n>/<d>       time signature (default: 4/4)\n"
           "  --start <s>              transport position of the first sample (default: 0)\n"
           "  --stopped                the transport does not play (position stands still)\n"
           "  --hold                   play the input over and over in real time, with the message\n"
           "                           loop running, until standard input closes; the lines\n"
           "                           \"open-editor\" and \"close-editor\" on it open and close\n"
           "                           the plug-in's editor, \"remove-plugin\" closes it and\n"
           "                           destroys the plug-in (the second rack plays on, if any)\n"
           "  --editor                 open the plug-in's editor in a window, as a host does\n"
           "  --track <name>           tell the plug-in the name of its track\n"
           "  --second-rack            load a second instance of the plug-in beside the first\n"
           "  --load-state <file>      restore this project state before playing\n"
           "  --save-state <file>      save the project state after playing\n"
           "  --help                   show this text\n"
           "\n"
           "exit status: 0 done, 1 the plug-in or a file failed, 2 bad command line\n";
}

namespace
{
// The options that take no value.
bool isFlag (const juce::String& arg)
{
    // Has to agree with setFlag, whose last branch takes whatever is left to be --list-params: a
    // name added only here would switch the listing on.
    return arg == "--realtime" || arg == "--offline" || arg == "--stopped" || arg == "--list-params"
           || arg == "--compensate" || arg == "--hold" || arg == "--second-rack" || arg == "--editor";
}

// `realtime` and `offline` stay outside the options because the pace also depends on --hold, which
// may come later; checkTogether settles it.
void setFlag (HostOptions& o, const juce::String& arg, bool& realtime, bool& offline)
{
    if (arg == "--realtime")
        realtime = true;
    else if (arg == "--offline")
        offline = true;
    else if (arg == "--stopped")
        o.playing = false;
    else if (arg == "--compensate")
        o.compensateLatency = true;
    else if (arg == "--hold")
        o.hold = true;
    else if (arg == "--second-rack")
        o.secondRack = true;
    else if (arg == "--editor")
        o.editor = true;
    else
        o.listParameters = true;
}

// Case and surrounding blanks are ignored, so " Noise" is accepted, while an error quotes the text
// as it was typed.
juce::String setSignal (HostOptions& o, const juce::String& value)
{
    const auto kind = value.trim().toLowerCase();
    bool known = false;
    // A new signal kind has to join this list as well as signalName, or its name is refused.
    for (const auto candidate : { SignalKind::sine, SignalKind::noise, SignalKind::impulse, SignalKind::silence })
    {
        if (kind == signalName (candidate))
        {
            o.signal = candidate;
            known = true;
        }
    }
    if (! known)
        return "--signal is one of sine, noise, impulse, silence, not \"" + value + "\"";
    // Set even for "sine", the default, so that --in with "--signal sine" is still seen as a
    // conflict.
    o.signalGiven = true;
    return {};
}

// Splits at the first slash, so "7/8" gives 7 and 8, and "4/4/4" fails because "4/4" is no number.
// Both parts are checked before either is stored, so a bad text leaves the signature as it was.
juce::String setTimeSignature (HostOptions& o, const juce::String& arg, const juce::String& value)
{
    juce::int64 numerator = 0, denominator = 0;
    const bool ok = value.containsChar ('/') && readInteger (value.upToFirstOccurrenceOf ("/", false, false), numerator)
                    && readInteger (value.fromFirstOccurrenceOf ("/", false, false), denominator)
                    && numerator >= 1 && numerator <= 64
                    && (denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8
                        || denominator == 16 || denominator == 32);
    if (! ok)
        return numberError (arg, value, "<beats>/<note value> such as 4/4, 3/4 or 7/8");
    o.timeSigNumerator = (int) numerator;
    o.timeSigDenominator = (int) denominator;
    return {};
}

// A second --chain replaces the first one instead of adding to it.
juce::String setChain (HostOptions& o, const juce::String& value)
{
    juce::StringArray bundles;
    bundles.addTokens (value, ",", "");
    // Trimming first makes "a.vst3, b.vst3" work and turns a blank entry into an empty one, which
    // the next test refuses, as in "a.vst3,,b.vst3".
    bundles.trim();
    if (bundles.isEmpty() || bundles.contains (""))
        return "--chain needs VST3 bundles separated by commas, not \"" + value + "\"";
    if (bundles.size() > 16)
        return "--chain holds at most 16 plug-ins";
    o.chain = bundles;
    return {};
}

// The value options that are neither a file nor a number within limits; answers the
// error, empty when the value is good.
juce::String setOtherOption (HostOptions& o, const juce::String& arg, const juce::String& value)
{
    juce::int64 integer = 0;
    if (arg == "--type")
        o.pluginType = value;
    else if (arg == "--signal")
        return setSignal (o, value);
    else if (arg == "--seed")
    {
        if (! readInteger (value, integer))
            return numberError (arg, value, "a whole number");
        o.seed = integer;
    }
    else if (arg == "--block")
    {
        // The range is tested on the 64-bit value, before the cast to int could cut it down.
        if (! readInteger (value, integer) || integer < 1 || integer > 32768)
            return numberError (arg, value, "a block size from 1 to 32768 samples");
        o.blockSize = (int) integer;
    }
    else if (arg == "--channels")
    {
        if (! readInteger (value, integer) || (integer != 1 && integer != 2))
            return numberError (arg, value, "1 (mono) or 2 (stereo)");
        o.channels = (int) integer;
        // Tells a chosen 2 from the default 2: readInput takes the file's own channel count unless
        // this is set.
        o.channelsGiven = true;
    }
    else if (arg == "--bits")
    {
        if (! readInteger (value, integer) || (integer != 16 && integer != 24 && integer != 32))
            return numberError (arg, value, "16, 24 or 32");
        o.bits = (int) integer;
    }
    else if (arg == "--time-sig")
        return setTimeSignature (o, arg, value);
    else if (arg == "--chain")
        return setChain (o, value);
    else if (arg == "--track")
    {
        if (value.trim().isEmpty())
            return "--track needs a track name";
        o.track = value;
    }
    else if (arg == "--set")
    {
        // Only the first "=" separates, so a value may contain more of them. An empty value passes
        // here; an empty name does not.
        const auto name = value.upToFirstOccurrenceOf ("=", false, false).trim();
        if (! value.containsChar ('=') || name.isEmpty())
            return "--set needs <name>=<value>, not \"" + value + "\"";
        // Repeated --set options add up, and setUpPlugin applies them in this order.
        o.parameterSettings.add (value);
    }
    return {};
}

// An option that takes a value, with its value; answers the error, empty when it is good.
juce::String setValueOption (HostOptions& o, const juce::String& arg, const juce::String& value, bool& pluginGiven,
                             bool& mixGiven)
{
    if (const auto* file = findOption (fileOptions, arg))
    {
        if (value.isEmpty())
            return arg + " needs a file";
        o.*(file->field) = value;
        return {};
    }
    if (const auto* decimal = findOption (numberOptions, arg))
    {
        double number = 0.0;
        // The low limit is compared in one of two ways: for --level, -200 passes because only
        // lower numbers fail; for --freq, 0 fails because it has to be exceeded.
        if (! readNumber (value, number) || (decimal->aboveLow ? number <= decimal->low : number < decimal->low)
            || number > decimal->high)
            return numberError (arg, value, decimal->expected);
        o.*(decimal->field) = number;
        if (decimal->given != nullptr)
            o.*(decimal->given) = true;
        // Once true it stays true. "--pan 0" counts as well, though it equals the default, so it
        // is refused without --chain.
        mixGiven = mixGiven || decimal->setsMix;
        return {};
    }
    if (arg == "--plugin")
    {
        // A lone argument sets the same mark, so the two ways of naming a bundle cannot be
        // combined.
        if (pluginGiven)
            return "only one plug-in bundle may be given (\"" + value + "\")";
        // An empty path would otherwise mean the default bundle to runSession.
        if (value.isEmpty())
            return "--plugin needs a bundle path";
        o.plugin = value;
        pluginGiven = true;
        return {};
    }
    return setOtherOption (o, arg, value);
}

// The options that exclude each other or need another; sets the pace. Answers the
// error, empty when they go together.
juce::String checkTogether (HostOptions& o, bool realtime, bool offline, bool mixGiven)
{
    if (realtime && offline)
        return "--realtime and --offline exclude each other";
    if (o.hold && offline)
        return "--hold plays in real time; it does not go with --offline";
    // --hold implies real time. The two refusals above have to come first, since this choice would
    // let real time win over --offline without a word.
    o.pace = realtime || o.hold ? Pace::realtime : (offline ? Pace::offline : Pace::fast);

    // Each source counts once, however many bundles a chain holds; none at all is fine.
    const int projectSources = (o.projectFile.isNotEmpty() ? 1 : 0) + (o.chain.isEmpty() ? 0 : 1)
                               + (o.loadState.isNotEmpty() ? 1 : 0);
    if (projectSources > 1)
        return "--project, --chain and --load-state exclude each other";
    if (o.writeProject.isNotEmpty() && o.chain.isEmpty())
        return "--write-project writes the project made with --chain";
    if (mixGiven && o.chain.isEmpty())
        return "--output-gain and --pan set the project made with --chain";

    if (o.inputFile.isNotEmpty() && o.signalGiven)
        return "--in and --signal exclude each other";
    if (o.inputFile.isNotEmpty() && o.secondsGiven)
        return "--seconds is the length of a generated signal; it does not go with --in";
    // Checked last because --rate may follow --freq. At 48000 Hz the limit is 24000: a sine of
    // 24000 Hz is refused, one of 23999 passes. Other signals and input files skip the test.
    if (o.inputFile.isEmpty() && o.frequency >= o.sampleRate / 2.0 && o.signal == SignalKind::sine)
        return "--freq must lie below half the sample rate (" + juce::String (o.sampleRate / 2.0) + " Hz)";
    return {};
}
}

// On an error, `options` still holds what was read before it, so `error` and `helpRequested` have
// to be looked at first.
ParsedOptions parseHostOptions (const juce::StringArray& arguments)
{
    ParsedOptions parsed;
    auto& o = parsed.options;
    bool realtime = false, offline = false, pluginGiven = false, mixGiven = false;

    auto fail = [&parsed] (const juce::String& message)
    {
        parsed.error = message;
        return parsed;
    };

    for (int i = 0; i < arguments.size(); ++i)
    {
        juce::String arg = arguments[i];
        juce::String value;
        bool hasInlineValue = false;

        // Cuts at the first "=" only: "--set=Gain=0.5" becomes "--set" with "Gain=0.5". A bundle
        // path with "=" in it stays whole, as it does not start with "--".
        if (arg.startsWith ("--") && arg.containsChar ('='))
        {
            value = arg.fromFirstOccurrenceOf ("=", false, false);
            arg = arg.upToFirstOccurrenceOf ("=", false, false);
            hasInlineValue = true;
        }

        // Options that take no value.
        if (arg == "--help" || arg == "-h")
        {
            // Help ends the parse at once: a mistake before it has already been reported, and one
            // after it is not looked at.
            parsed.helpRequested = true;
            return parsed;
        }

        if (isFlag (arg))
        {
            if (hasInlineValue)
                return fail (arg + " takes no value");
            setFlag (o, arg, realtime, offline);
            continue;
        }

        // A single "-" is taken as a bundle name, not as an option.
        if (! arg.startsWith ("-") || arg == "-")
        {
            if (pluginGiven)
                return fail ("only one plug-in bundle may be given (\"" + arg + "\")");
            o.plugin = arg;
            pluginGiven = true;
            continue;
        }

        // Comes before the value is fetched, so an unknown option at the end is called unknown,
        // not short of a value.
        if (! optionsWithValue().contains (arg))
            return fail ("unknown option " + arg);

        if (! hasInlineValue)
        {
            if (i + 1 >= arguments.size())
                return fail (arg + " needs a value");
            // Takes the next argument whatever it looks like, which is what lets "--level -20"
            // work, and steps `i` past it so that it is not read as an option itself.
            value = arguments[++i];
        }

        if (const auto error = setValueOption (o, arg, value, pluginGiven, mixGiven); error.isNotEmpty())
            return fail (error);
    }

    if (const auto error = checkTogether (o, realtime, offline, mixGiven); error.isNotEmpty())
        return fail (error);
    return parsed;
}
}
