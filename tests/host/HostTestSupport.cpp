#include "tests/host/HostTestSupport.h"

#include "tests/fixtures/plugins/FixtureInfo.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dorvel::testing
{
ChildResult runChild (const juce::String& program, const juce::StringArray& arguments,
                      const std::map<std::string, std::string>& environment, int timeoutMs)
{
    ChildResult result;

    const auto outFile = juce::File::createTempFile (".out");
    const auto errFile = juce::File::createTempFile (".err");

    std::vector<std::string> argStorage { program.toStdString() };
    for (const auto& a : arguments)
        argStorage.push_back (a.toStdString());
    std::vector<char*> argv;
    for (auto& a : argStorage)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    std::vector<std::string> envStorage;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('='));
        if (environment.count (name) == 0)
            envStorage.push_back (entry);
    }
    for (const auto& [name, value] : environment)
        envStorage.push_back (name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen (&actions, 2, errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Children that crash on purpose leave no core files behind: the limit the
    // child inherits is lowered for the moment of the spawn.
    rlimit coreLimit {};
    const bool haveCoreLimit = getrlimit (RLIMIT_CORE, &coreLimit) == 0;
    if (haveCoreLimit)
    {
        rlimit none = coreLimit;
        none.rlim_cur = 0;
        setrlimit (RLIMIT_CORE, &none);
    }

    pid_t pid = 0;
    const int spawned = posix_spawn (&pid, argStorage[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);

    if (haveCoreLimit)
        setrlimit (RLIMIT_CORE, &coreLimit);

    if (spawned == 0)
    {
        result.started = true;
        result.pid = (int) pid;
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        int status = 0;

        for (;;)
        {
            const pid_t done = waitpid (pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0)
            {
                status = -1;
                break;
            }
            if (juce::Time::getMillisecondCounterHiRes() > deadline)
            {
                result.timedOut = true;
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                break;
            }
            juce::Thread::sleep (10);
        }

        if (! result.timedOut && status != -1)
        {
            if (WIFEXITED (status))
                result.exitCode = WEXITSTATUS (status);
            else if (WIFSIGNALED (status))
                result.signal = WTERMSIG (status);
        }
    }

    result.out = outFile.loadFileAsString();
    result.err = errFile.loadFileAsString();
    outFile.deleteFile();
    errFile.deleteFile();
    return result;
}

ChildResult runRackInHost (const juce::File& dataDirectory, const juce::StringArray& arguments,
                           std::map<std::string, std::string> environment)
{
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
    for (const auto& line : lines)
        if (const auto at = line.indexOf (" ["); pid > 0 && at >= 0 && line.indexOf (tag) == at)
            messages.add (line.substring (at + tag.length()));
    return messages;
}

bool writeFloatWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    file.deleteFile();
    auto stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readWav (const juce::File& file, double* sampleRate)
{
    juce::WavAudioFormat wav;
    auto stream = file.createInputStream();
    if (stream == nullptr)
        return {};
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;
    return audio;
}

juce::AudioBuffer<float> noise (int channels, int samples, float amplitude, juce::int64 seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> audio (channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            audio.setSample (ch, i, amplitude * (random.nextFloat() * 2.0f - 1.0f));
    return audio;
}
}
