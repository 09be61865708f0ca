// The render queue: capture measurements, preset auditions and parameter probes
// that arrive through callAsync wait here for the one renderer, and are served
// strictly in arrival order, one render at a time. Every queued call is answered
// exactly once: by the sweep, when it is served, by its render's completion, or
// when the dispatcher closes.

#include "dispatch/ToolDispatcher.h"

#include "rack/Clock.h"
#include "rack/RackChain.h"

namespace dorvel
{
namespace
{
    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    juce::var threwAnswer (const juce::String& tool, const std::exception* e)
    {
        return ToolDispatcher::fail (e != nullptr ? "tool " + tool + " threw: " + juce::String::fromUTF8 (e->what())
                                                  : "tool " + tool + " threw an unknown exception");
    }
}

void ToolDispatcher::runCaptures()
{
    // A reply or a completion that arrives while the queue is served only asks
    // the loop below for another round, so that no second render starts and no
    // walk goes on over a queue that changed under it.
    if (servingQueue)
    {
        queueChanged = true;
        return;
    }
    if (renderBusy || rack.shadow == nullptr)
        return;

    const auto token = alive;
    servingQueue = true;
    do
    {
        queueChanged = false;
        if (! closing && ! rack.shadow->isIdle())
        {
            sweepQueue();
        }
        else
        {
            while (! pending.empty() && ! renderBusy && (closing || rack.shadow->isIdle()))
            {
                auto next = std::move (pending.front());
                pending.pop_front();
                serveCall (next);
                if (! *token)
                    return;
            }
        }
        if (! *token)
            return;
    } while (queueChanged && ! renderBusy);
    servingQueue = false;
}

void ToolDispatcher::sweepQueue()
{
    // The renderer is busy with a job the queue did not start (or a cancelled one
    // still winding down): calls nobody waits for go, and so do calls that have
    // waited too long for it.
    const auto token = alive;
    for (size_t i = 0; i < pending.size();)
    {
        auto& call = pending[i];
        juce::String text;
        if (call.stillWanted && ! call.stillWanted())
            text = notWantedText;
        else if (clock::elapsed (clock::millisecondCounter(), call.enqueuedMs) > queueWaitLimitMs)
            text = notStoppedText;
        if (text.isEmpty())
        {
            ++i;
            continue;
        }
        auto removed = std::move (pending[i]);
        pending.erase (pending.begin() + (std::ptrdiff_t) i);
        removed.reply (fail (text));
        if (! *token)
            return;
        i = 0;
    }
}

void ToolDispatcher::serveCall (PendingCapture& call)
{
    const auto token = alive;
    if (closing)
    {
        call.reply (closedAnswer (closingText));
        return;
    }
    if (call.stillWanted && ! call.stillWanted())
    {
        call.reply (fail (notWantedText));
        return;
    }

    // Preparation runs outside dispatch's catch: a throw here is answered like a
    // throwing handler, and the queue goes on.
    juce::var answer;
    try
    {
        if (call.tool == "measure")
        {
            if (serveCapture (call, answer))
                return;
        }
        else if (call.tool == "audition_presets")
        {
            auto audition = std::make_shared<Audition>();
            juce::var failure;
            {
                const RackChain::SlotUse use (rack.chain);
                failure = prepareAudition (call.arguments, *audition);
            }
            if (! *token)
                return call.reply (closedAnswer ({}));
            if (! failure.isVoid())
            {
                answer = failure;
            }
            else
            {
                renderBusy = true;
                if (continueAudition (audition, call.reply, call.stillWanted, answer))
                    return;
            }
        }
        else if (call.tool == "describe_plugin")
        {
            // The parameter probe answers the call itself, now or when its run ends.
            serveProbe (call);
            return;
        }
        else
        {
            answer = callCaught (call.tool, call.arguments);
        }
    }
    catch (const std::exception& e)
    {
        if (! *token)
            return call.reply (closedAnswer ({}));
        answer = threwAnswer (call.tool, &e);
    }
    catch (...)
    {
        if (! *token)
            return call.reply (closedAnswer ({}));
        answer = threwAnswer (call.tool, nullptr);
    }
    if (! *token)
        return call.reply (closedAnswer ({}));

    renderBusy = false;
    call.reply (answered (answer.isVoid() ? closedAnswer ({}) : answer));
}

bool ToolDispatcher::serveCapture (PendingCapture& call, juce::var& answer)
{
    if (auto reused = reusedCapture (call.arguments); ! reused.isVoid())
    {
        answer = reused;
        return false;
    }
    auto request = std::make_shared<CaptureRequest>();
    if (auto failure = prepareCapture (call.arguments, *request); ! failure.isVoid())
    {
        answer = failure;
        return false;
    }

    renderBusy = true;
    const auto token = alive;
    CaptureRenderer::Annotate annotate;
    if (request->classify)
        annotate = [request] (const Clip& clip, juce::DynamicObject& snapshot) {
            const auto began = nowMs();
            snapshot.setProperty ("source_guess", classifyClip (clip, &snapshot));
            request->classifyMs = nowMs() - began;
            request->classifiedOnWorker = true;
        };

    stampHandEdits();
    juce::String error;
    const auto reply = call.reply;
    const bool started = rack.shadow->start (
        rack.chain, request->clip,
        [this, token, request, reply] (const juce::var& result, const juce::String& e) {
            if (! *token)
            {
                reply (closedAnswer (e));
                return;
            }
            captureRendered (request, reply, result, e);
        },
        error, call.stillWanted, annotate, {});
    if (! *token)
    {
        if (! started)
            call.reply (closedAnswer (error));
        return true;
    }
    stampHandEdits();
    if (! started)
    {
        renderBusy = false;
        answer = fail (error);
    }
    return started;
}

void ToolDispatcher::captureRendered (const std::shared_ptr<CaptureRequest>& request, const ToolReply& reply,
                                      const juce::var& result, const juce::String& error)
{
    renderBusy = false;
    juce::var answer;
    try
    {
        answer = answered (finishCapture (*request, result, error));
    }
    catch (const std::exception& e)
    {
        answer = threwAnswer ("measure", &e);
    }
    catch (...)
    {
        answer = threwAnswer ("measure", nullptr);
    }
    deliverFromCompletion (reply, answer);
}

void ToolDispatcher::deliverFromCompletion (const ToolReply& reply, const juce::var& answer)
{
    const auto token = alive;
    const bool outer = servingQueue;
    servingQueue = true;
    try
    {
        reply (answer);
    }
    catch (...)
    {
        // The caller's own failure: the queue goes on.
    }
    if (! *token)
        return;
    servingQueue = outer;
    runCaptures();
}
}
