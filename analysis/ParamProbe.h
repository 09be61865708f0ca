#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <vector>

namespace dorvel
{
// Learns what a hosted plug-in's parameter does by ear, without knowing the plug-in:
// renders four short test signals through it offline (pink noise followed by room
// for its tail, an impulse, a 1 kHz sine and a burst signal of alternating quiet and
// loud quarter-seconds), reads a fixed set of figures from the results, repeats
// that at several positions of one parameter, and condenses the differences into an
// effect object (for example: across its range the level falls by 6 dB).
//
// Plain computation on one processor and one thread: no locks, no message-thread
// work. The test signals are built once per thread and per (rate, tail room).
// Exceptions the processor throws pass through to the caller.
class ParamProbe
{
public:
    struct Options
    {
        double sampleRate = 48000.0; // Hz
        int blockSize = 512;         // samples per processing block
        double tailSeconds = 4.0;    // room left after the pink noise for the plug-in's tail
    };

    // The tone regions, in order: 20-80, 80-250, 250-800, 800-2500, 2500-6000,
    // 6000-12000 and 12000-24000 Hz (each with its lower edge, without its upper).
    static constexpr int regionCount = 7;
    static const std::array<const char*, regionCount> regionNames;

    // One reading of a processor at its current settings.
    struct Reading
    {
        float norm = 0.0f;                       // the parameter's value read back after it was set; 0 without one
        juce::String text;                       // the parameter's own text there (the caller fills it in)
        float level = 0.0f;                      // dB: pink-noise output level relative to its input level
        std::array<float, regionCount> tone {};  // dB per region: output minus input, minus the level change
        float tail = 0.0f;                       // s: decay of what follows the pink noise, 60 dB extrapolated
        bool tailOpen = false;                   // the tail was still ringing when the reading ended
        float onset = 0.0f;                      // ms: delay of the impulse response's first strong sample
        float echo = 0.0f;                       // ms: a distinct repeat in the impulse response, 0 when none
        float distortion = 0.0f;                 // %: harmonic distortion of a 1 kHz sine
        float width = -99.0f;                    // dB: side level minus mid level of the pink-noise output
        float dynamics = 0.0f;                   // dB: change of the burst signal's loud-to-quiet contrast
        bool skipped = false;                    // distortion and dynamics were not read: the tail is too long
        bool droppedOut = false;                 // a read here fell silent and a later one did not (readAt)
    };

    // Reads the processor at its current settings. It must be prepared for the
    // options' rate and block size. Its play head is an offline one for the
    // duration; the previous one is put back however the reading ends.
    static Reading read (juce::AudioProcessor& processor, const Options& options);

    // One reading per position of parameter `parameterIndex`, in order: the
    // parameter is set to the position (within 0..1, the host notified) and read; a
    // reading below -90 dB is taken again, at most twice more (a plug-in that drops
    // out now and then): one that sounds again is marked `droppedOut`, one silent
    // every time is silent at that setting. Stops early when `cancel` is set. An index outside the
    // parameter list gives no readings. The value texts are left empty.
    static std::vector<Reading> readAt (juce::AudioProcessor& processor, int parameterIndex,
                                        const std::vector<float>& positions, const Options& options,
                                        const std::atomic<bool>* cancel = nullptr);

    // Whether two readings of the same settings differ by more than measuring noise:
    // level by more than 0.3 dB, tails by more than 0.2 x the longer + 0.1 s, or any
    // tone region by more than 0.5 dB.
    static bool differs (const Reading& a, const Reading& b);

    // The JSON object of one reading: "norm", "text", "level_db", "tone_db",
    // "tail_s", "tail_open" (when set), "thd_dynamics" (when skipped), "onset_ms",
    // "echo_ms" (when above 0), "thd_pct", "width_db", "dynamics_db".
    static juce::var toVar (const Reading& reading);

    // The effect of a parameter read at several positions (in order): "at" (the
    // positions) and, for each figure that moved enough to count, its values. An
    // object with only "at" means the parameter did nothing measurable; fewer than
    // two readings give an empty object.
    static juce::var effectOf (const std::vector<Reading>& readings);

    // Lets go of the calling thread's transforms now (they are made again when
    // needed). A thread that the framework runs calls this before its body
    // returns: what its thread-local objects do after that is ordered with
    // nothing, and the transforms' plans take a process-wide lock as they go.
    static void releaseThreadTransforms();
};
}
