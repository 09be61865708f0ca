/*
 * Plays a hosted plug-in in memory from a PluginScript, so that rack code can be exercised without
 * a real binary. PluginControl holds the script and the live switches (throws, gain, latency, NaN
 * blocks), and the ScriptedPlugin instances made with it share it. Each lifecycle, state and
 * process call first bumps the counters and may throw, then does its work. Audio is scaled by the
 * gain and sent through a ring that delays it by the reported latency. Each Parameter keeps a
 * host-side value and, where the two differ, the raw value held on the Audio Unit side, which
 * ScriptedAudioUnit reads and sets by numeric parameter id.
 */
#include "tests/support/ScriptedPlugin.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace dorvel::testing
{
//==============================================================================
Counts PluginControl::Counters::read() const
{
    // The counters are loaded one after another, so a read taken while a plug-in is working may
    // mix moments; it is exact once the calls being counted have finished.
    Counts c;
    c.created = created.load();
    c.destroyed = destroyed.load();
    c.prepares = prepares.load();
    c.releases = releases.load();
    c.resets = resets.load();
    c.processCalls = processCalls.load();
    c.stateGets = stateGets.load();
    c.stateSets = stateSets.load();
    c.programChanges = programChanges.load();
    return c;
}

// The switches are initialised from scriptValue because `s` has been moved from by then, which
// requires scriptValue to be declared before them in the class. Later changes go to these copies
// and leave the script as it was made.
PluginControl::PluginControl (PluginScript s)
    : scriptValue (std::move (s)),
      gain (scriptValue.gain),
      tailSeconds (scriptValue.tailSeconds),
      latency (scriptValue.latency),
      offlineRenderAnswer (scriptValue.offlineRenderAnswer)
{
}

PluginControl::~PluginControl() = default;

Counts PluginControl::counts() const { return counters.read(); }

// A positive `times` arms that many throws, a negative one makes the stage throw until it is
// changed, and 0 arms none. With times = 2 the next two calls at the stage throw and the third
// passes.
void PluginControl::throwAt (Stage stage, Throw kind, int times)
{
    const auto i = (size_t) stage;
    // The count goes in before the kind, so that a thread which sees a newly armed kind does not
    // find the old count of 0 and skip a throw.
    throwsLeft[i].store (kind == Throw::none ? 0 : times);
    throwKinds[i].store ((int) kind);
}

void PluginControl::clearThrows()
{
    for (int i = 0; i < numStages; ++i)
        throwAt ((Stage) i, Throw::none);
}

void PluginControl::maybeThrow (Stage stage)
{
    const auto i = (size_t) stage;
    const auto kind = (Throw) throwKinds[i].load();
    if (kind == Throw::none)
        return;

    // Takes one throw off the count without a lock, since several threads may reach the same
    // stage. When another thread changed the count first, the failed exchange reloads `left` and
    // the loop looks again, so a count of 1 gives exactly one throw.
    for (int left = throwsLeft[i].load();;)
    {
        if (left == 0)
            return;
        // A negative count is not decremented, which is what keeps it throwing.
        if (left < 0 || throwsLeft[i].compare_exchange_weak (left, left - 1))
            break;
    }

    if (kind == Throw::nonStd)
        throw NonStdThrow { stage };
    throw std::runtime_error (scriptedFailureText (stage).toStdString());
}

// Counts process calls as throwAt counts throws: a positive number is used up block by block, a
// negative one lasts until it is replaced, and 0 stops it.
void PluginControl::putOutNaN (int blocks) { nanBlocks.store (blocks); }
void PluginControl::setGain (float linear) { gain.store (linear); }
void PluginControl::setTailSeconds (double seconds) { tailSeconds.store (seconds); }
void PluginControl::setOfflineRenderAnswer (AudioToolboxStandIn::OSStatus s) { offlineRenderAnswer.store (s); }

void PluginControl::refuseCreation (const juce::String& message)
{
    std::lock_guard<std::mutex> l (mutex);
    refusal = message;
}

void PluginControl::allowCreation()
{
    std::lock_guard<std::mutex> l (mutex);
    refusal.reset();
}

std::optional<juce::String> PluginControl::creationRefusal() const
{
    std::lock_guard<std::mutex> l (mutex);
    return refusal;
}

void PluginControl::setLatency (int samples)
{
    // Stored before the instances are told, so that a plug-in whose construction starts after this
    // picks the new latency up by itself.
    latency.store (samples);
    // The loop walks a copy of the list and the mutex is already released, so a host callback set
    // off by the latency change may call back into this control without a deadlock.
    for (auto* p : instances())
        p->setLatency (samples);
}

std::vector<ScriptedPlugin*> PluginControl::instances() const
{
    std::lock_guard<std::mutex> l (mutex);
    return live;
}

// The most recently made instance that is still alive: when the newest is destroyed, the one made
// before it becomes the latest again. Null when there is none.
ScriptedPlugin* PluginControl::latest() const
{
    std::lock_guard<std::mutex> l (mutex);
    return live.empty() ? nullptr : live.back();
}

void PluginControl::add (ScriptedPlugin* p)
{
    std::lock_guard<std::mutex> l (mutex);
    live.push_back (p);
}

void PluginControl::remove (ScriptedPlugin* p)
{
    std::lock_guard<std::mutex> l (mutex);
    live.erase (std::remove (live.begin(), live.end(), p), live.end());
}

// Each field is its own atomic, so the record belongs to a single block only if no process call
// runs during the read.
PluginControl::LastBlock PluginControl::lastBlock() const
{
    LastBlock b;
    b.channels = lastChannels.load();
    b.samples = lastSamples.load();
    b.sideChainPeak = lastSideChainPeak.load();
    for (size_t ch = 0; ch < b.inputPeaks.size(); ++ch)
        b.inputPeaks[ch] = lastInputPeaks[ch].load();
    b.timeInSamples = lastTime.load();
    b.midiEvents = lastMidiEvents.load();
    b.firstMidiPosition = lastFirstMidi.load();
    return b;
}

//==============================================================================
// A parameter as scripted. Besides the host-side value it carries what the Audio
// Unit itself holds when that differs (a drifted or a refused value).
class ScriptedPlugin::Parameter : public juce::HostedAudioProcessorParameter
{
public:
    Parameter (const ParamScript& s, int index)
        : script (s), idText (s.id.isNotEmpty() ? s.id : juce::String (index)), value (s.defaultValue)
    {
        // A unit that refuses host changes needs a held value from the start, or heldRawValue
        // would follow the host side. This takes precedence over a scripted drift.
        if (script.auKeepsValue)
            holdRaw (toRaw (s.defaultValue));
        else if (script.auDriftedAtStart)
            holdRaw (*script.auDriftedAtStart);
    }

    float getValue() const override { return value.load(); }

    void setValue (float v) override
    {
        // The new value is in place and the held one dropped before onSet runs, so a nested
        // message loop in there already sees the finished change.
        value.store (v);
        if (! script.auKeepsValue)
            hasHeld.store (false);
        if (script.onSet != nullptr)
            script.onSet();
    }

    float getDefaultValue() const override { return script.defaultValue; }
    juce::String getName (int maximumLength) const override { return script.name.substring (0, maximumLength); }
    juce::String getLabel() const override { return script.label; }

    juce::String getText (float v, int maximumLength) const override
    {
        return (script.text != nullptr ? script.text (v) : juce::String (v, 2)).substring (0, maximumLength);
    }

    float getValueForText (const juce::String& text) const override
    {
        // Text that cannot be read leaves the parameter where it is, because the current value is
        // the answer.
        if (script.parse != nullptr)
            if (auto v = script.parse (text))
                return *v;
        return getValue();
    }

    int getNumSteps() const override
    {
        return script.numSteps > 0 ? script.numSteps : juce::AudioProcessor::getDefaultNumParameterSteps();
    }

    bool isDiscrete() const override { return script.discrete; }
    bool isAutomatable() const override { return script.automatable; }
    Category getCategory() const override { return script.category; }
    juce::String getParameterID() const override { return idText; }

    // Audio Unit side.
    float toRaw (float normalised) const
    {
        // A straight line between the unit's limits: in a range of -60 to 12, a normalised 0.5
        // becomes -60 + 0.5 * 72 = -24.
        return script.auInfo.minValue + normalised * (script.auInfo.maxValue - script.auInfo.minValue);
    }

    float heldRawValue() const { return hasHeld.load() ? heldRaw.load() : toRaw (getValue()); }

    void holdRaw (float raw)
    {
        // The value is written before the flag, so a reader that sees the flag newly set also
        // finds the value that belongs to it.
        heldRaw.store (raw);
        hasHeld.store (true);
    }

    // The value the plug-in itself works with, normalised.
    float pluginValue() const
    {
        // The inverse of toRaw for a held value: -24 in a range of -60 to 12 gives 36 / 72 = 0.5.
        // An empty or reversed range cannot be divided by, so the host-side value stands in.
        const auto range = script.auInfo.maxValue - script.auInfo.minValue;
        if (! hasHeld.load() || range <= 0.0f)
            return getValue();
        return (heldRaw.load() - script.auInfo.minValue) / range;
    }

    // A state or program puts the plug-in's own value here and tells the host.
    void takeFromPlugin (float v)
    {
        // A unit that refuses the host still follows its own state and programs, so its held value
        // moves along; for other parameters any drift ends here.
        if (script.auKeepsValue)
            holdRaw (toRaw (v));
        else
            hasHeld.store (false);
        // An unchanged value sends no notification. A changed one passes through setValue, so the
        // script's onSet runs for it too.
        if (getValue() != v)
            setValueNotifyingHost (v);
    }

    const ParamScript script;

private:
    const juce::String idText;
    std::atomic<float> value;
    std::atomic<float> heldRaw { 0.0f };
    std::atomic<bool> hasHeld { false };
};

//==============================================================================
class ScriptedPlugin::Vst3Client : public juce::ExtensionsVisitor::VST3Client
{
public:
    explicit Vst3Client (ScriptedPlugin& p) : plugin (p) {}

    // There is no real VST3 component behind a scripted plug-in.
    Steinberg::Vst::IComponent* getIComponentPtr() const noexcept override { return nullptr; }

    juce::MemoryBlock getPreset() const override
    {
        // Reads the state the ordinary way, so it counts as a state read, runs onGetState and can
        // throw at Stage::getState.
        juce::MemoryBlock block;
        plugin.getStateInformation (block);
        return block;
    }

    bool setPreset (const juce::MemoryBlock& block) const override
    {
        const juce::ScopedLock l (plugin.stateLock);
        // The block is kept even when the script refuses presets, so presetsHanded shows attempts
        // as well as successes. The settings themselves are left alone.
        plugin.presets.push_back (block);
        return plugin.controlPtr->script().acceptsVst3Presets;
    }

private:
    ScriptedPlugin& plugin;
};

//==============================================================================
namespace
{
    constexpr char stateMagic[4] = { 'D', 'T', 'P', 'S' };
    // Shortest span, in samples, that the delay line covers. It leaves room for the latency to
    // grow while playing, without another prepareToPlay.
    constexpr int ringMinimum = 16384;
}

juce::AudioProcessor::BusesProperties ScriptedPlugin::busesFor (const PluginScript& s)
{
    // JUCE takes the first input bus as the main one, so the main input has to be added before the
    // side chain.
    BusesProperties buses;
    if (s.mainIn > 0)
        buses = buses.withInput ("Input", juce::AudioChannelSet::canonicalChannelSet (s.mainIn), true);
    if (s.sideChainIn > 0)
        buses = buses.withInput ("Sidechain", juce::AudioChannelSet::canonicalChannelSet (s.sideChainIn), true);
    if (s.mainOut > 0)
        buses = buses.withOutput ("Output", juce::AudioChannelSet::canonicalChannelSet (s.mainOut), true);
    return buses;
}

ScriptedPlugin::ScriptedPlugin (std::shared_ptr<PluginControl> c, juce::PluginDescription d)
    : juce::AudioPluginInstance (busesFor (c->script())), controlPtr (std::move (c)), description (std::move (d))
{
    const auto& s = controlPtr->script();
    // The layout as made is what the layout rules compare later requests with.
    initialLayout = getBusesLayout();

    // Parameters are added in script order, so a script index, a host index and a position in the
    // saved state all mean the same parameter.
    for (size_t i = 0; i < s.params.size(); ++i)
        addHostedParameter (std::make_unique<Parameter> (s.params[i], (int) i));

    for (auto& p : s.programs)
        programNames.push_back (p.name);
    // Clamped to the programs there are: with three of them an initial program of 7 becomes 2, and
    // with none it is 0.
    currentProgram = juce::jlimit (0, juce::jmax (0, (int) s.programs.size() - 1), s.initialProgram);
    if (! s.programs.empty())
        for (auto& [paramIndex, value] : s.programs[(size_t) currentProgram.load()].values)
            if (auto* p = param (paramIndex))
                p->takeFromPlugin (value);
    rawState.replaceAll (s.rawState.getData(), s.rawState.getSize());

    // Comes from the control and not the script, so an instance made after setLatency starts with
    // the changed value.
    setLatencySamples (controlPtr->latency.load());

    // The description's format name decides which native side the plug-in shows; with any other
    // name it has neither, and getExtensions reports it as unknown.
    if (description.pluginFormatName == "AudioUnit")
        audioUnitStandIn = std::make_unique<ScriptedAudioUnit> (*this);
    else if (description.pluginFormatName == "VST3")
        vst3Client = std::make_unique<Vst3Client> (*this);

    // Counting and registering come last, so that instances() and latest() do not hand out a
    // plug-in that is still being set up.
    controlPtr->counters.created++;
    own.created++;
    controlPtr->add (this);
}

ScriptedPlugin::~ScriptedPlugin()
{
    // Leaves the control's list before the members are torn down, so that a lookup from here on no
    // longer returns it.
    controlPtr->remove (this);
    controlPtr->counters.destroyed++;
    if (! juce::MessageManager::existsAndIsCurrentThread())
        controlPtr->offMessageThreadDestructions++;
}

ScriptedPlugin* ScriptedPlugin::from (juce::AudioProcessor* p) noexcept { return dynamic_cast<ScriptedPlugin*> (p); }

ScriptedPlugin::Parameter* ScriptedPlugin::param (int index) const
{
    // The array answers null for an index out of range, so callers that take indices from a script
    // or a test check for null.
    return dynamic_cast<Parameter*> (getParameters()[index]);
}

// Counts for the control as a whole and for this instance, and does so before the throw, so a call
// that fails is counted as well.
void ScriptedPlugin::countAndMaybeThrow (Stage stage, std::atomic<int> PluginControl::Counters::*counter)
{
    (controlPtr->counters.*counter)++;
    (own.*counter)++;
    controlPtr->maybeThrow (stage);
}

void ScriptedPlugin::editByHand (int index, float value, bool withGesture)
{
    auto* p = param (index);
    if (p == nullptr)
        return;
    if (withGesture)
        p->beginChangeGesture();
    p->setValueNotifyingHost (value);
    if (withGesture)
        p->endChangeGesture();
}

void ScriptedPlugin::reportStateChange()
{
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

// While `forcing` is set, isBusesLayoutSupported agrees to anything, so the plug-in can be put
// into a layout its own rule refuses. The setter restores the flag even when setBusesLayout
// throws.
bool ScriptedPlugin::forceBusesLayout (const BusesLayout& layout)
{
    const juce::ScopedValueSetter<bool> force (forcing, true);
    return setBusesLayout (layout);
}

std::vector<juce::MemoryBlock> ScriptedPlugin::presetsHanded() const
{
    const juce::ScopedLock l (stateLock);
    return presets;
}

void ScriptedPlugin::fillInPluginDescription (juce::PluginDescription& d) const { d = description; }

void ScriptedPlugin::getExtensions (juce::ExtensionsVisitor& visitor) const
{
    struct AudioUnitClient : juce::ExtensionsVisitor::AudioUnitClient
    {
        AudioUnit handle;
        AudioUnit getAudioUnitHandle() const noexcept override { return handle; }
    };

    if (audioUnitStandIn != nullptr)
    {
        AudioUnitClient client;
        client.handle = AudioToolboxStandIn::toHandle (audioUnitStandIn.get());
        visitor.visitAudioUnitClient (client);
    }
    else if (vst3Client != nullptr)
    {
        visitor.visitVST3Client (*vst3Client);
    }
    else
    {
        visitor.visitUnknown ({});
    }
}

const juce::String ScriptedPlugin::getName() const { return description.name; }

void ScriptedPlugin::prepareToPlay (double, int maximumExpectedSamplesPerBlock)
{
    countAndMaybeThrow (Stage::prepare, &PluginControl::Counters::prepares);
    const int channels = juce::jmax (1, getTotalNumInputChannels(), getTotalNumOutputChannels());
    // The extra sample lets the longest delay fit, as a ring of N samples can delay by at most N -
    // 1. A latency of 20000 with blocks of 512 gives a ring of 20001.
    const int length = juce::jmax (ringMinimum, getLatencySamples(), maximumExpectedSamplesPerBlock) + 1;
    if (ring.getNumChannels() != channels || ring.getNumSamples() != length)
        ring.setSize (channels, length);
    ring.clear();
    ringPos = 0;
}

void ScriptedPlugin::releaseResources() { countAndMaybeThrow (Stage::release, &PluginControl::Counters::releases); }

void ScriptedPlugin::reset()
{
    countAndMaybeThrow (Stage::reset, &PluginControl::Counters::resets);
    // The write position can stay where it is, since every place in a silent ring is alike.
    ring.clear();
}

void ScriptedPlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // A scripted throw leaves before the buffer or the last-block record is touched, so both stay
    // as they were before the call.
    countAndMaybeThrow (Stage::process, &PluginControl::Counters::processCalls);
    auto& c = *controlPtr;

    const int n = buffer.getNumSamples();
    const int width = buffer.getNumChannels();
    const int mainIn = juce::jmin (getMainBusNumInputChannels(), width);
    const int mainOut = juce::jmin (getMainBusNumOutputChannels(), width);
    const int totalIn = juce::jmin (getTotalNumInputChannels(), width);

    float sideChainPeak = 0.0f;
    // Side-chain channels follow the main input in the buffer: with a stereo main and a stereo
    // side chain they are channels 2 and 3.
    for (int ch = mainIn; ch < totalIn; ++ch)
        sideChainPeak = juce::jmax (sideChainPeak, buffer.getMagnitude (ch, 0, n));

    // Stays -1 when there is no play head, or when it offers no position or no sample time.
    juce::int64 time = -1;
    if (auto* head = getPlayHead())
        if (auto position = head->getPosition())
            if (auto samples = position->getTimeInSamples())
                time = *samples;

    int events = 0, firstPosition = -1;
    for (const auto metadata : midi)
    {
        if (events++ == 0)
            firstPosition = metadata.samplePosition;
    }

    // Recorded before any processing, so the peaks are those of the input as handed in. Channels
    // the block does not have are set to 0, which clears what a wider block left.
    c.lastChannels.store (width);
    c.lastSamples.store (n);
    c.lastSideChainPeak.store (sideChainPeak);
    for (int ch = 0; ch < (int) c.lastInputPeaks.size(); ++ch)
        c.lastInputPeaks[(size_t) ch].store (ch < width ? buffer.getMagnitude (ch, 0, n) : 0.0f);
    c.lastTime.store (time);
    c.lastMidiEvents.store (events);
    c.lastFirstMidi.store (firstPosition);
    if (c.script().onProcess != nullptr)
        c.script().onProcess (*this, buffer);

    const float g = c.gain.load();
    const int ringLength = ring.getNumSamples();
    // Without a prepared ring there is no delay. A latency raised beyond the ring is cut to its
    // longest delay until the next prepareToPlay makes it larger.
    const int delay = ringLength > 0 ? juce::jlimit (0, ringLength - 1, getLatencySamples()) : 0;

    // Highest channel first, so that a mono input is still intact when it is spread.
    for (int ch = mainOut - 1; ch >= 0; --ch)
    {
        auto* out = buffer.getWritePointer (ch);
        if (mainIn == 0)
        {
            juce::FloatVectorOperations::clear (out, n);
        }
        else
        {
            // Outputs beyond the input's width repeat its last channel: with mono in and stereo
            // out, channel 1 copies channel 0 before the gain is applied to channel 0.
            const int source = juce::jmin (ch, mainIn - 1);
            if (source != ch)
                juce::FloatVectorOperations::copy (out, buffer.getReadPointer (source), n);
            juce::FloatVectorOperations::multiply (out, g, n);
        }

        if (delay > 0 && ch < ring.getNumChannels())
        {
            auto* line = ring.getWritePointer (ch);
            // Each channel starts from the same ringPos, which moves on once after the loop;
            // advancing it here would put the channels out of step.
            int w = ringPos;
            for (int i = 0; i < n; ++i)
            {
                line[w] = out[i];
                // The read place trails the write place and wraps: in a ring of 16385, writing at
                // 100 with a delay of 256 reads at -156 + 16385 = 16229.
                int r = w - delay;
                if (r < 0)
                    r += ringLength;
                out[i] = line[r];
                if (++w == ringLength)
                    w = 0;
            }
        }
    }
    if (delay > 0)
        ringPos = (ringPos + n) % ringLength;

    // Buffer channels past the main output, such as side-chain inputs, are silenced so that their
    // input does not pass for output.
    for (int ch = juce::jmax (mainOut, 0); ch < width; ++ch)
        buffer.clear (ch, 0, n);

    if (c.script().afterProcess != nullptr)
        c.script().afterProcess (*this, buffer);

    // Comes last, so the NaN stays out of the delay ring and afterProcess cannot overwrite it. A
    // counted block is used up even when it has no samples to spoil.
    for (int left = c.nanBlocks.load(); left != 0;)
    {
        if (left < 0 || c.nanBlocks.compare_exchange_weak (left, left - 1))
        {
            if (n > 0 && width > 0)
                buffer.setSample (0, 0, std::numeric_limits<float>::quiet_NaN());
            break;
        }
    }
}

double ScriptedPlugin::getTailLengthSeconds() const
{
    // Tail queries can throw but are not counted.
    controlPtr->maybeThrow (Stage::tail);
    return controlPtr->tailSeconds.load();
}
bool ScriptedPlugin::acceptsMidi() const { return controlPtr->script().acceptsMidi; }

juce::AudioProcessorEditor* ScriptedPlugin::createEditor()
{
    return hasEditor() ? new juce::GenericAudioProcessorEditor (*this) : nullptr;
}

bool ScriptedPlugin::hasEditor() const { return controlPtr->script().hasEditor; }
int ScriptedPlugin::getNumPrograms() { return (int) programNames.size(); }
int ScriptedPlugin::getCurrentProgram() { return currentProgram.load(); }

void ScriptedPlugin::setCurrentProgram (int index)
{
    const auto& programs = controlPtr->script().programs;
    // An index out of range is ignored before anything is counted or changed.
    if (index < 0 || index >= (int) programs.size())
        return;

    controlPtr->counters.programChanges++;
    own.programChanges++;
    // Set before the values, so a listener told of a parameter change already sees the new
    // program.
    currentProgram = index;
    for (auto& [paramIndex, value] : programs[(size_t) index].values)
        if (auto* p = param (paramIndex))
            p->takeFromPlugin (value);
    updateHostDisplay (ChangeDetails().withProgramChanged (true));
}

const juce::String ScriptedPlugin::getProgramName (int index)
{
    return juce::isPositiveAndBelow (index, (int) programNames.size()) ? programNames[(size_t) index] : juce::String();
}

void ScriptedPlugin::changeProgramName (int index, const juce::String& name)
{
    // Renames this instance's copy; the script, and the instances made from it later, keep the old
    // name.
    if (juce::isPositiveAndBelow (index, (int) programNames.size()))
        programNames[(size_t) index] = name;
}

// The structured state: "DTPS", the current program, the parameter count and each
// parameter's value as the plug-in holds it, then zeros up to the scripted size.
void ScriptedPlugin::getStateInformation (juce::MemoryBlock& block)
{
    countAndMaybeThrow (Stage::getState, &PluginControl::Counters::stateGets);
    const auto& s = controlPtr->script();
    if (s.onGetState)
        s.onGetState();

    if (s.emptyState)
    {
        block.reset();
        return;
    }

    // The script's bytes decide which kind of state is used, while the instance's copy is what is
    // handed out. A plug-in given an empty block therefore stays opaque and returns an empty one.
    if (! s.rawState.isEmpty())
    {
        const juce::ScopedLock l (stateLock);
        block.replaceAll (rawState.getData(), rawState.getSize());
        return;
    }

    {
        // The inner scope matters: the stream trims the block to what was written when it is
        // destroyed, and the size check below relies on that. Ten parameters make 4 + 4 + 4 + 10 *
        // 4 = 52 bytes.
        juce::MemoryOutputStream out (block, false);
        out.write (stateMagic, 4);
        out.writeInt (currentProgram.load());
        out.writeInt (getParameters().size());
        for (int i = 0; i < getParameters().size(); ++i)
            out.writeFloat (param (i)->pluginValue());
    }
    // Pads but does not cut: a stateSize below the real size has no effect.
    if ((int) block.getSize() < s.stateSize)
        block.setSize ((size_t) s.stateSize, true);
}

void ScriptedPlugin::setStateInformation (const void* data, int size)
{
    countAndMaybeThrow (Stage::setState, &PluginControl::Counters::stateSets);
    const auto& s = controlPtr->script();
    // The call has been counted and may have thrown by now, even for a plug-in that ignores its
    // state.
    if (s.ignoresState)
        return;

    const juce::MemoryBlock block (data, (size_t) juce::jmax (0, size));

    if (! s.rawState.isEmpty())
    {
        const juce::ScopedLock l (stateLock);
        rawState.replaceAll (block.getData(), block.getSize());
    }
    else
    {
        juce::MemoryInputStream in (block, false);
        char magic[4] = {};
        if (in.read (magic, 4) != 4 || std::memcmp (magic, stateMagic, 4) != 0)
            return; // not ours: a real plug-in ignores it too

        const int program = in.readInt();
        const int count = in.readInt();
        // Restores just the index and leaves out the program's own values, since the stored
        // parameter values follow. An unknown program keeps the current one.
        if (juce::isPositiveAndBelow (program, getNumPrograms()))
            currentProgram = program;
        // The stored count bounds the loop, so padding zeros are not read as values. Parameters
        // missing from a shorter state keep what they have.
        for (int i = 0; i < juce::jmin (count, getParameters().size()) && ! in.isExhausted(); ++i)
            param (i)->takeFromPlugin (in.readFloat());
    }

    // Reached for opaque and structured states alike, but not for a block with the wrong opening
    // bytes.
    if (s.onSetState != nullptr)
        s.onSetState (*this, block);
}

bool ScriptedPlugin::isBusesLayoutSupported (const BusesLayout& layout) const
{
    if (forcing)
        return true;
    const auto& rule = controlPtr->script().acceptsLayout;
    return rule != nullptr ? rule (layout, initialLayout) : layouts::monoOrStereo() (layout, initialLayout);
}

//==============================================================================
ScriptedAudioUnit::ScriptedAudioUnit (ScriptedPlugin& p) : plugin (p) {}

int ScriptedAudioUnit::indexOf (ParameterID id) const
{
    const auto& params = plugin.getParameters();
    for (int i = 0; i < params.size(); ++i)
    {
        // Ids are matched as numbers, so a parameter with any other character in its id cannot be
        // reached from the Audio Unit side. If two share a number, the first is found.
        const auto text = plugin.param (i)->getParameterID().trim();
        if (text.isNotEmpty() && text.containsOnly ("0123456789") && (ParameterID) text.getLargeIntValue() == id)
            return i;
    }
    return -1;
}

AudioToolboxStandIn::OSStatus ScriptedAudioUnit::getParameterInfo (ParameterID id, ParameterInfo& info)
{
    const int i = indexOf (id);
    if (i < 0 || ! plugin.param (i)->script.auInfoReadable)
        return invalidParameterError;
    info = plugin.param (i)->script.auInfo;
    return noErr;
}

AudioToolboxStandIn::OSStatus ScriptedAudioUnit::getParameterValueStrings (ParameterID id, ValueStrings& strings)
{
    const int i = indexOf (id);
    if (i < 0 || ! plugin.param (i)->script.auValueStrings.has_value())
        return invalidPropertyError;
    strings = *plugin.param (i)->script.auValueStrings;
    return noErr;
}

AudioToolboxStandIn::OSStatus ScriptedAudioUnit::getParameter (ParameterID id, Scope scope, Element element, float& value)
{
    // Parameters exist at global scope, element 0; scope, element and id are checked in that
    // order, so the first mismatch decides the error.
    if (scope != globalScope)
        return invalidScopeError;
    if (element != 0)
        return invalidElementError;
    const int i = indexOf (id);
    if (i < 0)
        return invalidParameterError;
    value = plugin.param (i)->heldRawValue();
    return noErr;
}

AudioToolboxStandIn::OSStatus ScriptedAudioUnit::setProperty (PropertyID property, Scope scope, Element element,
                                                              const void* data, juce::uint32 size)
{
    // Properties other than offline render are refused, yet they are recorded below with their
    // answer like the accepted ones.
    OSStatus answer = invalidPropertyError;
    if (property == offlineRenderProperty)
        answer = (data == nullptr || size != sizeof (juce::uint32)) ? -10851 // invalid property value
                                                                    : plugin.controlPtr->offlineRenderAnswer.load();

    std::lock_guard<std::mutex> l (mutex);
    sets.push_back ({ property, scope, element, juce::MemoryBlock (data, data != nullptr ? size : 0), answer });
    // The answer is noErr only if the data passed the size check above, so the copy has its four
    // bytes. A refused value leaves the earlier one standing.
    if (property == offlineRenderProperty && answer == noErr)
    {
        juce::uint32 v;
        std::memcpy (&v, data, sizeof (v));
        offline = v;
    }
    return answer;
}

std::vector<ScriptedAudioUnit::PropertySet> ScriptedAudioUnit::propertySets() const
{
    std::lock_guard<std::mutex> l (mutex);
    return sets;
}

std::optional<juce::uint32> ScriptedAudioUnit::offlineRender() const
{
    std::lock_guard<std::mutex> l (mutex);
    return offline;
}

void ScriptedAudioUnit::setHeldValue (int index, float value)
{
    // Takes the parameter's index, not its id, and a value in the unit's own range. The host is
    // not told, so the two sides now differ; an unknown index does nothing.
    if (auto* p = plugin.param (index))
        p->holdRaw (value);
}
}
