#pragma once

#include <juce_core/juce_core.h>

namespace dorvel::host
{
// The generated test signals.
enum class SignalKind
{
    sine,
    noise,
    impulse,
    silence
};

// How blocks are fed: as fast as possible while telling the plug-in it runs live
// (fast), paced at the speed of the audio (realtime), or as an offline render
// that the plug-in is told about (offline).
enum class Pace
{
    fast,
    realtime,
    offline
};

// Everything one run of the stand-in host is told on its command line.
struct HostOptions
{
    juce::String plugin;     // bundle path as given; empty = the built Sonivane bundle
    juce::String pluginType; // name of the type to load from the bundle; empty = its first
    juce::String inputFile;  // WAV or AIFF to play; empty = a generated signal
    SignalKind signal = SignalKind::sine;
    bool signalGiven = false;
    double seconds = 1.0;
    bool secondsGiven = false;
    double frequency = 1000.0;
    double levelDb = -12.0;
    juce::int64 seed = 1;
    double sampleRate = 48000.0;
    bool rateGiven = false;
    int blockSize = 512;
    int channels = 2;
    bool channelsGiven = false;
    juce::String outputFile;
    int bits = 32;
    juce::String saveState;
    juce::String loadState;
    Pace pace = Pace::fast;
    double tempo = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    double startSeconds = 0.0;
    bool playing = true;
    juce::StringArray parameterSettings; // each "name=value"
    bool listParameters = false;

    // A rack project for the loaded plug-in (the Sonivane rack): a project state as
    // the rack saves it, restored through the plug-in's state before playing. Either
    // a file written by hand (`projectFile`), or made from a chain of VST3 bundles
    // with an output gain and pan (`chain`, `outputGainDb`, `pan`).
    juce::String projectFile;
    juce::StringArray chain;
    double outputGainDb = 0.0;
    double pan = 0.0;
    juce::String writeProject; // also write the project made from `chain` here
    juce::String saveProject;  // write the rack's project text from its saved state here
    // Shift the output back by the latency the plug-in reports, as a host's delay
    // compensation does: the output lines up with the input.
    bool compensateLatency = false;

    // Keep playing the input in a loop, in real time, with the message loop
    // running, until standard input closes (for outside programs that talk to the
    // running plug-in).
    bool hold = false;
    // Open the plug-in's editor in a desktop window before playing (it needs a display).
    bool editor = false;
    // The host's name of the track the plug-in sits on; empty = none reported.
    juce::String track;
    // Load a second instance of the plug-in into the same process, prepared
    // beside the first (it plays nothing).
    bool secondRack = false;
};

struct ParsedOptions
{
    HostOptions options;
    juce::String error; // empty when the command line is good
    bool helpRequested = false;
};

// Reads the arguments after the program name. Both "--rate 44100" and
// "--rate=44100" are accepted; a lone argument that is not an option names the bundle.
ParsedOptions parseHostOptions (const juce::StringArray& arguments);

juce::String usageText();

// A whole text read as a finite number ("12abc", "nan", "inf" and "" are not numbers).
bool readNumber (const juce::String& text, double& result);

const char* signalName (SignalKind);
}
