/*
 * Drives one VST3 plug-in through its life: picks a type from a bundle, creates it, sets its
 * layout, state and parameters, and plays a buffer through it. Steps that can fail return a
 * string, empty on success, and guarded turns an exception from the plug-in into the same kind of
 * string. The shared state is the instance plus the prepared flag: load must come first,
 * setChannels only works before prepare, and render only after it. Rendering runs on a separate
 * AudioThread that rewrites the caller's buffer in place while render waits and keeps messages
 * moving.
 */
#include "host/PluginHost.h"

#include "host/HostOptions.h"
#include "rack/SavedPluginState.h"

#include <atomic>
#include <exception>

namespace dorvel::host
{
namespace
{
// Runs a call into the plug-in; an exception becomes "<what> threw: <message>".
template <typename Call>
juce::String guarded (const juce::String& what, Call&& call)
{
    try
    {
        // The call returns its own error text, empty for success, so a refusal and an exception
        // reach the caller in the same form.
        return call();
    }
    catch (const std::exception& e)
    {
        return what + " threw: " + e.what();
    }
    catch (...)
    {
        return what + " threw";
    }
}

juce::String layoutName (int channels)
{
    return channels == 1 ? "mono" : "stereo";
}
}

// Plays the whole buffer through the plug-in in blocks, away from the thread that called render.
// It only borrows the plug-in and the buffer, so both must outlive it; render ensures this by
// waiting for the thread before it returns.
class PluginHost::AudioThread final : public juce::Thread
{
public:
    AudioThread (juce::AudioPluginInstance& p, juce::AudioBuffer<float>& a, const HostPlayHead::Transport& t,
                 int block, bool paced)
        : juce::Thread ("Host audio"),
          plugin (p),
          audio (a),
          playHead (t),
          sampleRate (t.sampleRate),
          blockSize (block),
          realtime (paced),
          work (juce::jmax (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels(), a.getNumChannels()), block)
    {
    }

    void run() override
    {
        // Exceptions are caught here because one that leaves a thread's function cannot reach
        // render; it travels as text instead.
        error = guarded ("the plug-in's processBlock", [this] { return play(); });
        // Set last: once render sees true, error has already been written.
        finished = true;
    }

    std::atomic<bool> finished { false };
    juce::String error;

private:
    juce::String play()
    {
        juce::MidiBuffer midi;
        const auto total = (juce::int64) audio.getNumSamples();
        const int inputs = juce::jmin (plugin.getTotalNumInputChannels(), audio.getNumChannels());
        const int outputs = juce::jmin (plugin.getTotalNumOutputChannels(), audio.getNumChannels());
        const double startMs = juce::Time::getMillisecondCounterHiRes();

        plugin.setPlayHead (&playHead);

        for (juce::int64 done = 0; done < total && ! threadShouldExit();)
        {
            // The last block may be shorter: 1000 samples in blocks of 512 are played as 512 and
            // then 488.
            const int n = (int) juce::jmin ((juce::int64) blockSize, total - done);

            if (realtime)
            {
                // The due time is counted from the start, not from the previous block, so small
                // sleep errors do not add up. At 48000 Hz, the block that starts at sample 24000
                // is due 500 ms after the start.
                const double due = startMs + 1000.0 * (double) done / sampleRate;
                const double wait = due - juce::Time::getMillisecondCounterHiRes();
                // The sleep takes whole milliseconds, so a wait of 1 ms or less is skipped and the
                // block starts slightly early. A late block starts at once, which lets playback
                // catch up.
                if (wait > 1.0)
                    juce::Thread::sleep ((int) wait);
            }

            // A block of n samples over the preallocated channels, without allocating.
            juce::AudioBuffer<float> block (work.getArrayOfWritePointers(), work.getNumChannels(), n);
            // The work channels still hold the previous block's output; without this, channels
            // that get no input would feed it back into the plug-in.
            block.clear();
            for (int ch = 0; ch < inputs; ++ch)
                block.copyFrom (ch, 0, audio, ch, (int) done, n);

            playHead.moveTo (done);
            midi.clear();
            plugin.processBlock (block, midi);

            // Output replaces the input in the same range, which is safe for later blocks because
            // they read only samples after it. Channels the plug-in has no output for are
            // silenced, so that no unprocessed input remains in the result.
            for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            {
                if (ch < outputs)
                    audio.copyFrom (ch, (int) done, block, ch, 0, n);
                else
                    audio.clear (ch, (int) done, n);
            }

            done += n;
        }

        plugin.setPlayHead (nullptr);
        return {};
    }

    juce::AudioPluginInstance& plugin;
    juce::AudioBuffer<float>& audio;
    HostPlayHead playHead;
    double sampleRate;
    int blockSize;
    bool realtime;
    juce::AudioBuffer<float> work;
};

juce::String listBundleTypes (juce::VST3PluginFormat& format, const juce::File& bundle,
                              juce::Array<juce::PluginDescription>& types)
{
    types.clear();
    if (! bundle.exists())
        return "plug-in bundle not found: " + bundle.getFullPathName();
    if (! bundle.hasFileExtension (".vst3"))
        return "not a VST3 bundle (the name must end in .vst3): " + bundle.getFullPathName();

    juce::OwnedArray<juce::PluginDescription> found;
    // The description ends in a comma so that the finished message reads "..., while its types
    // were listed, threw: ...".
    const auto scanError = guarded ("the plug-in in " + bundle.getFullPathName() + ", while its types were listed,", [&] {
        format.findAllTypesForFile (found, bundle.getFullPathName());
        return juce::String();
    });
    if (scanError.isNotEmpty())
        return scanError;

    // The OwnedArray deletes its descriptions when this function returns, so the caller gets
    // copies.
    for (auto* d : found)
        types.add (*d);
    if (types.isEmpty())
        return "no plug-in types found in " + bundle.getFullPathName();
    return {};
}

PluginHost::PluginHost() = default;

PluginHost::~PluginHost()
{
    unload();
}

void PluginHost::unload()
{
    release();
    // The plug-in is destroyed on the message thread, like it was created.
    guarded ("the plug-in's destructor", [this] {
        plugin.reset();
        return juce::String();
    });
}

juce::String PluginHost::load (const juce::File& bundle, const juce::String& typeName)
{
    // One instance at a time: unload must be called before another load.
    if (plugin != nullptr)
        return "a plug-in is already loaded";
    if (auto error = listBundleTypes (format, bundle, types); error.isNotEmpty())
        return error;

    // With no name given, the first type in the bundle is used.
    int index = 0;
    if (typeName.isNotEmpty())
    {
        index = -1;
        juce::StringArray names;
        for (int i = 0; i < types.size(); ++i)
        {
            names.add (types[i].name);
            // The first match wins when names repeat, ignoring case. The loop still runs to the
            // end so that the error message can list every name.
            if (index < 0 && types[i].name.equalsIgnoreCase (typeName))
                index = i;
        }
        if (index < 0)
            return "no plug-in named \"" + typeName + "\" in " + bundle.getFullPathName() + " (it holds: "
                   + names.joinIntoString (", ") + ")";
    }

    chosen = types[index];

    juce::String creationError;
    const auto thrown = guarded ("the plug-in, while it was created,", [&] {
        // The rate and block size here only serve creation; prepare passes the ones used for
        // playing. Failure can show up as an exception or as a null instance with creationError
        // filled in, so both are checked below.
        plugin = format.createInstanceFromDescription (chosen, 48000.0, 512, creationError);
        return juce::String();
    });
    if (thrown.isNotEmpty())
        return thrown;
    if (plugin == nullptr)
        return "could not create an instance of " + chosen.name
               + (creationError.isNotEmpty() ? ": " + creationError : juce::String());

    // Taking the larger side gives a plug-in with no main input and a stereo output a count of 2.
    layoutChannels = juce::jmax (plugin->getMainBusNumInputChannels(), plugin->getMainBusNumOutputChannels());
    return {};
}

juce::String PluginHost::setTrackName (const juce::String& name)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";
    return guarded ("the plug-in, while it was told its track,", [&] {
        plugin->updateTrackProperties ({ name, juce::Colours::transparentBlack });
        return juce::String();
    });
}

juce::String PluginHost::setChannels (int channels)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";
    if (prepared)
        return "the bus layout is set before the plug-in is prepared";
    if (plugin->getBusCount (false) < 1)
        return chosen.name + " has no audio output";

    // Only 1 selects mono; any other count asks for stereo.
    const auto set = channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();

    return guarded ("the plug-in, while its layout was set,", [&]() -> juce::String {
        auto layout = plugin->getBusesLayout();
        // Only the main bus on each side stays on; further buses, such as a side chain, are
        // disabled. A plug-in without inputs skips this loop.
        for (int i = 0; i < layout.inputBuses.size(); ++i)
            layout.inputBuses.getReference (i) = i == 0 ? set : juce::AudioChannelSet::disabled();
        for (int i = 0; i < layout.outputBuses.size(); ++i)
            layout.outputBuses.getReference (i) = i == 0 ? set : juce::AudioChannelSet::disabled();

        if (! plugin->checkBusesLayoutSupported (layout) || ! plugin->setBusesLayout (layout))
            return chosen.name + " does not accept a " + layoutName (channels) + " layout";

        layoutChannels = channels;
        return {};
    });
}

juce::String PluginHost::restoreState (const juce::MemoryBlock& state)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";

    // The framework would crash on some damaged states and silently drop others.
    if (auto problem = vst3StateProblem (state.getData(), state.getSize()); problem.isNotEmpty())
        return "the framework refused the state: " + problem;

    return guarded ("the plug-in, while its state was restored,", [&] {
        plugin->setStateInformation (state.getData(), (int) state.getSize());
        return juce::String();
    });
}

juce::String PluginHost::saveState (juce::MemoryBlock& state)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";

    state.reset();
    return guarded ("the plug-in, while its state was saved,", [&] {
        plugin->getStateInformation (state);
        return juce::String();
    });
}

juce::String PluginHost::setParameter (const juce::String& name, const juce::String& value, juce::String* applied)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";

    const auto& parameters = plugin->getParameters();
    juce::AudioProcessorParameter* parameter = nullptr;
    const auto wanted = name.trim();

    // "#3" selects by index. A lone "#" or something like "#3a" fails this test and is looked up
    // as a name instead.
    if (wanted.startsWithChar ('#') && wanted.substring (1).containsOnly ("0123456789") && wanted.length() > 1)
    {
        const int index = wanted.substring (1).getIntValue();
        if (! juce::isPositiveAndBelow (index, parameters.size()))
            return "no parameter at index " + juce::String (index) + " (there are " + juce::String (parameters.size())
                   + ")";
        parameter = parameters[index];
    }
    else
    {
        // The first parameter with the name wins, so a later one with the same name can only be
        // reached by its index.
        for (auto* p : parameters)
            if (p->getName (256).trim().equalsIgnoreCase (wanted))
            {
                parameter = p;
                break;
            }
        if (parameter == nullptr)
            return "no parameter named \"" + wanted + "\" in " + chosen.name;
    }

    return guarded ("the plug-in, while a parameter was set,", [&]() -> juce::String {
        const auto text = value.trim();
        float normalised = 0.0f;

        // "norm:0.25" sets 0.25 directly, and a number outside 0 to 1 is refused. Other text is
        // converted by the parameter itself and the result is clamped to that range.
        if (text.startsWithIgnoreCase ("norm:"))
        {
            double number = 0.0;
            if (! readNumber (text.substring (5), number) || number < 0.0 || number > 1.0)
                return "a normalised value is norm:<0..1>, not \"" + text + "\"";
            normalised = (float) number;
        }
        else
        {
            if (text.isEmpty())
                return "no value given for " + parameter->getName (256);
            normalised = juce::jlimit (0.0f, 1.0f, parameter->getValueForText (text));
        }

        parameter->beginChangeGesture();
        parameter->setValueNotifyingHost (normalised);
        parameter->endChangeGesture();

        // Read back after the change, so the caller sees the value as the parameter now shows it,
        // not the text that was asked for. On an error, applied is left untouched.
        if (applied != nullptr)
            *applied = parameter->getCurrentValueAsText();
        return {};
    });
}

juce::String PluginHost::describeParameters() const
{
    if (plugin == nullptr)
        return {};

    juce::String listing;
    const auto& parameters = plugin->getParameters();
    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* p = parameters[i];
        listing << "  #" << i << " " << p->getName (256) << " = " << p->getCurrentValueAsText();
        if (p->getLabel().isNotEmpty())
            listing << " [" << p->getLabel() << "]";
        listing << " (norm " << juce::String (p->getValue(), 6);
        // A step count equal to the largest 32-bit int is left out unless the parameter calls
        // itself discrete.
        if (p->isDiscrete() || p->getNumSteps() < 0x7fffffff)
            listing << ", " << p->getNumSteps() << " steps";
        listing << ")\n";
    }
    return listing;
}

juce::String PluginHost::prepare (double sampleRate, int blockSize, bool offline)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";

    return guarded ("the plug-in, while it was prepared,", [&] {
        plugin->setNonRealtime (offline);
        plugin->setRateAndBufferSizeDetails (sampleRate, blockSize);
        plugin->prepareToPlay (sampleRate, blockSize);
        // Set only after prepareToPlay returns, so if the first attempt throws, render still
        // refuses to run.
        prepared = true;
        // render cuts its blocks to this size, so the plug-in never gets more samples than it was
        // prepared for.
        preparedBlockSize = blockSize;
        return juce::String();
    });
}

juce::String PluginHost::render (juce::AudioBuffer<float>& audio, const HostPlayHead::Transport& transport,
                                 bool realtime)
{
    if (plugin == nullptr)
        return "no plug-in is loaded";
    if (! prepared)
        return "the plug-in is not prepared";

    AudioThread thread (*plugin, audio, transport, preparedBlockSize, realtime);
    thread.startThread (juce::Thread::Priority::highest);

    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    while (! thread.finished.load())
    {
        // The plug-in may post messages while it plays, and when this is the message thread nobody
        // else can deliver them. On another thread a plain sleep is enough.
        if (messages != nullptr && messages->isThisTheMessageThread())
            messages->runDispatchLoopUntil (5);
        else
            juce::Thread::sleep (5);
    }

    thread.waitForThreadToExit (-1);

    // What the plug-in posted during the last blocks (a latency change, say)
    // reaches the host as it would in a host whose message loop goes on.
    if (messages != nullptr && messages->isThisTheMessageThread())
        messages->runDispatchLoopUntil (50);

    return thread.error;
}

void PluginHost::release()
{
    if (plugin == nullptr || ! prepared)
        return;

    // Cleared before the call, so a plug-in that throws here is not released a second time by
    // unload.
    prepared = false;
    guarded ("the plug-in, while it was released,", [this] {
        plugin->releaseResources();
        return juce::String();
    });
}

int PluginHost::latencySamples() const
{
    return plugin != nullptr ? plugin->getLatencySamples() : 0;
}

double PluginHost::tailSeconds() const
{
    if (plugin == nullptr)
        return 0.0;
    double tail = 0.0;
    // The error text is dropped: if the plug-in throws, the tail stays 0.
    guarded ("the plug-in's tail", [&] {
        tail = plugin->getTailLengthSeconds();
        return juce::String();
    });
    return tail;
}
}
