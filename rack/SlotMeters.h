#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <optional>

namespace dorvel
{
class RackChain;

// Live per-slot meters: RMS and peak of what goes into and comes out of each
// slot since the meters were last restarted.
//
// The chain's audio path is the only writer. The message thread reads without
// a lock and retries at most three times: a restart stores generation 0 first
// and the new generation last, so a reader sees whether an accumulator belongs
// to the current generation; and every change of an accumulator (restart or
// accumulation) is bracketed by its write count, odd while the fields change,
// which the reader reads before (acquire) and after its copy. A copy therefore
// never pairs one block's counts with another block's sums, nor takes a
// restart that ended in the same generation it began in for no change.
class SlotMeters
{
public:
    static constexpr int numSlots = 16;

    // One measurement of a block. An empty reading has zeros and `finite` set.
    struct Reading
    {
        double sumSquares = 0.0; // over all channels and samples
        float peak = 0.0f;       // largest magnitude
        int samples = 0;         // samples per channel
        int values = 0;          // channels x samples
        bool finite = true;      // `sumSquares` is finite
    };

    struct Accumulator
    {
        std::atomic<juce::uint32> writes { 0 };     // odd while the fields change
        std::atomic<juce::uint32> generation { 0 }; // 0 while it is being restarted
        std::atomic<juce::uint64> uid { 0 };
        std::atomic<bool> bypassed { false };
        std::atomic<double> sumSquaresIn { 0.0 };
        std::atomic<double> sumSquaresOut { 0.0 };
        std::atomic<float> peakIn { 0.0f };
        std::atomic<float> peakOut { 0.0f };
        std::atomic<juce::uint64> samplesIn { 0 };
        std::atomic<juce::uint64> valuesIn { 0 };
        std::atomic<juce::uint64> blocksOut { 0 };
    };

    // A consistent copy of one accumulator.
    struct Copy
    {
        juce::uint64 uid = 0;
        bool bypassed = false;
        double sumSquaresIn = 0.0;
        double sumSquaresOut = 0.0;
        float peakIn = 0.0f;
        float peakOut = 0.0f;
        juce::uint64 samplesIn = 0;
        juce::uint64 valuesIn = 0;
        juce::uint64 blocksOut = 0;
    };

    SlotMeters() = default;

    // Any thread: the rate for the window length (48000 when not above 0), and a restart.
    void prepare (double rate) noexcept;
    // Any thread: every accumulator starts afresh at the next piece.
    void reset() noexcept;
    // Message thread: arming meters that were not armed restarts them.
    void setArmed (bool) noexcept;
    bool isArmed() const noexcept { return armed.load (std::memory_order_relaxed); }
    double rate() const noexcept { return sampleRate.load (std::memory_order_relaxed); }

    // Audio thread, once per piece: takes the generation when armed; answers the arming.
    bool beginBlock() noexcept;
    // One pass over a block.
    static Reading read (const juce::AudioBuffer<float>&) noexcept;
    // The reading of a block of silence.
    static Reading silence (int channels, int samples) noexcept;
    // Audio thread: a slot's input and output readings (indices above 15 are ignored).
    void input (int index, juce::uint64 uid, bool bypassed, const Reading&) noexcept;
    void output (int index, const Reading&) noexcept;
    void restart (Accumulator&, juce::uint64 uid, bool bypassed) noexcept;

    // Any thread: a consistent copy of the accumulator at `index` of the
    // current generation, or none (restarting, stale, or out of range).
    std::optional<Copy> copyOf (int index) const noexcept;

    // Message thread: one object per slot of the chain, in chain order.
    juce::var toVar (const RackChain&) const;

private:
    void raiseGeneration() noexcept;
    static void beginWrite (Accumulator&) noexcept;
    static void endWrite (Accumulator&) noexcept;

    std::array<Accumulator, numSlots> accumulators;
    std::atomic<bool> armed { true };
    std::atomic<juce::uint32> generation { 1 };
    std::atomic<double> sampleRate { 48000.0 };
    // Audio-thread data.
    juce::uint32 blockGeneration = 0;
    juce::uint32 skipOutput = 0; // bit i: slot i's input reading of this piece was not finite

    JUCE_DECLARE_NON_COPYABLE (SlotMeters)
};
}
