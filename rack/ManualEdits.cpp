/*
 * Sorts a plug-in's reports into hand edits and everything else. Value and state reports pass
 * through `note`, which drops them inside the suppression window; a finished gesture is recorded
 * directly, window or not. Once an instance has reported a gesture on a parameter that is no
 * output, its plain value reports are ignored.
 */
#include "rack/ManualEdits.h"

#include "rack/Clock.h"
#include "rack/ParamFlags.h"

namespace dorvel
{
void ManualEdits::stampWindow() noexcept
{
    suppressUntilMs.store (clock::millisecondCounter() + suppressionMs);
    suppressed.store (true);
}

void ManualEdits::suppress() noexcept
{
    stampWindow();
    changedAtMs.store (0);
    // A finished gesture the timer has not read yet keeps its slot.
    if (! touched.load())
        lastUid.store (0);
}

ManualEdits::Source::Source (ManualEdits& r, juce::AudioPluginInstance& i, juce::uint64 slotUid, bool isVst3)
    : record (&r), instance (&i), ignoreProgramChanges (isVst3), gestureSeen (isVst3), uid (slotUid)
{
    // Filled before the listener is registered, because the callbacks read it.
    for (auto* p : instance->getParameters())
        outputs.push_back (p != nullptr && ParamFlags::of (*p).readOnly);
    instance->addListener (this);
}

ManualEdits::Source::~Source()
{
    instance->removeListener (this);
}

void ManualEdits::Source::note() noexcept
{
    const auto now = clock::millisecondCounter();
    // Inside the window the difference is at most the window's length; once
    // the window has passed it wraps to a huge number.
    const auto windowPassed = record->suppressUntilMs.load() - now >= suppressionMs + 1;
    // With the window ending at 5000, a report at 4200 gives 800 and is dropped; at 5001 the
    // difference wraps to 4294967295 and it counts.
    if (! record->suppressed.load() || windowPassed)
    {
        record->lastUid.store (uid);
        // 0 means no change, so a counter of exactly 0 is stored as 1.
        record->changedAtMs.store (now == 0 ? 1u : now);
    }
}

void ManualEdits::Source::audioProcessorParameterChanged (juce::AudioProcessor*, int index, float)
{
    if (gestureSeen.load() || isOutput (index))
        return;

    const auto& params = instance->getParameters();
    if (index < 0 || index >= params.size())
        return;
    if (auto* p = params[index]; p == nullptr || ! p->isAutomatable())
        return;
    note();
}

void ManualEdits::Source::audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details)
{
    if (details.nonParameterStateChanged || (details.programChanged && ! ignoreProgramChanges))
        note();
}

void ManualEdits::Source::audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index)
{
    if (isOutput (index))
        return;
    gestureSeen.store (true);
    record->gestures.fetch_add (1);
}

void ManualEdits::Source::audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index)
{
    if (isOutput (index))
        return;
    gestureSeen.store (true);
    auto open = record->gestures.load();
    // A failed exchange reloads `open`, so an end without a begin cannot push the count below 0.
    while (open > 0 && ! record->gestures.compare_exchange_weak (open, open - 1))
    {
    }
    record->lastUid.store (uid);
    record->touched.store (true);
    record->changedAtMs.store (0);
}
}
