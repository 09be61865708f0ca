#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <vector>

namespace dorvel
{
// The chain's record of hand edits: the user turning knobs in a hosted
// plug-in's own window. Listeners on the instances write it from whatever
// thread the plug-in reports on (atomic stores only); the processor's timer
// reads and clears it on the message thread. The rack stamps it with a
// suppression window whenever it changes plug-ins itself, so that its own
// changes are not taken for the user's.
struct ManualEdits
{
    static constexpr juce::uint32 suppressionMs = 1000;

    std::atomic<bool> touched { false };          // a gesture ended since the timer last looked
    std::atomic<bool> suppressed { false };       // stamped at least once
    std::atomic<int> gestures { 0 };              // gestures in progress, never below 0
    std::atomic<juce::uint32> changedAtMs { 0 };  // counter at the last reported change; 0 = none
    std::atomic<juce::uint32> suppressUntilMs { 0 };
    std::atomic<juce::uint64> lastUid { 0 };      // slot that reported last; 0 = none
    std::atomic<juce::uint32> editorSeenAtMs { 0 }; // timer only
    std::atomic<bool> editorSeen { false };         // timer only

    // The rack is about to change plug-ins itself: ignore value reports for
    // the next second, and forget a reported change no gesture confirmed.
    void suppress() noexcept;

    // Only the window of `suppress`: value reports in the next second are
    // ignored, what was recorded stays.
    void stampWindow() noexcept;

    // Listens to one hosted instance and notes hand edits into the record.
    // Registers itself on construction and removes itself on destruction.
    class Source : public juce::AudioProcessorListener
    {
    public:
        // Gesture-reporting formats (VST3) start out judged by gestures alone
        // and with program changes ignored.
        Source (ManualEdits& record, juce::AudioPluginInstance& instance, juce::uint64 uid, bool isVst3);
        ~Source() override;

        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override;
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override;
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override;
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override;

        juce::uint64 slotUid() const noexcept { return uid; }

    private:
        void note() noexcept;

        bool isOutput (int index) const noexcept
        {
            return index >= 0 && index < (int) outputs.size() && outputs[(size_t) index];
        }

        ManualEdits* record;
        juce::AudioPluginInstance* instance;
        std::vector<bool> outputs; // read-only parameters: the plug-in moves them, nobody edits them
        bool ignoreProgramChanges;
        std::atomic<bool> gestureSeen;
        juce::uint64 uid;

        JUCE_DECLARE_NON_COPYABLE (Source)
    };
};
}
