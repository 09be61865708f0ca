#include "rack/BlockScan.h"

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace dorvel::blockscan
{
// The loops work on eight samples at a time in independent lanes, so that the
// compiler turns them into vector operations; the remainder goes one by one.

bool anyNonFinite (const float* samples, int count) noexcept
{
    int i = 0;
#if defined(__SSE2__)
    // Eight samples a step: a lane whose exponent bits are all set marks the block.
    const auto exponent = _mm_set1_epi32 (0x7f800000);
    auto hits = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8)
    {
        const auto a = _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (samples + i)), exponent);
        const auto b = _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (samples + i + 4)), exponent);
        hits = _mm_or_si128 (hits, _mm_or_si128 (_mm_cmpeq_epi32 (a, exponent), _mm_cmpeq_epi32 (b, exponent)));
    }
    if (_mm_movemask_epi8 (hits) != 0)
        return true;
#else
    constexpr juce::uint32 exponent = 0x7f800000u;
    for (; i + 8 <= count; i += 8)
    {
        juce::uint32 lanes[8];
        std::memcpy (lanes, samples + i, sizeof (lanes));
        juce::uint32 hit = 0;
        for (int k = 0; k < 8; ++k)
            hit |= (lanes[k] & exponent) == exponent ? 1u : 0u;
        if (hit != 0)
            return true;
    }
#endif
    for (; i < count; ++i)
        if (isNonFinite (samples[i]))
            return true;
    return false;
}

bool anyNonFinite (const juce::AudioBuffer<float>& block) noexcept
{
    if (block.hasBeenCleared())
        return false;
    const auto n = block.getNumSamples();
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        if (anyNonFinite (block.getReadPointer (ch), n))
            return true;
    return false;
}

bool zeroNonFinite (juce::AudioBuffer<float>& block) noexcept
{
    if (! anyNonFinite (block))
        return false;
    const auto n = block.getNumSamples();
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        if (! anyNonFinite (block.getReadPointer (ch), n))
            continue;
        auto* data = block.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            if (isNonFinite (data[i]))
                data[i] = 0.0f;
    }
    block.setNotClear();
    return true;
}

float peak (const juce::AudioBuffer<float>& block) noexcept
{
    if (block.getNumSamples() == 0)
        return 0.0f;
    return block.getMagnitude (0, block.getNumSamples());
}

namespace
{
    // The scans below find the peak and the non-finite mark of one channel. A
    // magnitude (the bits without the sign) above the largest finite float's is
    // an infinity or a NaN; for finite samples the larger magnitude is an exact
    // maximum, so the result does not depend on the vector width.
    constexpr juce::int32 magnitudeBits = 0x7fffffff;
    constexpr juce::int32 largestFiniteBits = 0x7f7fffff;

    void scanTail (const float* data, int from, int n, float& top, bool& bad) noexcept
    {
        for (int i = from; i < n; ++i)
        {
            bad = bad || isNonFinite (data[i]);
            const auto a = std::abs (data[i]);
            top = a > top ? a : top;
        }
    }

    template <typename Peaks, typename Hits>
    void foldLanes (const Peaks& peaks, const Hits& hits, int count, float& top, bool& bad) noexcept
    {
        float p[8];
        juce::int32 h[8];
        std::memcpy (p, &peaks, sizeof (float) * (size_t) count);
        std::memcpy (h, &hits, sizeof (float) * (size_t) count);
        for (int k = 0; k < count; ++k)
        {
            bad = bad || h[k] != 0;
            top = p[k] > top ? p[k] : top;
        }
    }

// (Not under ThreadSanitizer: the loader runs the version picker before that
// sanitizer's run-time is set up, and the instrumented picker crashes there.)
#if defined(__x86_64__) && defined(__GNUC__) && ! defined(__clang__) && ! defined(__SANITIZE_THREAD__)
 #define DORVEL_SCAN_AVX2 1
    // Eight samples a step in one AVX2 register, for processors that have it;
    // the loader picks this or the baseline version below (function multi-versioning).
    using IntLanes8 = juce::int32 __attribute__ ((vector_size (32)));
    using FloatLanes8 = float __attribute__ ((vector_size (32)));

    #define DORVEL_AVX2 __attribute__ ((target ("avx2"), always_inline)) inline

    DORVEL_AVX2 FloatLanes8 magnitudesAt (const float* data, IntLanes8& hits) noexcept
    {
        IntLanes8 bits;
        std::memcpy (&bits, data, sizeof (bits));
        bits &= magnitudeBits;
        hits |= bits > largestFiniteBits;
        return (FloatLanes8) bits;
    }

    DORVEL_AVX2 FloatLanes8 larger (FloatLanes8 a, FloatLanes8 b) noexcept { return a > b ? a : b; }

    __attribute__ ((target ("avx2")))
    void scanChannel (const float* data, int n, float& top, bool& bad) noexcept
    {
        // Four running maxima, so that each maximum waits for no other.
        FloatLanes8 p0 {}, p1 {}, p2 {}, p3 {};
        IntLanes8 hits {};
        int i = 0;
        for (; i + 32 <= n; i += 32)
        {
            p0 = larger (p0, magnitudesAt (data + i, hits));
            p1 = larger (p1, magnitudesAt (data + i + 8, hits));
            p2 = larger (p2, magnitudesAt (data + i + 16, hits));
            p3 = larger (p3, magnitudesAt (data + i + 24, hits));
        }
        for (; i + 8 <= n; i += 8)
            p0 = larger (p0, magnitudesAt (data + i, hits));
        foldLanes (larger (larger (p0, p1), larger (p2, p3)), hits, 8, top, bad);
        scanTail (data, i, n, top, bad);
    }
    #undef DORVEL_AVX2

    __attribute__ ((target ("default")))
#endif
    void scanChannel (const float* data, int n, float& top, bool& bad) noexcept
    {
        int i = 0;
#if defined(__SSE2__)
        // Four samples a register, four running maxima.
        const auto magnitude = _mm_set1_epi32 (magnitudeBits);
        const auto largestFinite = _mm_set1_epi32 (largestFiniteBits);
        auto p0 = _mm_setzero_ps(), p1 = _mm_setzero_ps(), p2 = _mm_setzero_ps(), p3 = _mm_setzero_ps();
        auto hits = _mm_setzero_si128();
        auto magnitudes = [&] (int at)
        {
            const auto bits = _mm_and_si128 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (data + at)), magnitude);
            hits = _mm_or_si128 (hits, _mm_cmpgt_epi32 (bits, largestFinite));
            return _mm_castsi128_ps (bits);
        };
        for (; i + 16 <= n; i += 16)
        {
            p0 = _mm_max_ps (p0, magnitudes (i));
            p1 = _mm_max_ps (p1, magnitudes (i + 4));
            p2 = _mm_max_ps (p2, magnitudes (i + 8));
            p3 = _mm_max_ps (p3, magnitudes (i + 12));
        }
        for (; i + 4 <= n; i += 4)
            p0 = _mm_max_ps (p0, magnitudes (i));
        foldLanes (_mm_max_ps (_mm_max_ps (p0, p1), _mm_max_ps (p2, p3)), hits, 4, top, bad);
#endif
        scanTail (data, i, n, top, bad);
    }
}

PeakScan scanPeak (const juce::AudioBuffer<float>& block) noexcept
{
    PeakScan result;
    if (block.hasBeenCleared())
        return result;
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        scanChannel (block.getReadPointer (ch), block.getNumSamples(), result.peak, result.nonFinite);
    return result;
}

float cleanPeak (juce::AudioBuffer<float>& block, const PeakScan& scan) noexcept
{
    if (! scan.nonFinite)
        return scan.peak;
    zeroNonFinite (block);
    return peak (block);
}

void squaresAndPeak (const juce::AudioBuffer<float>& block, double& sumSquares, float& largest) noexcept
{
    sumSquares = 0.0;
    largest = 0.0f;
    if (block.hasBeenCleared())
        return;

    const auto n = block.getNumSamples();
    double sum = 0.0;
    float top = 0.0f;
#if defined(__SSE2__)
    // Squares in double precision, two lanes per register; magnitudes by
    // clearing the sign bit. A NaN makes the sum NaN (the caller's finite test).
    const auto magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    auto s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    auto peaks = _mm_setzero_ps();
#else
    double sums[8] = {};
    float peaks[8] = {};
#endif
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        const auto* data = block.getReadPointer (ch);
        int i = 0;
#if defined(__SSE2__)
        for (; i + 8 <= n; i += 8)
        {
            const auto a = _mm_loadu_ps (data + i);
            const auto b = _mm_loadu_ps (data + i + 4);
            const auto a0 = _mm_cvtps_pd (a), a1 = _mm_cvtps_pd (_mm_movehl_ps (a, a));
            const auto b0 = _mm_cvtps_pd (b), b1 = _mm_cvtps_pd (_mm_movehl_ps (b, b));
            s0 = _mm_add_pd (s0, _mm_mul_pd (a0, a0));
            s1 = _mm_add_pd (s1, _mm_mul_pd (a1, a1));
            s2 = _mm_add_pd (s2, _mm_mul_pd (b0, b0));
            s3 = _mm_add_pd (s3, _mm_mul_pd (b1, b1));
            peaks = _mm_max_ps (peaks, _mm_max_ps (_mm_and_ps (a, magnitude), _mm_and_ps (b, magnitude)));
        }
#else
        for (; i + 8 <= n; i += 8)
        {
            for (int k = 0; k < 8; ++k)
            {
                const auto x = data[i + k];
                sums[k] += (double) x * (double) x;
                const auto a = std::abs (x);
                peaks[k] = a > peaks[k] ? a : peaks[k];
            }
        }
#endif
        for (; i < n; ++i)
        {
            const auto x = data[i];
            sum += (double) x * (double) x;
            const auto a = std::abs (x);
            top = a > top ? a : top;
        }
    }
#if defined(__SSE2__)
    double lanes[2];
    _mm_storeu_pd (lanes, _mm_add_pd (_mm_add_pd (s0, s1), _mm_add_pd (s2, s3)));
    sum += lanes[0] + lanes[1];
    float tops[4];
    _mm_storeu_ps (tops, peaks);
    for (auto t : tops)
        top = t > top ? t : top;
#else
    for (int k = 0; k < 8; ++k)
    {
        sum += sums[k];
        top = peaks[k] > top ? peaks[k] : top;
    }
#endif
    sumSquares = sum;
    largest = top;
}
}
