#pragma once

#include "rack/AudioToolboxStandIn.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <optional>
#include <vector>

namespace dorvel::testing
{
class ScriptedPlugin;

// The moments at which a scripted plug-in can be told to throw.
enum class Stage { create, prepare, reset, release, process, getState, setState, tail };
constexpr int numStages = 8;
juce::String stageName (Stage);

// What a scripted plug-in throws: a std::runtime_error whose what() is
// `scriptedFailureText (stage)`, or a `NonStdThrow`, which is no std::exception.
enum class Throw { none, stdException, nonStd };
struct NonStdThrow
{
    Stage stage;
};
juce::String scriptedFailureText (Stage); // "scripted failure in <stage>"

// One parameter of a scripted plug-in: its framework side (name, texts, steps,
// flags) and what its Audio Unit side answers when the plug-in is hosted as one.
// Make one with a factory below and adjust it with the `with...` modifiers.
struct ParamScript
{
    juce::String name;
    juce::String id;    // parameter id text; empty = the parameter's index (numeric, as an Audio Unit's)
    juce::String label; // unit label (getLabel)
    float defaultValue = 0.0f;
    int numSteps = 0; // 0 = the framework's default (continuous)
    bool discrete = false;
    bool automatable = true;
    juce::AudioProcessorParameter::Category category = juce::AudioProcessorParameter::genericParameter;

    // Normalised value (possibly outside 0..1: clamp it) to the plug-in's text.
    std::function<juce::String (float)> text;
    // The plug-in's own text-to-value conversion; nullopt = it cannot read the
    // text (getValueForText then answers the current value). Null = cannot read any.
    std::function<std::optional<float> (const juce::String&)> parse;

    // Audio Unit side.
    AudioToolboxStandIn::ParameterInfo auInfo { 0.0f, 1.0f, 0.0f,
                                                AudioToolboxStandIn::isReadableFlag
                                                    | AudioToolboxStandIn::isWritableFlag };
    bool auInfoReadable = true;
    std::optional<AudioToolboxStandIn::ValueStrings> auValueStrings; // none: the property call fails
    bool auKeepsValue = false; // the unit refuses changes from the host: its held value stays put
    // Runs inside every setValue (message thread in the tests that set it): a plug-in
    // that does something of its own, such as spinning a nested message loop, when set.
    std::function<void()> onSet;
    // The unit starts out holding this value (in its own units), drifted from the
    // host side, until the host writes the parameter or a state is set.
    std::optional<float> auDriftedAtStart;

    // Factories. Texts read like a real plug-in's.
    static ParamScript linear (const juce::String& name, float defaultValue = 0.5f); // "0.50"
    static ParamScript frequency (const juce::String& name, double defaultHz = 1000.0); // log 20 Hz..20 kHz: "440 Hz", "1.20 kHz"
    static ParamScript time (const juce::String& name, double defaultSeconds = 0.1); // log 10 ms..2 s: "10.0 ms", "250 ms", "2.00 s"
    static ParamScript mix (const juce::String& name, double defaultPercent = 100.0); // "0%".."100%"
    // "-6.0 dB"; with unitInLabel the texts are bare numbers and the label is "dB".
    static ParamScript decibels (const juce::String& name, double minDb, double maxDb, double defaultDb,
                                 bool unitInLabel = false);
    // A switch whose positions have names; the Audio Unit offers them as value strings.
    static ParamScript choice (const juce::String& name, const juce::StringArray& positions, int defaultIndex = 0);
    static ParamScript offOn (const juce::String& name, bool on = false);   // Off / On
    static ParamScript lowMidHigh (const juce::String& name, int defaultIndex = 0); // Low / Mid / High
    // A switch whose texts are only its index ("0", "1", ...), with no value strings.
    static ParamScript indexSwitch (const juce::String& name, int positions, int defaultIndex = 0);
    static ParamScript midiCc (int controller); // "MIDI CC <n>", texts 0..127
    // A read-only gain-reduction meter: not automatable, meter category, Audio
    // Unit flags readable only. Texts "0.0 dB" .. "-24.0 dB".
    static ParamScript meter (const juce::String& name);

    ParamScript withId (const juce::String& newId) const;
    ParamScript withLabel (const juce::String& newLabel) const;
    ParamScript withDefault (float normalised) const;
    ParamScript notAutomatable() const;
    ParamScript withoutTextParsing() const;
    ParamScript withAuRange (float minValue, float maxValue) const;
    ParamScript withAuFlags (juce::uint32 flags) const;
    ParamScript withAuValueStrings (const AudioToolboxStandIn::ValueStrings&) const;
    ParamScript withoutAuValueStrings() const;
    ParamScript withoutAuInfo() const;
    ParamScript keepingAuValue() const;
    ParamScript withAuDriftAtStart (float rawValue) const;
};

// A factory program: its name and the normalised values it sets (parameter index, value).
struct ProgramScript
{
    juce::String name;
    std::vector<std::pair<int, float>> values;
};

// Which bus layouts a scripted plug-in accepts: the layout asked for and the one it was made with.
using LayoutRule = std::function<bool (const juce::AudioProcessor::BusesLayout& requested,
                                       const juce::AudioProcessor::BusesLayout& initial)>;
namespace layouts
{
    // Main input and output both mono or both stereo (or, for a plug-in made without
    // an input, no input); every other bus disabled or as made.
    LayoutRule monoOrStereo();
    // As monoOrStereo, but every other bus (a side chain) must stay as made.
    LayoutRule monoOrStereoKeepingOtherBuses();
    // Main input and output of the same width, 1 to 64 channels; other buses disabled or as made.
    LayoutRule anyMatching();
    // Only the layout it was made with.
    LayoutRule onlyInitial();
}

// Everything a scripted plug-in does, as a value. Set fields directly or chain
// the `with...` setters; see `scripts` for ready-made ones.
struct PluginScript
{
    juce::String name = "Test Plugin";
    juce::String identifier; // fileOrIdentifier; empty = "test:" + name
    juce::String manufacturer = "Dorvel Test";
    juce::String version = "1.0.0";
    juce::String category = "Fx";

    // Buses as made: main input (0 = none), main output (0 = none) and an extra input bus (0 = none).
    int mainIn = 2;
    int mainOut = 2;
    int sideChainIn = 0;
    LayoutRule acceptsLayout; // null = layouts::monoOrStereo()

    int latency = 0;          // samples; the output really is delayed by it
    double tailSeconds = 0.0;
    float gain = 1.0f;        // the processing multiplies the main input by this
    bool acceptsMidi = false;
    bool hasEditor = false;   // a generic editor

    std::vector<ParamScript> params;
    std::vector<ProgramScript> programs;
    int initialProgram = 0;

    // The state block: by default the plug-in's own structured block (program and
    // parameter values), padded with zeros to at least `stateSize` bytes. With
    // `rawState` set, the state is those opaque bytes instead, replaced by every set.
    int stateSize = 0;
    juce::MemoryBlock rawState;
    bool ignoresState = false; // setStateInformation counts but changes nothing
    bool emptyState = false;   // getStateInformation writes no bytes: the settings live in the parameters only
    // Called after a state was set (not when ignored): a plug-in whose state changes more than values.
    std::function<void (ScriptedPlugin&, const juce::MemoryBlock&)> onSetState;
    // Called whenever the state is read, before it is written: something else that
    // happens while the rack reads its plug-ins (a save by another process, say).
    std::function<void()> onGetState;
    // Called by every process call that does not throw, with the block as handed in,
    // before the plug-in processes it (a plug-in that looks at its play head, say).
    std::function<void (ScriptedPlugin&, const juce::AudioBuffer<float>&)> onProcess;
    // Called by every process call after the plug-in processed the block, with its
    // output to change: a plug-in whose sound follows its parameters.
    std::function<void (ScriptedPlugin&, juce::AudioBuffer<float>&)> afterProcess;

    // Audio Unit side: the answer to setting the offline-render property (0 = accepted).
    AudioToolboxStandIn::OSStatus offlineRenderAnswer = AudioToolboxStandIn::noErr;
    // VST3 side: whether the VST3 client's setPreset takes preset files.
    bool acceptsVst3Presets = true;
    // An Audio Unit version 3: its format answers that creating it needs an unblocked message thread.
    bool needsUnblockedMessageThread = false;
    // Runs inside createPluginInstance before the instance is made (after a scripted
    // throw at Stage::create): a plug-in that spins a nested message loop while it loads.
    std::function<void()> duringCreation;

    juce::String effectiveIdentifier() const { return identifier.isNotEmpty() ? identifier : "test:" + name; }

    PluginScript& named (const juce::String& n) { name = n; return *this; }
    PluginScript& withIdentifier (const juce::String& i) { identifier = i; return *this; }
    PluginScript& withBuses (int in, int out, int sideChain = 0) { mainIn = in; mainOut = out; sideChainIn = sideChain; return *this; }
    PluginScript& withLayoutRule (LayoutRule r) { acceptsLayout = std::move (r); return *this; }
    PluginScript& withLatency (int samples) { latency = samples; return *this; }
    PluginScript& withTail (double seconds) { tailSeconds = seconds; return *this; }
    PluginScript& withGain (float g) { gain = g; return *this; }
    PluginScript& withParam (ParamScript p) { params.push_back (std::move (p)); return *this; }
    PluginScript& withProgram (ProgramScript p) { programs.push_back (std::move (p)); return *this; }
    PluginScript& withStateSize (int bytes) { stateSize = bytes; return *this; }
    PluginScript& withRawState (juce::MemoryBlock b) { rawState = std::move (b); return *this; }
    PluginScript& withEmptyState() { emptyState = true; return *this; }
};

// Ready-made scripts.
namespace scripts
{
    // "Gain": mono or stereo, parameters Gain (dB) and Mix.
    PluginScript gain (float linearGain = 1.0f);
    // "Latent": a gain plug-in reporting (and delaying by) `latency` samples, with a tail.
    PluginScript latent (int latency = 256, double tailSeconds = 0.5);
    // "Sidechain": main 2 in / 2 out plus a stereo side-chain input it will not give up (4 in in total).
    PluginScript sidechain();
    // "Mono": main 1 in / 1 out only.
    PluginScript mono();
    // "No Layout": an instrument-like plug-in with no input that accepts no other layout.
    PluginScript noLayout();
    // "Wide <n>": n in / n out, nothing else.
    PluginScript wide (int channels);
    // One parameter of every kind the rack meets, in this order: Frequency (log Hz), Time
    // (ms/s), Mix (%), Gain (dB in text), Output (dB in label), Power (Off/On), Mode
    // (Low/Mid/High), Algorithm (index only: 0,1,2), MIDI CC 74, Gain Reduction (meter).
    std::vector<ParamScript> everyKind();
    // "Many Kinds": one parameter of every kind, and three programs:
    //  0 Frequency (log Hz), 1 Time (ms/s), 2 Mix (%), 3 Gain (dB in text), 4 Output (dB in label),
    //  5 Power (Off/On), 6 Mode (Low/Mid/High), 7 Algorithm (index only: 0,1,2), 8 MIDI CC 74,
    //  9 Gain Reduction (meter), 10 Oversampling (Off/On, not automatable).
    //  Programs "Init" (Frequency 1 kHz, Mode Mid), "Bright" (Frequency 8 kHz, Mode High), "Dark" (Frequency 200 Hz, Mode Low).
    PluginScript manyKinds();
}
}
