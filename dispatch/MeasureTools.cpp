// measure: the live analysis of the rack's input and output, and the capture
// measurement that renders the recorded input through the renderer's private copy
// of the chain. Frozen captures keep a clip under an id, and a repeated
// measurement of one on an unchanged rack is answered from memory.

#include "dispatch/ToolDispatcher.h"

#include "analysis/AnalysisEngine.h"
#include "analysis/CaptureBuffer.h"
#include "analysis/Rounding.h"
#include "analysis/SourceClassifier.h"
#include "rack/Clock.h"
#include "rack/RackChain.h"
#include "rack/SafeJson.h"

#include <cmath>
#include <cstring>

namespace dorvel
{
namespace
{
    using analysis::roundToDecimals;

    double tenth (double v) { return roundToDecimals (v, 1); }
    double hundredth (double v) { return roundToDecimals (v, 2); }
    // A running counter, not a time of day; only differences between two readings mean anything.
    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    bool isObject (const juce::var& v) noexcept { return SafeJson::isObject (v); }

    // "classify" read as a boolean, true unless given.
    bool classifyWanted (const juce::var& arguments)
    {
        // A capture measurement classifies unless told not to. A live measure reads the flag
        // directly, so there it is off unless asked for.
        return ! arguments.hasProperty ("classify") || ToolDispatcher::flagArg (arguments, "classify");
    }

    // Both the analysis and the slot meters have to run before they can show anything. Each is
    // switched on only when it is off, so repeated measurements do not set it again.
    void wakeAnalysis (const RackContext& rack)
    {
        if (! rack.analysis.isAwake())
            rack.analysis.setAwake (true);
        if (! rack.chain.slotMeters().isArmed())
            rack.chain.slotMeters().setArmed (true);
    }

    // Sums in double, so that long clips of small floats lose little precision. The samples 0.5
    // and -0.5 give 0.5; no samples give 0 instead of a division by zero.
    double rmsOf (const float* samples, size_t count)
    {
        double sum = 0.0;
        for (size_t i = 0; i < count; ++i)
            sum += (double) samples[i] * (double) samples[i];
        return count > 0 ? std::sqrt (sum / (double) count) : 0.0;
    }

    // Describes the stretches of a clip. A segment stores only its start, so its length runs to
    // the next start, or to the clip's end for the last one. At 48000 Hz, starts 0 and 96000 in
    // 240000 samples give 2 s and then 3 s from second 2.
    juce::var segmentsVar (const Clip& clip)
    {
        juce::Array<juce::var> list;
        const auto rate = clip.sampleRate;
        const auto seconds = [rate] (double samples) { return rate > 0.0 ? hundredth (samples / rate) : 0.0; };
        for (size_t i = 0; i < clip.segments.size(); ++i)
        {
            const auto& segment = clip.segments[i];
            const auto end = i + 1 < clip.segments.size() ? clip.segments[i + 1].start : (juce::int64) clip.audio.getNumSamples();
            auto* object = new juce::DynamicObject();
            object->setProperty ("at_s", seconds ((double) segment.start));
            object->setProperty ("seconds", seconds ((double) (end - segment.start)));
            // A negative host sample means that the position is not known, and a tempo of 0 the
            // same for the tempo; both are left out rather than sent as a misleading number.
            if (segment.hostSample >= 0)
                object->setProperty ("position_s", seconds ((double) segment.hostSample));
            if (segment.bpm > 0.0)
                object->setProperty ("tempo_bpm", segment.bpm);
            list.add (juce::var (object));
        }
        return list;
    }

    // The last `samples` of the frozen clip; the transport re-based to the cut.
    void copyTail (const Clip& from, juce::int64 samples, Clip& to)
    {
        // The caller keeps `samples` between 0 and the clip's length, otherwise the offset would
        // be negative or the copy would run past the end.
        const auto total = (juce::int64) from.audio.getNumSamples();
        const auto offset = total - samples;
        to.sampleRate = from.sampleRate;
        to.bpm = from.bpm;
        to.audio.setSize (from.audio.getNumChannels(), (int) samples);
        for (int ch = 0; ch < from.audio.getNumChannels(); ++ch)
            to.audio.copyFrom (ch, 0, from.audio, ch, (int) offset, (int) samples);
        // Keeping 144000 of 480000 samples cuts at 336000. Of segments at 0, 192000 and 384000,
        // the second spans the cut and is shifted by 144000, while the third moves to 48000.
        to.segments.clear();
        for (const auto& segment : from.segments)
        {
            if (segment.start <= offset)
            {
                // Assigned, not appended: each segment that starts at or before the cut replaces
                // the previous one, so the last of them remains. This relies on the segments being
                // in ascending order.
                to.segments = { segment.shifted (offset - segment.start, from.sampleRate) };
            }
            else
            {
                auto moved = segment;
                moved.start -= offset;
                to.segments.push_back (moved);
            }
        }
    }

    template <typename T>
    void hashBytes (juce::uint64& hash, T value)
    {
        // The value is hashed through its raw bytes, so two values match only if they are the same
        // bit for bit; 0.0 and -0.0 differ.
        unsigned char bytes[sizeof (T)];
        std::memcpy (bytes, &value, sizeof (T));
        // Least significant byte first, as the value sits on a little-endian machine.
        static_assert (sizeof (T) == 4 || sizeof (T) == 8);
        for (size_t i = 0; i < sizeof (T); ++i)
        {
            // On a big-endian machine the bytes are taken from the far end, so the same clip
            // hashes alike on either kind.
            const auto index = juce::ByteOrder::isBigEndian() ? sizeof (T) - 1 - i : i;
            // The FNV-1a order: the byte goes in first and then the hash is multiplied. Swapping
            // the two lines would give other hashes.
            hash ^= bytes[index];
            hash *= 0x100000001b3ULL;
        }
    }
}

ToolDispatcher::CaptureRequest::CaptureRequest()
{
    // Starting values only; copyTail or the capture's take fills the clip before it is rendered.
    clip.sampleRate = 48000.0;
    clip.bpm = 120.0;
}

//==============================================================================
juce::var ToolDispatcher::measure (const juce::var& arguments)
{
    if (arguments.hasProperty ("of"))
    {
        const auto& of = arguments["of"];
        // A value that is not text becomes an empty text here and is refused by the next test.
        // Case and surrounding blanks do not matter, so " Capture " is accepted.
        const auto kind = of.isString() ? of.toString().trim().toLowerCase() : juce::String();
        if (kind != "live" && kind != "capture")
            return fail ("of must be \"live\" or \"capture\"");
        if (kind == "capture")
            return measureCapture (arguments);
    }
    // Refused rather than ignored, so that a caller who forgot "of" does not take a live reading
    // for a capture of that length.
    if (arguments.hasProperty ("seconds"))
        return fail ("seconds is for measure {of: \"capture\"}; a live measure reads its own window");

    wakeAnalysis (rack);
    // The reset comes before the snapshot, so the answer shows the state after it and not the
    // values that were just cleared.
    if (flagArg (arguments, "reset"))
    {
        rack.analysis.reset();
        rack.chain.slotMeters().reset();
    }

    const auto snapshot = rack.analysis.snapshot();
    if (! isObject (snapshot))
        return fail ("analysis snapshot unavailable");
    // The guard, slots and other additions go into a copy, so they do not end up in the object the
    // analysis handed out.
    auto result = juce::var (new juce::DynamicObject (*snapshot.getDynamicObject()));
    auto* object = result.getDynamicObject();
    object->setProperty ("guard", rack.chain.levelGuard().toVar());
    object->setProperty ("slots", rack.chain.slotMeters().toVar (rack.chain));

    if (flagArg (arguments, "classify"))
    {
        std::vector<float> mono;
        rack.analysis.copyRecentInputMono (mono, 3);
        const auto rate = rack.analysis.sampleRate();
        // A guess needs at least one second of sound, 48000 samples at 48000 Hz, and an RMS level
        // above 0.0001, which is -80 dB relative to full scale. Otherwise the list is empty and a
        // note says why.
        if (rate > 0.0 && ! mono.empty() && (double) mono.size() >= rate && rmsOf (mono.data(), mono.size()) > 1.0e-4)
        {
            // Very small numbers are flushed to zero while this lives, since they can slow the
            // classifier's arithmetic greatly.
            const juce::ScopedNoDenormals noDenormals;
            object->setProperty ("source_guess",
                                 SourceClassifier::toVar (SourceClassifier::classify (mono.data(), (int) mono.size(), rate, 5)));
        }
        else
        {
            object->setProperty ("source_guess", juce::Array<juce::var>());
            object->setProperty ("source_guess_note", silentNote);
        }
    }
    // Left out entirely when the rack has no capture buffer, instead of reporting zero seconds.
    if (rack.capture != nullptr)
        object->setProperty ("capture", captureVar());
    return ok (result);
}

juce::var ToolDispatcher::measureCapture (const juce::var& arguments)
{
    // Tried first, because a match costs neither a copy of the audio nor a render.
    if (auto reused = reusedCapture (arguments); ! reused.isVoid())
        return reused;

    CaptureRequest request;
    if (auto failure = prepareCapture (arguments, request); ! failure.isVoid())
        return failure;

    juce::String error;
    juce::var result;
    {
        // The render may move parameters of the private copy only, but plug-ins
        // that report edits while they render must not count as hand edits.
        struct Stamp
        {
            ToolDispatcher& d;
            ~Stamp() { d.stampHandEdits(); }
        } stamp { *this };
        // Runs once before the render and, through the destructor above, once after it, also when
        // the render throws.
        stampHandEdits();
        result = rack.shadow->measure (rack.chain, request.clip, error);
    }
    return finishCapture (request, result, error);
}

// Checks the arguments and fills the request. Void means it is ready to render; anything else is
// the failure to send back. The arguments are checked before the analysis is woken or a clip is
// frozen, so a refused call leaves those alone.
juce::var ToolDispatcher::prepareCapture (const juce::var& arguments, CaptureRequest& request)
{
    // The default applies to a fresh capture only; a frozen one is rendered whole unless seconds
    // was given.
    int seconds = 8;
    const bool secondsGiven = arguments.hasProperty ("seconds");
    if (secondsGiven && (! intArg (arguments, "seconds", seconds) || seconds < 1 || seconds > maxCaptureSeconds))
        return fail ("seconds must be a whole number of seconds between 1 and " + juce::String (maxCaptureSeconds));

    if (arguments.hasProperty ("reset") && flagArg (arguments, "reset"))
        return fail ("reset is for a live measure; a capture measurement already covers the whole of what it renders");

    bool freeze = false;
    if (arguments.hasProperty ("freeze"))
    {
        // Anything but a real boolean is refused instead of converted, since freezing stores a
        // clip and may push out an older one.
        if (! arguments["freeze"].isBool())
            return fail ("freeze must be true or false");
        freeze = (bool) arguments["freeze"];
    }

    juce::String id;
    if (arguments.hasProperty ("capture_id"))
    {
        if (! stringArg (arguments, "capture_id", id) || id.trim().isEmpty())
            return fail ("capture_id must be the capture_id a measure with freeze: true answered");
        id = id.trim();
    }
    // Besides being pointless, the pair would let the push and pop below invalidate `used` while
    // it points at the capture that was looked up.
    if (freeze && id.isNotEmpty())
        return fail ("freeze takes a new capture; pass capture_id alone to render a frozen one again");

    // Points into the frozen list, either at the capture named by the caller or at the one made
    // below; null for a plain capture.
    const FrozenCapture* used = nullptr;
    if (id.isNotEmpty())
    {
        for (const auto& f : frozen)
            if (f.id == id)
                used = &f;
        if (used == nullptr)
            return fail ("unknown or expired capture_id \"" + id + "\": the rack keeps the last " + juce::String (frozenKept)
                         + "; measure {of: \"capture\", freeze: true} freezes what it holds now");
        // Rendering a frozen clip needs only the renderer. A new capture also needs the capture
        // buffer and some audio in it.
        if (rack.shadow == nullptr)
            return fail (noCaptureText);
    }
    else if (rack.shadow == nullptr || rack.capture == nullptr || rack.capture->storedSeconds() <= 0.0)
    {
        return fail (noCaptureText);
    }

    wakeAnalysis (rack);
    // Taken before the audio is copied, so that the total time covers the copy too.
    request.startMs = nowMs();

    if (used != nullptr)
    {
        auto samples = (juce::int64) used->clip.audio.getNumSamples();
        // Seconds can only shorten a frozen clip, and its end is what remains. Of 10 s at 48000
        // Hz, 4 s keeps the last 192000 samples, while 20 s keeps all 480000.
        if (secondsGiven)
            samples = juce::jmin (samples, (juce::int64) std::llround ((double) seconds * used->clip.sampleRate));
        copyTail (used->clip, juce::jmax ((juce::int64) 0, samples), request.clip);
    }
    else if (! rack.capture->take ((double) seconds, request.clip))
    {
        // take answers false when new audio ran over the part being read. That clip would mix old
        // and new sound, so it is not rendered.
        return fail ("the capture was overwritten while it was read; measure again");
    }
    request.copyMs = nowMs() - request.startMs;

    if (freeze)
    {
        ++frozenCounter;
        // The unsigned cast keeps the hexadecimal text to eight digits at most: -1 becomes
        // ffffffff, where a widened signed value would give sixteen digits. The counter tells the
        // ids of this dispatcher apart; the random part makes a chance match with another id
        // unlikely.
        const auto random = (juce::uint32) juce::Random::getSystemRandom().nextInt();
        FrozenCapture made;
        made.id = "cap-" + juce::String (frozenCounter) + "-" + juce::String::toHexString ((juce::int64) random);
        // The frozen list and the request each hold their own clip, so dropping a frozen capture
        // later does not disturb a render of it.
        made.clip = request.clip;
        made.inputHash = clipHash (made.clip);
        made.frozenAt = clock::millisecondCounter();
        frozen.push_back (std::move (made));
        // The new clip went in at the back, so the oldest are the ones that go and back() is the
        // one just made.
        while (frozen.size() > (size_t) frozenKept)
            frozen.pop_front();
        used = &frozen.back();
    }

    if (used != nullptr)
    {
        request.captureId = used->id;
        request.frozen = frozenVar (*used);
    }
    request.classify = classifyWanted (arguments);
    // Noted before the render, so that finishCapture can tell whether the rack changed while it
    // ran.
    request.startRevision = rackRevision;
    // Without an id the key is empty and the result is not remembered. A freeze uses its new id,
    // so the next measurement of that id with the same options can already come from memory.
    request.reuseKey = keyFor (request.captureId, arguments);
    if (request.reuseKey.isNotEmpty())
        request.fingerprint = rack.chain.paramFingerprint();
    return {};
}

// Turns the renderer's result into the answer and remembers it when it may be reused. It uses the
// request's revision and times, so the same request that prepareCapture filled has to be passed.
juce::var ToolDispatcher::finishCapture (CaptureRequest& request, const juce::var& result, const juce::String& error)
{
    if (error.isNotEmpty())
        return fail (error);
    if (! isObject (result))
        return fail ("the capture could not be rendered");

    // The result is const, but its object is shared by reference, so what is added here appears in
    // the answer.
    auto* object = result.getDynamicObject();
    object->setProperty ("revision", (juce::int64) request.startRevision);
    // A result the renderer has already marked stale keeps its own reason.
    if (rackRevision != request.startRevision && ! (result["stale"].isBool() && (bool) result["stale"]))
    {
        object->setProperty ("stale", true);
        object->setProperty ("stale_reason", "the rack revision moved while the capture rendered");
    }
    if (! request.clip.segments.empty())
    {
        object->setProperty ("segments", segmentsVar (request.clip));
        // More than one segment means that the clip was put together from separate stretches and
        // did not sound in one go.
        object->setProperty ("joined", request.clip.segments.size() > 1);
    }
    object->setProperty ("capture", captureVar());
    if (request.captureId.isNotEmpty())
    {
        object->setProperty ("capture_id", request.captureId);
        object->setProperty ("frozen", request.frozen);
    }

    double classifyHere = 0.0;
    // A clip that was classified on the worker is not classified again; only the work done here
    // counts as message thread time.
    if (request.classify && ! request.classifiedOnWorker)
    {
        const auto began = nowMs();
        object->setProperty ("source_guess", classifyClip (request.clip, object));
        classifyHere = nowMs() - began;
    }

    if (auto* timing = result["timing_ms"].getDynamicObject())
    {
        // The reference points into the object that is changed below, so its number is taken out
        // before any property is set. A missing or non-numeric value counts as 0.
        const auto& before = timing->getProperty ("message_thread");
        const auto messageThread = before.isInt() || before.isInt64() || before.isDouble() ? (double) before : 0.0;
        timing->setProperty ("capture_copy", tenth (request.copyMs));
        timing->setProperty ("classify", tenth (request.classifiedOnWorker ? request.classifyMs : classifyHere));
        timing->setProperty ("total", tenth (nowMs() - request.startMs));
        // Adds what was spent outside the renderer: 2.0 ms reported there, 1.5 ms of copying and
        // 0.5 ms of classifying make 4.0.
        timing->setProperty ("message_thread", tenth (messageThread + request.copyMs + classifyHere));
    }

    auto answer = ok (result);

    const auto* degraded = result["degraded"].getArray();
    // Only a complete result is worth repeating: a stale or degraded one could come out better
    // next time, so it leaves the remembered answer as it is.
    if (request.reuseKey.isNotEmpty() && ! (result["stale"].isBool() && (bool) result["stale"])
        && (degraded == nullptr || degraded->isEmpty()))
    {
        lastCaptureKey = request.reuseKey;
        // The fingerprint and revision belong to the moment before the render, the state that this
        // result describes.
        lastCaptureRevision = request.startRevision;
        lastCaptureFingerprint = request.fingerprint;
        // A deep copy, so that later changes to the answer sent out do not reach the remembered
        // one.
        lastCaptureAnswer = answer.clone();
    }
    return answer;
}

// Answers from memory when the capture, the options, the rack revision and the parameter
// fingerprint all match the last remembered measurement. Only one answer is kept, so measuring
// another capture replaces it. Void means that a render is needed.
juce::var ToolDispatcher::reusedCapture (const juce::var& arguments) const
{
    const auto key = reuseKeyFor (arguments);
    if (key.isEmpty() || key != lastCaptureKey || lastCaptureRevision != rackRevision
        || lastCaptureFingerprint != rack.chain.paramFingerprint())
        return {};
    juce::String id;
    stringArg (arguments, "capture_id", id);
    id = id.trim();
    // The capture must still be in the frozen list. If it has been dropped, this gives void and
    // prepareCapture then reports the id as expired.
    for (const auto& f : frozen)
    {
        if (f.id != id)
            continue;
        auto answer = lastCaptureAnswer.clone();
        if (auto* result = answer["result"].getDynamicObject())
        {
            // These parts depend on the present moment, such as the age of the audio, so they are
            // made anew in the copy while the measured values stay.
            result->setProperty ("capture", captureVar());
            result->setProperty ("frozen", frozenVar (f));
            result->setProperty ("reused", true);
        }
        return answer;
    }
    return {};
}

juce::String ToolDispatcher::keyFor (const juce::String& captureId, const juce::var& arguments)
{
    if (captureId.isEmpty() || ! isObject (arguments))
        return {};
    // The seconds go in as they were given, so a call without them and one that spells out the
    // clip's full length have different keys. Id "cap-3-1f" with 4 seconds and classification
    // gives "cap-3-1f|4|1"; without seconds the middle is empty.
    const auto seconds = arguments.hasProperty ("seconds") ? arguments["seconds"].toString() : juce::String();
    return captureId + "|" + seconds + "|" + (classifyWanted (arguments) ? "1" : "0");
}

juce::String ToolDispatcher::reuseKeyFor (const juce::var& arguments)
{
    // A freeze asks for new audio, so it is not answered from memory.
    if (! isObject (arguments) || flagArg (arguments, "freeze"))
        return {};
    juce::String id;
    stringArg (arguments, "capture_id", id);
    return keyFor (id.trim(), arguments);
}

juce::String ToolDispatcher::clipHash (const Clip& clip)
{
    // 64-bit FNV-1a over the rate, the layout and then every sample, channel by channel.
    juce::uint64 hash = 0xcbf29ce484222325ULL;
    // Counts are hashed as 32-bit values, which fixes the number of bytes each one adds. Hashing
    // the layout also separates two channels of 100 samples from one channel of 200 with the same
    // data.
    const auto channels = (juce::int32) clip.audio.getNumChannels();
    const auto samples = (juce::int32) clip.audio.getNumSamples();
    hashBytes (hash, clip.sampleRate);
    hashBytes (hash, channels);
    hashBytes (hash, samples);
    if (channels > 0 && samples != 0)
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* data = clip.audio.getReadPointer (ch);
            for (int i = 0; i < samples; ++i)
                hashBytes (hash, data[i]);
        }
    // Padded to 16 digits, because the hexadecimal text drops leading zeros and the hash should
    // have the same length each time.
    return juce::String::toHexString ((juce::int64) hash).paddedLeft ('0', 16);
}

juce::var ToolDispatcher::captureVar() const
{
    auto* object = new juce::DynamicObject();
    const auto stored = rack.capture != nullptr ? rack.capture->storedSeconds() : 0.0;
    object->setProperty ("seconds", tenth (stored));
    // An empty buffer has no newest sample to date, so the age is then given as 0.
    object->setProperty ("age_s", rack.capture != nullptr && stored > 0.0 ? tenth (rack.capture->ageMs() / 1000.0) : 0.0);
    return juce::var (object);
}

juce::var ToolDispatcher::frozenVar (const FrozenCapture& f) const
{
    const auto rate = f.clip.sampleRate;
    auto* object = new juce::DynamicObject();
    object->setProperty ("seconds", rate > 0.0 ? hundredth ((double) f.clip.audio.getNumSamples() / rate) : 0.0);
    object->setProperty ("sample_rate", rate);
    object->setProperty ("channels", f.clip.audio.getNumChannels());
    object->setProperty ("tempo_bpm", f.clip.bpm);
    // The position of the first segment stands for the clip; later segments may have come from
    // elsewhere on the timeline.
    if (! f.clip.segments.empty() && f.clip.segments.front().hostSample >= 0 && rate > 0.0)
        object->setProperty ("position_s", hundredth ((double) f.clip.segments.front().hostSample / rate));
    object->setProperty ("input_hash", f.inputHash);

    bool newer = false;
    if (rack.capture != nullptr && rack.capture->storedSeconds() > 0.0)
    {
        // The buffer's age is how long ago its newest audio came in. If that is less than the time
        // since the freeze, sound has arrived after it: frozen 5000 ms ago, an age of 200 ms gives
        // true and one of 7000 ms gives false.
        const auto age = (juce::uint32) (juce::int64) rack.capture->ageMs();
        newer = age < clock::elapsed (clock::millisecondCounter(), f.frozenAt);
    }
    object->setProperty ("newer_audio", newer);
    return juce::var (object);
}

// Guesses the source from the last three seconds of the clip, mixed to mono. A clip that is too
// short or too quiet gives an empty list, and the reason goes into `result` when one is passed.
juce::var ToolDispatcher::classifyClip (const Clip& clip, juce::DynamicObject* result)
{
    const juce::ScopedNoDenormals noDenormals;
    const auto rate = clip.sampleRate;
    const auto total = (juce::int64) clip.audio.getNumSamples();
    // At 48000 Hz a clip of 480000 samples is read from 336000 on, its last 144000. A shorter clip
    // is used whole, and an unknown rate gives none.
    const auto n = rate > 0.0 ? juce::jmin (total, (juce::int64) std::llround (3.0 * rate)) : (juce::int64) 0;

    std::vector<float> mono;
    if (rate > 0.0 && n > 0)
    {
        mono.assign ((size_t) n, 0.0f);
        const auto channels = clip.audio.getNumChannels();
        const auto offset = (int) (total - n);
        for (int ch = 0; ch < channels; ++ch)
        {
            const auto* data = clip.audio.getReadPointer (ch, offset);
            for (size_t i = 0; i < mono.size(); ++i)
                mono[i] += data[i];
        }
        // The sum is divided by the channel count, so the same signal on two channels keeps its
        // level instead of doubling and passing the level test too easily.
        const auto scale = 1.0f / (float) juce::jmax (1, channels);
        for (auto& s : mono)
            s *= scale;
    }

    // The same limits as in a live measure: a full second of audio and an RMS above 0.0001, so a
    // clip of half a second gets the note.
    if (rate > 0.0 && (double) n >= rate && rmsOf (mono.data(), mono.size()) > 1.0e-4)
        return SourceClassifier::toVar (SourceClassifier::classify (mono.data(), (int) n, rate, 5));

    if (result != nullptr)
        result->setProperty ("source_guess_note", silentNote);
    return juce::Array<juce::var>();
}

//==============================================================================
void ToolDispatcher::installMeasureTools()
{
    // The handlers take the dispatcher as a parameter and capture nothing, so the table holds no
    // pointer back to it.
    handlers["measure"] = [] (ToolDispatcher& d, const juce::var& arguments) { return d.measure (arguments); };
    handlers["audition_presets"] = [] (ToolDispatcher& d, const juce::var& arguments) {
        return d.auditionPresets (arguments);
    };
}
}
