#include "host/HostSession.h"

#include "host/PluginHost.h"
#include "host/RackProject.h"
#include "host/TestSignal.h"
#include "rack/SafeJson.h"
#include "rack/UntrustedText.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace dorvel::host
{
namespace
{
void say (const juce::String& line)
{
    std::fputs ((line + "\n").toRawUTF8(), stdout);
    std::fflush (stdout);
}

int failure (const juce::String& message)
{
    std::fflush (stdout);
    std::fputs (("sonivane_host: " + message + "\n").toRawUTF8(), stderr);
    std::fflush (stderr);
    return 1;
}

// A path as given on the command line, relative to the working directory (an
// absolute path stays as it is).
juce::File fileFromArgument (const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

// Watches standard input on a thread of its own until it closes, keeping the
// lines it reads for the message thread.
class StandardInputWatch
{
public:
    StandardInputWatch()
        : reader ([shared = state] {
              char buffer[256];
              std::string pending;
              for (;;)
              {
                  const auto got = ::read (0, buffer, sizeof (buffer));
                  if (got < 0 && errno == EINTR)
                      continue;
                  if (got <= 0)
                      break;
                  pending.append (buffer, (size_t) got);
                  for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
                  {
                      const std::lock_guard<std::mutex> hold (shared->lock);
                      shared->lines.push_back (textFromUntrustedBytes (pending.data(), end).trim());
                      pending.erase (0, end + 1);
                  }
              }
              shared->closed = true;
          })
    {
    }

    // A run that ends early does not wait for its input to close.
    ~StandardInputWatch()
    {
        if (state->closed.load())
            reader.join();
        else
            reader.detach();
    }

    bool isClosed() const noexcept { return state->closed.load(); }

    // The whole lines read since the last call.
    juce::StringArray takeLines()
    {
        const std::lock_guard<std::mutex> hold (state->lock);
        juce::StringArray lines;
        for (auto& line : state->lines)
            lines.add (line);
        state->lines.clear();
        return lines;
    }

private:
    // Shared with the reader, which may outlive this object.
    struct State
    {
        std::atomic<bool> closed { false };
        std::mutex lock;
        std::vector<juce::String> lines;
    };
    const std::shared_ptr<State> state = std::make_shared<State>();
    std::thread reader;
};

// The plug-in's editor in a desktop window of its own, as a host shows it.
class HostEditor
{
public:
    ~HostEditor() { close(); }

    juce::String open (juce::AudioPluginInstance& instance)
    {
        if (window != nullptr)
            return {};
        // The plug-in's view embeds a window of the X display.
        if (std::getenv ("DISPLAY") == nullptr || *std::getenv ("DISPLAY") == 0)
            return "the editor needs an X display (DISPLAY is not set; try xvfb-run -a)";
        auto* editor = instance.createEditorIfNeeded();
        if (editor == nullptr)
            return "the plug-in has no editor";
        window = std::make_unique<juce::DocumentWindow> (instance.getName(), juce::Colours::black,
                                                         juce::DocumentWindow::closeButton, true);
        // The window is sized around the editor (its title bar and border added),
        // so the editor keeps the size it asked for.
        window->setContentOwned (editor, true);
        window->centreWithSize (window->getWidth(), window->getHeight());
        window->setVisible (true);
        say ("editor: " + juce::String (editor->getWidth()) + "x" + juce::String (editor->getHeight()));
        return {};
    }

    void close()
    {
        if (window == nullptr)
            return;
        window.reset();
        say ("editor closed");
    }

private:
    std::unique_ptr<juce::DocumentWindow> window;
};

// Carries out the lines of standard input while the host holds: "open-editor"
// and "close-editor" at once, "remove-plugin" as asked for (`removeAsked`), for
// the hold loop to carry out between two passes.
class HoldCommands : private juce::Timer
{
public:
    HoldCommands (StandardInputWatch& w, HostEditor& e, std::function<juce::AudioPluginInstance*()> i)
        : watch (w), editor (e), instance (std::move (i))
    {
        startTimer (20);
    }

    ~HoldCommands() override { stopTimer(); }

    bool removeAsked = false;

private:
    void timerCallback() override
    {
        for (const auto& line : watch.takeLines())
        {
            if (line == "open-editor")
            {
                auto* shown = instance();
                if (shown == nullptr)
                    say ("editor: no plug-in is loaded");
                else if (auto error = editor.open (*shown); error.isNotEmpty())
                    say ("editor: " + error);
            }
            else if (line == "close-editor")
                editor.close();
            else if (line == "remove-plugin")
                removeAsked = true;
            else if (line.isNotEmpty())
                say ("unknown command: " + line);
        }
    }

    StandardInputWatch& watch;
    HostEditor& editor;
    std::function<juce::AudioPluginInstance*()> instance;
};

struct Input
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 48000.0;
    juce::String description;
};

juce::String readInput (const HostOptions& options, Input& input)
{
    const auto file = fileFromArgument (options.inputFile);
    if (! file.existsAsFile())
        return "input file not found: " + file.getFullPathName();

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return "cannot read " + file.getFullPathName() + ": not a readable WAV or AIFF file";

    const auto fileChannels = (int) reader->numChannels;
    const auto length = reader->lengthInSamples;
    if (fileChannels < 1 || length <= 0)
        return file.getFullPathName() + " holds no audio";
    if (length > (juce::int64) std::numeric_limits<int>::max())
        return file.getFullPathName() + " is too long to play in one run";
    if (! options.channelsGiven && fileChannels > 2)
        return file.getFullPathName() + " has " + juce::String (fileChannels)
               + " channels; the host plays mono or stereo (choose with --channels 1|2)";
    if (options.rateGiven && reader->sampleRate != options.sampleRate)
        return file.getFullPathName() + " is at " + juce::String (reader->sampleRate) + " Hz, not the "
               + juce::String (options.sampleRate) + " Hz asked for with --rate";

    const int channels = options.channelsGiven ? options.channels : fileChannels;
    if (fileChannels == 2 && channels == 1)
        return file.getFullPathName() + " is stereo but the layout is mono";

    juce::AudioBuffer<float> fromFile (fileChannels, (int) length);
    if (! reader->read (&fromFile, 0, (int) length, 0, true, true))
        return "cannot read the samples of " + file.getFullPathName();

    // A mono file on a stereo layout plays on both sides; a file with more
    // channels than the layout plays its first ones.
    input.audio.setSize (channels, (int) length);
    for (int ch = 0; ch < channels; ++ch)
        input.audio.copyFrom (ch, 0, fromFile, juce::jmin (ch, fileChannels - 1), 0, (int) length);

    input.sampleRate = reader->sampleRate;
    input.description = file.getFileName();
    return {};
}

juce::String readStateFile (const juce::String& path, juce::MemoryBlock& state)
{
    const auto file = fileFromArgument (path);
    if (! file.existsAsFile())
        return "state file not found: " + file.getFullPathName();
    if (! file.loadFileAsData (state))
        return "cannot read the state file " + file.getFullPathName();
    return {};
}

// Written beside the target and moved over it, so a failed run never leaves a
// half-written file where a good one was. `write` fills the file it is given.
juce::String writeWholeFile (const juce::File& target, const std::function<bool (const juce::File&)>& write)
{
    if (! target.getParentDirectory().createDirectory())
        return "cannot create the folder " + target.getParentDirectory().getFullPathName();

    juce::TemporaryFile temporary (target);
    if (! write (temporary.getFile()))
        return "cannot write " + target.getFullPathName();
    if (! temporary.overwriteTargetFileWithTemporary())
        return "cannot replace " + target.getFullPathName();
    return {};
}

juce::String writeWav (const juce::File& target, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    return writeWholeFile (target, [&] (const juce::File& file) {
        auto stream = file.createOutputStream();
        if (stream == nullptr)
            return false;

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), bits, {}, 0));
        if (writer == nullptr)
            return false;
        stream.release(); // the writer owns the stream now

        // The header is completed when the writer is destroyed.
        const bool written = writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        writer.reset();
        return written;
    });
}

juce::String statsLine (const juce::AudioBuffer<float>& audio)
{
    const auto stats = measure (audio);
    juce::String line;
    line << audio.getNumSamples() << " samples x " << audio.getNumChannels() << " channels, peak "
         << dbfsText (stats.peak) << ", rms " << dbfsText (stats.rms);
    if (! stats.finite)
        line << ", holds NaN or infinite samples";
    return line;
}
}

juce::File defaultPluginBundle()
{
    // The host lives in <build>/host/, the plug-in in <build>/plugin/VST3/.
    const auto besideBuild = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                 .getParentDirectory()
                                 .getSiblingFile ("plugin")
                                 .getChildFile ("VST3")
                                 .getChildFile ("Sonivane.vst3");
   #ifdef DORVEL_HOST_DEFAULT_PLUGIN
    if (! besideBuild.exists())
        return juce::File (DORVEL_HOST_DEFAULT_PLUGIN);
   #endif
    return besideBuild;
}

namespace
{
// The audio to play: the input file, or a generated signal.
juce::String readAudio (const HostOptions& options, Input& input, double& rate)
{
    rate = options.sampleRate;
    if (options.inputFile.isNotEmpty())
    {
        const auto error = readInput (options, input);
        if (error.isNotEmpty())
            return error;
        rate = input.sampleRate;
        return {};
    }
    const auto samples = (juce::int64) std::llround (options.seconds * rate);
    input.audio = generateSignal (options.signal, rate, options.channels, juce::jmax ((juce::int64) 1, samples),
                                  options.frequency, options.levelDb, options.seed);
    input.description = juce::String (signalName (options.signal)) + " signal";
    return {};
}

// A rack project, from a file written by hand or made from a chain of bundles (and
// then written out when asked); `project` stays empty when there is none.
juce::String readProject (const HostOptions& options, juce::MemoryBlock& project, juce::String& source)
{
    if (options.projectFile.isNotEmpty())
    {
        const auto file = fileFromArgument (options.projectFile);
        if (! file.existsAsFile())
            return "project file not found: " + file.getFullPathName();
        juce::MemoryBlock bytes;
        if (! file.loadFileAsData (bytes))
            return "cannot read the project file " + file.getFullPathName();
        juce::var parsed;
        const auto text = textFromUntrustedBytes (bytes.getData(), bytes.getSize());
        if (SafeJson::parse (text, parsed).failed() || ! SafeJson::isObject (parsed))
            return file.getFullPathName() + " is not a JSON object";
        project = projectStateBlock (text);
        source = file.getFullPathName();
        return {};
    }
    if (options.chain.isEmpty())
        return {};

    juce::Array<juce::PluginDescription> chain;
    juce::StringArray names;
    for (const auto& path : options.chain)
    {
        juce::PluginDescription d;
        if (auto error = describeBundle (fileFromArgument (path), d); error.isNotEmpty())
            return error;
        chain.add (d);
        names.add (d.name);
    }
    const auto json = rackProjectJson (chain, options.outputGainDb, options.pan);
    project = projectStateBlock (json);
    source = "chain of " + names.joinIntoString (", ") + ", output gain " + juce::String (options.outputGainDb, 1)
             + " dB, pan " + juce::String (options.pan, 2);
    if (options.writeProject.isNotEmpty())
    {
        const auto file = fileFromArgument (options.writeProject);
        if (auto error = writeWholeFile (file, [&] (const juce::File& t) { return t.replaceWithText (json); });
            error.isNotEmpty())
            return error;
        say ("project written: " + file.getFullPathName());
    }
    return {};
}

// Loads the plug-in and gives it what the command line asks for: its channels, a
// saved state or project, parameter values and a track name.
juce::String setUpPlugin (const HostOptions& options, PluginHost& host, const juce::File& bundle, int channels,
                          const juce::MemoryBlock& savedState, const juce::MemoryBlock& project,
                          const juce::String& projectSource)
{
    if (auto error = host.load (bundle, options.pluginType); error.isNotEmpty())
        return error;

    const auto& d = host.description();
    say ("plugin: " + d.name + " by " + d.manufacturerName + " (" + d.pluginFormatName + " " + d.version + ")");
    say ("bundle: " + bundle.getFullPathName());
    if (host.typesFound().size() > 1)
    {
        juce::StringArray names;
        for (const auto& type : host.typesFound())
            names.add (type.name);
        say ("types in bundle: " + names.joinIntoString (", "));
    }

    if (auto error = host.setChannels (channels); error.isNotEmpty())
        return error;

    if (options.loadState.isNotEmpty())
    {
        if (auto error = host.restoreState (savedState); error.isNotEmpty())
            return fileFromArgument (options.loadState).getFullPathName() + ": " + error;
        say ("state loaded: " + fileFromArgument (options.loadState).getFullPathName() + " ("
             + juce::String ((juce::int64) savedState.getSize()) + " bytes)");
    }

    if (project.getSize() > 0)
    {
        // A host keeps a VST3 plug-in's state in its own wrapping; the rack's
        // project is the plug-in's component state inside it.
        if (auto error = host.restoreState (vst3StateFor (project)); error.isNotEmpty())
            return error;
        say ("project restored: " + projectSource);
    }

    for (const auto& setting : options.parameterSettings)
    {
        const auto name = setting.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto value = setting.fromFirstOccurrenceOf ("=", false, false);
        juce::String applied;
        if (auto error = host.setParameter (name, value, &applied); error.isNotEmpty())
            return error;
        say ("set: " + name + " = " + applied);
    }

    if (options.listParameters)
        say ("parameters:\n" + host.describeParameters().trimEnd());

    if (options.track.isNotEmpty())
    {
        if (auto error = host.setTrackName (options.track); error.isNotEmpty())
            return error;
        say ("track: " + options.track);
    }
    return {};
}

// A second instance in the same process, ready but silent.
juce::String prepareSecondRack (const HostOptions& options, PluginHost& secondRack, const juce::File& bundle,
                                int channels, double rate, bool offline)
{
    auto error = secondRack.load (bundle, options.pluginType);
    if (error.isEmpty())
        error = secondRack.setChannels (channels);
    if (error.isEmpty())
        error = secondRack.prepare (rate, options.blockSize, offline);
    if (error.isNotEmpty())
        return "second rack: " + error;
    say ("second rack: " + secondRack.description().name);
    return {};
}

void saySession (const HostOptions& options, int channels, double rate, bool offline)
{
    const char* mode = options.pace == Pace::realtime ? "real time" : (offline ? "offline render" : "as fast as possible");
    say ("layout: " + juce::String (channels == 1 ? "mono" : "stereo") + " in, "
         + juce::String (channels == 1 ? "mono" : "stereo") + " out");
    say ("session: " + juce::String (rate, 0) + " Hz, block " + juce::String (options.blockSize) + ", " + mode);
    say ("transport: " + juce::String (options.tempo) + " bpm, " + juce::String (options.timeSigNumerator) + "/"
         + juce::String (options.timeSigDenominator) + ", from " + juce::String (options.startSeconds) + " s, "
         + (options.playing ? "playing" : "stopped"));
}

// A plug-in applies a restored state on its own message thread and reports the
// latency that results when it gets there: this waits until the reported latency
// has held still for a moment (at most 5 s), as a host waits for a plug-in to settle.
void waitForSteadyLatency (PluginHost& host)
{
    auto* messages = juce::MessageManager::getInstance();
    const auto start = juce::Time::getMillisecondCounter();
    auto since = start;
    auto latency = host.latencySamples();
    while (juce::Time::getMillisecondCounter() - since < 600 && juce::Time::getMillisecondCounter() - start < 5000)
    {
        messages->runDispatchLoopUntil (20);
        if (host.latencySamples() != latency)
        {
            latency = host.latencySamples();
            since = juce::Time::getMillisecondCounter();
        }
    }
}

// Over and over until standard input closes, obeying the lines that come on it; the
// last pass is the output.
juce::String holdPlaying (const HostOptions& options, PluginHost& host, PluginHost& secondRack, HostEditor& editor,
                          juce::AudioBuffer<float>& audio, const HostPlayHead::Transport& transport)
{
    say ("holding: close standard input to stop");
    StandardInputWatch input;
    // After "remove-plugin" the second rack, if there is one, plays on.
    PluginHost* playing = &host;
    HoldCommands commands (input, editor, [&] { return playing != nullptr ? playing->instance() : nullptr; });
    const juce::AudioBuffer<float> pass (audio);
    do
    {
        if (commands.removeAsked && playing == &host)
        {
            editor.close();
            host.unload();
            playing = options.secondRack ? &secondRack : nullptr;
            say (playing != nullptr ? "plug-in removed: the second rack plays on" : "plug-in removed");
        }
        audio.makeCopyOf (pass);
        if (playing == nullptr)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        else if (auto error = playing->render (audio, transport, true); error.isNotEmpty())
            return error;
    } while (! input.isClosed());
    return {};
}

// How the output stands against the input.
void sayOutput (const Input& input, const juce::AudioBuffer<float>& audio)
{
    say ("input: " + input.description + ", " + statsLine (input.audio));
    say ("output: " + statsLine (audio));
    const auto difference = compare (input.audio, audio);
    if (difference.equal)
    {
        say ("output equals input: yes");
        return;
    }
    say ("output equals input: no (largest difference " + juce::String (difference.largest) + ", first at sample "
         + juce::String (difference.firstSample) + ")");
    const auto in = measure (input.audio), out = measure (audio);
    if (in.rms > 0.0 && out.rms > 0.0)
    {
        const auto gain = out.rms / in.rms;
        say ("output level against input: " + juce::String (20.0 * std::log10 (gain), 2) + " dB");
        // Whether the output is the input at that level, sample for sample.
        juce::AudioBuffer<float> scaled (input.audio);
        scaled.applyGain ((float) gain);
        const auto residual = compare (scaled, audio);
        say ("output against the input at that level: largest difference " + juce::String (residual.largest));
    }
}

// The state file and the project file asked for; one saved state serves both.
juce::String saveStateAndProject (const HostOptions& options, PluginHost& host)
{
    juce::MemoryBlock state;
    if (options.saveState.isNotEmpty() || options.saveProject.isNotEmpty())
    {
        if (auto error = host.saveState (state); error.isNotEmpty())
            return error;
    }

    if (options.saveState.isNotEmpty())
    {
        const auto file = fileFromArgument (options.saveState);
        const auto error = writeWholeFile (file, [&] (const juce::File& temporary) {
            // An empty state is still a state: the file is made, empty.
            if (state.getSize() == 0)
                return temporary.create().wasOk();
            return temporary.replaceWithData (state.getData(), state.getSize());
        });
        if (error.isNotEmpty())
            return error;
        say ("state saved: " + file.getFullPathName() + " (" + juce::String ((juce::int64) state.getSize())
             + " bytes)");
    }

    if (options.saveProject.isNotEmpty())
    {
        juce::String text;
        if (auto error = projectTextOf (state, text); error.isNotEmpty())
            return error;
        const auto file = fileFromArgument (options.saveProject);
        if (auto error = writeWholeFile (file, [&] (const juce::File& t) { return t.replaceWithText (text); });
            error.isNotEmpty())
            return error;
        say ("project saved: " + file.getFullPathName());
    }
    return {};
}
}

int runSession (const HostOptions& options)
{
    Input input;
    double rate = options.sampleRate;
    if (auto error = readAudio (options, input, rate); error.isNotEmpty())
        return failure (error);
    const int channels = input.audio.getNumChannels();

    // A state to restore is read before anything is loaded, so a bad file fails early.
    juce::MemoryBlock savedState;
    if (options.loadState.isNotEmpty())
        if (auto error = readStateFile (options.loadState, savedState); error.isNotEmpty())
            return failure (error);

    juce::MemoryBlock project;
    juce::String projectSource;
    if (auto error = readProject (options, project, projectSource); error.isNotEmpty())
        return failure (error);

    const auto bundle = options.plugin.isNotEmpty() ? fileFromArgument (options.plugin) : defaultPluginBundle();
    PluginHost host;
    if (auto error = setUpPlugin (options, host, bundle, channels, savedState, project, projectSource);
        error.isNotEmpty())
        return failure (error);

    const bool offline = options.pace == Pace::offline;
    if (auto error = host.prepare (rate, options.blockSize, offline); error.isNotEmpty())
        return failure (error);

    PluginHost secondRack;
    if (options.secondRack)
        if (auto error = prepareSecondRack (options, secondRack, bundle, channels, rate, offline); error.isNotEmpty())
            return failure (error);

    saySession (options, channels, rate, offline);
    if (project.getSize() > 0 || options.loadState.isNotEmpty())
        waitForSteadyLatency (host);
    const int latencyAtPrepare = host.latencySamples();
    say ("latency: " + juce::String (latencyAtPrepare) + " samples");
    say ("tail: " + juce::String (host.tailSeconds(), 3) + " s");

    // Play.
    juce::AudioBuffer<float> audio (input.audio);
    HostPlayHead::Transport transport;
    transport.sampleRate = rate;
    transport.bpm = options.tempo;
    transport.numerator = options.timeSigNumerator;
    transport.denominator = options.timeSigDenominator;
    transport.startSample = (juce::int64) std::llround (options.startSeconds * rate);
    transport.playing = options.playing;

    // With compensation the plug-in plays on for its latency, and the output is
    // read that much later, so that it lines up with the input.
    const int compensation = options.compensateLatency ? juce::jmax (0, latencyAtPrepare) : 0;
    if (compensation > 0)
    {
        audio.setSize (audio.getNumChannels(), audio.getNumSamples() + compensation, true, true);
        audio.clear (input.audio.getNumSamples(), compensation);
    }

    HostEditor editor;
    if (options.editor)
    {
        if (auto error = editor.open (*host.instance()); error.isNotEmpty())
            return failure (error);
    }

    if (options.hold)
    {
        if (auto error = holdPlaying (options, host, secondRack, editor, audio, transport); error.isNotEmpty())
            return failure (error);
    }
    else if (auto error = host.render (audio, transport, options.pace == Pace::realtime); error.isNotEmpty())
        return failure (error);

    editor.close();

    if (compensation > 0)
    {
        juce::AudioBuffer<float> aligned (audio.getNumChannels(), input.audio.getNumSamples());
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            aligned.copyFrom (ch, 0, audio, ch, compensation, aligned.getNumSamples());
        audio = std::move (aligned);
        say ("latency compensated: " + juce::String (compensation) + " samples");
    }

    if (host.latencySamples() != latencyAtPrepare)
        say ("latency after playing: " + juce::String (host.latencySamples()) + " samples");

    sayOutput (input, audio);
    if (auto error = saveStateAndProject (options, host); error.isNotEmpty())
        return failure (error);

    host.release();
    secondRack.release();

    if (options.outputFile.isNotEmpty())
    {
        const auto file = fileFromArgument (options.outputFile);
        if (auto error = writeWav (file, audio, rate, options.bits); error.isNotEmpty())
            return failure (error);
        say ("output written: " + file.getFullPathName());
    }

    return 0;
}
}
