#pragma once

#include "analysis/CaptureBuffer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>

namespace dorvel
{
class RackChain;

// What the tool layer needs of a renderer that plays captured audio through a
// private copy of the chain: a render on the calling thread, a render or a work
// item started on a worker (one job at a time), the end of the running job, and a
// word when it has no job left. `ShadowRender` is the rack's; tests put in one
// that stays busy or ends late.
//
// Message thread only, except the annotate and edit hooks and the work itself,
// which run where the renderer runs its job.
class CaptureRenderer
{
public:
    using Done = std::function<void (const juce::var& result, const juce::String& error)>;
    using StillWanted = std::function<bool()>;
    using Annotate = std::function<void (const Clip&, juce::DynamicObject&)>;
    using Edit = std::function<juce::String (RackChain&)>;
    using Work = std::function<void (const std::atomic<bool>& cancel)>;

    virtual ~CaptureRenderer() = default;

    // A render on the calling thread: the result object, or void with `error`.
    virtual juce::var measure (RackChain& live, const Clip& clip, juce::String& error) = 0;
    // The same with `edit` applied to the private copy first.
    virtual juce::var measureWith (RackChain& live, const Clip& clip, const Edit& edit, juce::String& error) = 0;

    // Starts a render; false with `error` when refused. `onDone` comes exactly once,
    // on the message thread, for a job that started.
    virtual bool start (RackChain& live, Clip clip, Done onDone, juce::String& error, StillWanted stillWanted = {},
                        Annotate annotate = {}, Edit edit = {}) = 0;
    // Starts a work item, with the same promise.
    virtual bool startWork (Work work, Done onDone, juce::String& error, StillWanted stillWanted = {}) = 0;

    // Ends the running job with this reason.
    virtual void cancel (const juce::String& reason) = 0;

    // No job is being started, runs or winds down.
    virtual bool isIdle() const = 0;

    // Called whenever the renderer becomes free; empty to stop.
    virtual void setIdleHook (std::function<void()>) = 0;
};
}
