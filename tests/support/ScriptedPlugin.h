#pragma once

#include "tests/support/PluginScript.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace dorvel::testing
{
class ScriptedPlugin;

// How often the plug-ins of one script (or one instance) were called.
struct Counts
{
    int created = 0;
    int destroyed = 0;
    int prepares = 0;
    int releases = 0;
    int resets = 0;
    int processCalls = 0;
    int stateGets = 0;
    int stateSets = 0;
    int programChanges = 0;
};

// One registered script's controls and records, shared by all its instances. The
// counters add up over every instance; commands apply to live and later instances.
// Commands and reads are safe from any thread unless marked "message thread".
class PluginControl
{
public:
    explicit PluginControl (PluginScript);
    ~PluginControl();

    const PluginScript& script() const noexcept { return scriptValue; }
    Counts counts() const;
    // Instances destroyed on a thread other than the message thread.
    int destroyedOffMessageThread() const noexcept { return offMessageThreadDestructions.load(); }

    // From now on `stage` throws `kind` (std::runtime_error with scriptedFailureText, or
    // NonStdThrow), `times` times or, with -1, until cleared. Throw::none clears it.
    void throwAt (Stage stage, Throw kind = Throw::stdException, int times = -1);
    void clearThrows();

    // The next `blocks` process calls put a NaN into their output (-1: every call; 0: stop).
    void putOutNaN (int blocks = 1);
    void setGain (float linear);
    void setTailSeconds (double seconds);
    // What setting the offline-render property answers from now on (Audio Unit instances).
    void setOfflineRenderAnswer (AudioToolboxStandIn::OSStatus);
    // Creation answers no instance and this message (possibly empty) until allowCreation().
    void refuseCreation (const juce::String& message);
    void allowCreation();

    // Message thread: every live instance takes this latency (telling its host), and later ones start with it.
    void setLatency (int samples);

    // Message thread: the live instances, oldest first; `latest` is null when none lives.
    std::vector<ScriptedPlugin*> instances() const;
    ScriptedPlugin* latest() const;

    // What the most recent process call of any instance saw.
    struct LastBlock
    {
        int channels = -1;
        int samples = -1;
        float sideChainPeak = 0.0f;     // largest magnitude on input channels beyond the main input
        std::array<float, 4> inputPeaks {}; // largest magnitude of each of the first four channels, as handed in
        juce::int64 timeInSamples = -1; // the play head's position; -1 without one
        int midiEvents = 0;
        int firstMidiPosition = -1;
    };
    LastBlock lastBlock() const;

private:
    friend class ScriptedPlugin;
    friend class ScriptedAudioUnit;
    friend class TestPluginFormat;

    struct Counters
    {
        std::atomic<int> created { 0 }, destroyed { 0 }, prepares { 0 }, releases { 0 }, resets { 0 },
            processCalls { 0 }, stateGets { 0 }, stateSets { 0 }, programChanges { 0 };
        Counts read() const;
    };

    void maybeThrow (Stage);
    std::optional<juce::String> creationRefusal() const;
    void add (ScriptedPlugin*);
    void remove (ScriptedPlugin*);

    const PluginScript scriptValue;
    Counters counters;
    std::array<std::atomic<int>, numStages> throwKinds {};
    std::array<std::atomic<int>, numStages> throwsLeft {};
    std::atomic<int> nanBlocks { 0 };
    std::atomic<float> gain;
    std::atomic<double> tailSeconds;
    std::atomic<int> latency;
    std::atomic<AudioToolboxStandIn::OSStatus> offlineRenderAnswer;

    std::atomic<int> lastChannels { -1 }, lastSamples { -1 }, lastMidiEvents { 0 }, lastFirstMidi { -1 };
    std::atomic<float> lastSideChainPeak { 0.0f };
    std::array<std::atomic<float>, 4> lastInputPeaks {};
    std::atomic<juce::int64> lastTime { -1 };
    std::atomic<int> offMessageThreadDestructions { 0 };

    mutable std::mutex mutex;
    std::optional<juce::String> refusal;
    std::vector<ScriptedPlugin*> live;
};

// The Audio Unit stand-in of a scripted plug-in hosted as "AudioUnit": it answers
// parameter info, value strings and held values from the parameter scripts, and
// records every property that is set.
class ScriptedAudioUnit : public AudioToolboxStandIn
{
public:
    explicit ScriptedAudioUnit (ScriptedPlugin&);

    OSStatus getParameterInfo (ParameterID, ParameterInfo&) override;
    OSStatus getParameterValueStrings (ParameterID, ValueStrings&) override;
    OSStatus getParameter (ParameterID, Scope, Element, float&) override;
    OSStatus setProperty (PropertyID, Scope, Element, const void* data, juce::uint32 size) override;

    struct PropertySet
    {
        PropertyID property;
        Scope scope;
        Element element;
        juce::MemoryBlock data;
        OSStatus answer;
    };
    std::vector<PropertySet> propertySets() const;
    // The offline-render value last accepted; none before any was.
    std::optional<juce::uint32> offlineRender() const;

    // Sets the value the unit itself holds for parameter `index`, in its own units
    // (the info's min..max), so that it drifts from the host-side value. A parameter
    // that takes host changes drops this as soon as the host writes it or a state is set.
    void setHeldValue (int index, float value);

private:
    int indexOf (ParameterID) const;

    ScriptedPlugin& plugin;
    mutable std::mutex mutex;
    std::vector<PropertySet> sets;
    std::optional<juce::uint32> offline;
};

// A scripted plug-in instance. It processes its main input times the gain, delayed by
// its latency, into its main output; it answers its parameters, programs and state as
// scripted, counts its calls and throws where told.
class ScriptedPlugin : public juce::AudioPluginInstance
{
public:
    ScriptedPlugin (std::shared_ptr<PluginControl>, juce::PluginDescription);
    ~ScriptedPlugin() override;

    // The scripted plug-in behind a hosted processor, or null.
    static ScriptedPlugin* from (juce::AudioProcessor*) noexcept;

    PluginControl& control() noexcept { return *controlPtr; }
    Counts counts() const { return own.read(); }
    bool isAudioUnit() const noexcept { return audioUnitStandIn != nullptr; }
    ScriptedAudioUnit* audioUnit() noexcept { return audioUnitStandIn.get(); }

    // Message thread: what a user or the plug-in itself does.
    void setLatency (int samples) { setLatencySamples (samples); }
    // Moves a parameter as a hand edit in the plug-in's window, with or without gesture reports.
    void editByHand (int index, float value, bool withGesture = true);
    // Reports a change of state that is not a parameter.
    void reportStateChange();
    // Applies a layout whatever the plug-in's rule says (a plug-in that changed its own buses).
    bool forceBusesLayout (const BusesLayout&);

    // VST3 instances: the preset files the VST3 client's setPreset was handed.
    std::vector<juce::MemoryBlock> presetsHanded() const;

    // juce::AudioPluginInstance
    void fillInPluginDescription (juce::PluginDescription&) const override;
    void getExtensions (juce::ExtensionsVisitor&) const override;
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void reset() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

private:
    class Parameter;
    class Vst3Client;
    friend class ScriptedAudioUnit;

    static BusesProperties busesFor (const PluginScript&);
    Parameter* param (int index) const;
    void countAndMaybeThrow (Stage, std::atomic<int> PluginControl::Counters::*counter);

    std::shared_ptr<PluginControl> controlPtr;
    const juce::PluginDescription description;
    PluginControl::Counters own;
    BusesLayout initialLayout;
    bool forcing = false;

    std::vector<juce::String> programNames;
    std::atomic<int> currentProgram { 0 };

    juce::CriticalSection stateLock;
    juce::MemoryBlock rawState;
    std::vector<juce::MemoryBlock> presets;

    juce::AudioBuffer<float> ring; // the latency's delay line, sized by prepareToPlay
    int ringPos = 0;

    std::unique_ptr<ScriptedAudioUnit> audioUnitStandIn;
    std::unique_ptr<Vst3Client> vst3Client;
};
}
