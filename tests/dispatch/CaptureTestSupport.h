#pragma once

#include "analysis/CaptureBuffer.h"
#include "analysis/CaptureRenderer.h"
#include "tests/dispatch/ChainToolsSupport.h"
#include "tests/support/JsonSupport.h"
#include "tests/support/RackRig.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>

// A dispatcher whose renderer is a stand-in the test drives by hand: it renders
// nothing, holds the one job it started until the test ends it, can stay busy with
// a job of its own, and refuses a second job as the rack's renderer does. A real
// capture ring filled by hand gives the dispatcher something to take.
namespace dorvel::testing
{
class FakeRenderer : public CaptureRenderer
{
public:
    struct Job
    {
        Clip clip;
        Done onDone;
        StillWanted stillWanted;
        Annotate annotate;
        Edit edit;
    };

    juce::var measure (RackChain& live, const Clip& clip, juce::String& error) override
    {
        return measureWith (live, clip, {}, error);
    }

    juce::var measureWith (RackChain&, const Clip& clip, const Edit& edit, juce::String& error) override
    {
        ++syncRenders;
        renderedSamples.push_back (clip.audio.getNumSamples());
        lastClip = clip;
        error = syncError;
        if (error.isNotEmpty() || voidResult)
            return {};
        return resultFor (edit ? 1 : 0);
    }

    bool start (RackChain&, Clip clip, Done onDone, juce::String& error, StillWanted stillWanted, Annotate annotate,
                Edit edit) override
    {
        ++starts;
        if (throwOnStart)
            throw std::runtime_error ("the renderer broke");
        EXPECT_EQ (job, nullptr) << "a second render was started while one ran";
        if (! isIdle())
        {
            error = "a capture measurement is already running";
            return false;
        }
        if (refuseWith.isNotEmpty())
        {
            error = refuseWith;
            return false;
        }
        renderedSamples.push_back (clip.audio.getNumSamples());
        job = std::make_unique<Job> (Job { std::move (clip), std::move (onDone), std::move (stillWanted),
                                           std::move (annotate), std::move (edit) });
        return true;
    }

    bool startWork (Work, Done, juce::String& error, StillWanted) override
    {
        error = "no work here";
        return false;
    }

    void cancel (const juce::String& reason) override
    {
        if (job != nullptr)
            end ({}, reason);
    }

    bool isIdle() const override { return job == nullptr && ! busyOutside; }
    void setIdleHook (std::function<void()> hook) override { idleHook = std::move (hook); }

    bool running() const { return job != nullptr; }

    // Ends the running job as the worker would: the annotate hook first (as on the
    // worker), then the completion on this (the message) thread.
    void finish (juce::var result = {})
    {
        ASSERT_NE (job, nullptr);
        if (result.isVoid())
            result = resultFor (job->edit ? 1 : 0);
        if (job->annotate)
            job->annotate (job->clip, *result.getDynamicObject());
        end (result, {});
    }

    void end (const juce::var& result, const juce::String& error)
    {
        auto ended = std::move (job);
        if (ended->onDone)
            ended->onDone (result, error);
    }

    // A job the queue did not start stops: the renderer tells whoever listens.
    void becomeIdle()
    {
        busyOutside = false;
        if (idleHook)
            idleHook();
    }

    // A render result: the fields the dispatcher reads, with one output level
    // (`variant` 1 plays a preset 6 dB down on the output).
    juce::var resultFor (int variant) const
    {
        auto bands = juce::Array<juce::var>();
        auto centres = juce::Array<juce::var>();
        for (const double f : { 50.0, 160.0, 500.0, 1600.0, 4000.0, 8000.0, 16000.0 })
        {
            centres.add (f);
            bands.add (variant == 1 ? -26.0 : -20.0);
        }
        const auto side = [&] (double lufs, double width) {
            return jsonObject ({ { "lufs_i", lufs }, { "bands_db", bands }, { "crest_db", 12.0 }, { "width_db", width },
                                 { "true_peak_dbtp", lufs + 10.0 } });
        };
        return jsonObject ({ { "band_centers_hz", centres },
                             { "input", side (-20.0, width) },
                             { "output", side (variant == 1 ? -26.0 : -20.0, width) },
                             { "param_fingerprint", variant == 1 && presetFingerprint.isNotEmpty() ? presetFingerprint : fingerprint },
                             { "stale", false },
                             { "timing_ms", jsonObject ({ { "render", 50.0 }, { "message_thread", 1.5 } }) },
                             { "rendered_s", 8.0 },
                             { "degraded", juce::Array<juce::var>() } });
    }

    std::unique_ptr<Job> job;
    std::function<void()> idleHook;
    bool busyOutside = false;
    bool throwOnStart = false;
    juce::String refuseWith;
    juce::String syncError;
    juce::String fingerprint = "00000000000000aa";
    juce::String presetFingerprint; // when set, what preset renders report: the rack moved between renders
    bool voidResult = false;
    double width = -10.0;
    int starts = 0;
    int syncRenders = 0;
    std::vector<int> renderedSamples;
    Clip lastClip;
};

// The text of an answer that must be a failure.
inline juce::String errorOf (const juce::var& answer)
{
    EXPECT_FALSE ((bool) answer["ok"]) << oneLineJson (answer);
    return answer["error"].toString();
}

// `blocks` blocks of 0.1 s of noise written into the ring as the host plays them from `hostSample` on.
inline void playInto (CaptureBuffer& ring, int blocks = 10, double rate = 48000.0, juce::int64 hostSample = 0)
{
    const int n = (int) (rate / 10.0);
    juce::AudioBuffer<float> block (2, n);
    juce::Random random (7);
    for (int b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
        juce::AudioPlayHead::PositionInfo position;
        position.setIsPlaying (true);
        position.setTimeInSamples (hostSample + (juce::int64) b * n);
        position.setBpm (120.0);
        ring.write (block, true, 120.0, hostSample + (juce::int64) b * n, &position);
    }
}

// What measuring needs of a rack: a chain, its undo stack, session and scanner, a
// capture ring at 48 kHz and a dispatcher over them and a renderer. A rig adds its
// formats and makes the chain, then calls `wire`; it calls `unwire` before its
// renderer goes.
struct MeasuringRack : RackParts
{
    void wire (CaptureRenderer& renderer)
    {
        Wiring wiring;
        wiring.renderer = &renderer;
        wiring.captureRing = true;
        RackParts::wire (std::move (wiring));
    }

    juce::var call (const juce::String& tool, const juce::String& arguments = "{}")
    {
        return dispatcher->call (tool, json (arguments));
    }

    // Queues a call; its answers are collected in `answers` under `name`, and the
    // names in `order` as they are answered.
    void queue (const juce::String& name, const juce::String& tool, const juce::String& arguments,
                StillWanted stillWanted = nullptr)
    {
        dispatcher->callAsync (tool, json (arguments), [this, name] (const juce::var& a) {
            order.add (name);
            answers[name].add (a);
        }, std::move (stillWanted));
    }

    // The one answer a queued call got (a failure when it got none or more).
    juce::var answerOf (const juce::String& name)
    {
        const auto& got = answers[name];
        EXPECT_EQ (got.size(), 1) << name;
        return got.isEmpty() ? juce::var() : got.getFirst();
    }

    std::map<juce::String, juce::Array<juce::var>> answers;
    juce::StringArray order;
};

// A dispatcher over a chain of test-format plug-ins with the stand-in renderer.
struct CaptureRig : MeasuringRack
{
    CaptureRig()
    {
        addTestFormats (formats);
        chain = std::make_unique<RackChain> (formats);
        wire (renderer);
    }

    ~CaptureRig() { unwire(); }

    juce::uint64 add (const ScriptHandle& script) { return appendScript (*chain, script); }

    FakeRenderer renderer;
};
}
