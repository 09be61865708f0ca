#pragma once

#include "dispatch/ToolDispatcher.h"

#include <utility>

// Forwards one member of the dispatcher, whatever its arguments.
#define DORVEL_SEAM_MEMBER(name)                                       \
    template <typename... Args>                                        \
    decltype (auto) name (Args&&... args) const                        \
    {                                                                  \
        return dispatcher.name (std::forward<Args> (args)...);         \
    }
#define DORVEL_SEAM_STATIC(name)                                       \
    template <typename... Args>                                        \
    static decltype (auto) name (Args&&... args)                       \
    {                                                                  \
        return ToolDispatcher::name (std::forward<Args> (args)...);    \
    }

namespace dorvel
{
// The tests' and benchmarks' one way past the tool dispatcher's public surface:
// its handlers, the helpers they share, its render queue and its caches. The
// product reaches the dispatcher through its public surface alone.
struct ToolDispatcherTestSeam
{
    using Change = ToolDispatcher::Change;
    using Audition = ToolDispatcher::Audition;
    using Probe = ToolDispatcher::Probe;

    static constexpr int scanTimeoutMs = ToolDispatcher::scanTimeoutMs;
    static constexpr int scanStopWaitMs = ToolDispatcher::scanStopWaitMs;

    ToolDispatcher& dispatcher;

    // The render queue and the scan.
    size_t pendingCount() const noexcept { return dispatcher.pending.size(); }
    bool isRenderBusy() const noexcept { return dispatcher.renderBusy; }
    const auto& frozenCaptures() const noexcept { return dispatcher.frozen; }
    DORVEL_SEAM_MEMBER (scanRunning)

    // The chain remembered for the next undo step, and the chain_state cache.
    const ChainSnapshot& rememberedChain() const noexcept { return dispatcher.remembered; }
    bool rememberedValid() const noexcept { return dispatcher.rememberedIsValid; }
    const juce::var& cachedChainState() const noexcept { return dispatcher.chainStateCache; }
    void cacheChainState (const juce::var& answer) const { dispatcher.cacheChainState (answer); }
    DORVEL_SEAM_MEMBER (chainStateVar)

    // Plug-in lookup and the guards before a load.
    DORVEL_SEAM_MEMBER (findDescription)
    DORVEL_SEAM_MEMBER (cannotHost)
    DORVEL_SEAM_MEMBER (missingPluginError)
    DORVEL_SEAM_MEMBER (chainInstanceOf)
    DORVEL_SEAM_MEMBER (cannotInstantiate)
    DORVEL_SEAM_MEMBER (temporaryInstance)
    DORVEL_SEAM_STATIC (categoryGuess)

    // The handlers' helpers.
    std::vector<Change> activityChanges (const juce::String& tool, const juce::var& arguments, const juce::var& answer,
                                         const std::vector<SlotInfo>& before) const
    {
        return dispatcher.activityChanges (tool, arguments, answer, before);
    }
    DORVEL_SEAM_STATIC (gainText)
    DORVEL_SEAM_STATIC (panText)
    DORVEL_SEAM_STATIC (nameNumbers)
    DORVEL_SEAM_MEMBER (describePlugin)
    DORVEL_SEAM_MEMBER (startProbe)
    DORVEL_SEAM_STATIC (unmeasured)
    DORVEL_SEAM_STATIC (keyFor)
    DORVEL_SEAM_STATIC (reuseKeyFor)
    DORVEL_SEAM_STATIC (clipHash)
    DORVEL_SEAM_STATIC (classifyClip)
    DORVEL_SEAM_STATIC (regionsOf)
};

namespace testing
{
    inline ToolDispatcherTestSeam seam (ToolDispatcher& dispatcher) { return { dispatcher }; }
}
}

#undef DORVEL_SEAM_MEMBER
#undef DORVEL_SEAM_STATIC
