/*
 * Starts the host as a child process on a given data directory and gives tests the means to judge
 * that run. The functions share no state: the data directory and the process id of a finished run
 * pick out its log messages, while noise goes in and comes back through WAV files to be compared.
 */
#include "tests/host/HostTestSupport.h"

#include "tests/fixtures/plugins/FixtureInfo.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>
#include <cstring>

namespace dorvel::testing
{
ChildResult runRackInHost (const juce::File& dataDirectory, const juce::StringArray& arguments,
                           std::map<std::string, std::string> environment)
{
    // The key's presence decides, not its value. These three settings overwrite whatever the
    // caller passed for them.
    environment[fixtures::disarmVariable] = environment.count (fixtures::crashAtVariable) ? "" : "1";
    environment["DORVEL_DATA_DIR"] = dataDirectory.getFullPathName().toStdString();
    environment["DORVEL_NO_HUB"] = "";
    juce::StringArray all { "--plugin", DORVEL_SONIVANE_BUNDLE };
    all.addArray (arguments);
    return runChild (DORVEL_HOST_BINARY, all, environment);
}

juce::StringArray rackLogMessages (const juce::File& dataDirectory, int pid)
{
    juce::StringArray lines, messages;
    lines.addLines (dataDirectory.getChildFile ("Logs").getChildFile ("sonivane.log").loadFileAsString());
    const auto tag = " [" + juce::String (pid) + "] ";
    // The first " [" must be this process's tag, so a message that merely quotes the tag is
    // skipped. For pid 12, "10:00 [12] x" matches at 5 and the text starts at 5 + 6.
    for (const auto& line : lines)
        if (const auto at = line.indexOf (" ["); pid > 0 && at >= 0 && line.indexOf (tag) == at)
            messages.add (line.substring (at + tag.length()));
    return messages;
}

bool writeFloatWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // An output stream on an existing file appends, so old audio must go first.
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream only once it was created; until then the unique_ptr frees it.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRate)
{
    juce::WavAudioFormat wav;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return {};
    // With true, the stream is deleted even when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return audio;
}

bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    // Comparing bytes makes 0.0 and -0.0 differ.
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

juce::AudioBuffer<float> noise (int channels, int samples, float amplitude, juce::int64 seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> audio (channels, samples);
    // One generator fills channel after channel, so the channels differ, and a new length changes
    // all but the first.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            audio.setSample (ch, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
    return audio;
}
}
