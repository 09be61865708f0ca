#include "rack/BlockScan.h"

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif
#if defined(__x86_64__)
 #include <immintrin.h>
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

    #define DORVEL_AVX2 __attribute__ ((target ("avx2"), always_inline)) inline

    // Magnitude bits compared as integers: they are ordered as the magnitudes
    // are, and every infinity and NaN lies above the largest finite float, so one
    // maximum serves the peak and the non-finite test alike.
    DORVEL_AVX2 IntLanes8 magnitudeBitsAt (const float* data) noexcept
    {
        IntLanes8 bits;
        std::memcpy (&bits, data, sizeof (bits));
        return bits & magnitudeBits;
    }

    DORVEL_AVX2 IntLanes8 largerBits (IntLanes8 a, IntLanes8 b) noexcept { return a > b ? a : b; }

    __attribute__ ((target ("avx2")))
    void scanChannels (const float* const* channels, int c, int n, float& top, bool& bad) noexcept
    {
        // Four running maxima, so that each maximum waits for no other; one
        // fold for the whole block, whatever its channels.
        IntLanes8 m0 {}, m1 {}, m2 {}, m3 {};
        const auto whole = n - n % 32;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
            for (int i = 0; i < whole; i += 32)
            {
                m0 = largerBits (m0, magnitudeBitsAt (data + i));
                m1 = largerBits (m1, magnitudeBitsAt (data + i + 8));
                m2 = largerBits (m2, magnitudeBitsAt (data + i + 16));
                m3 = largerBits (m3, magnitudeBitsAt (data + i + 24));
            }
        }
        juce::int32 lanes[8];
        const auto m = largerBits (largerBits (m0, m1), largerBits (m2, m3));
        std::memcpy (lanes, &m, sizeof (lanes));
        juce::int32 most = 0;
        for (auto lane : lanes)
            most = lane > most ? lane : most;
        if (most > largestFiniteBits)
        {
            bad = true;
        }
        else
        {
            float largest;
            std::memcpy (&largest, &most, sizeof (largest));
            top = largest > top ? largest : top;
        }
        if (whole < n)
            for (int ch = 0; ch < c; ++ch)
                scanTail (channels[ch], whole, n, top, bad);
    }
    #undef DORVEL_AVX2

    __attribute__ ((target ("default")))
#endif
    void scanChannels (const float* const* channels, int c, int n, float& top, bool& bad) noexcept
    {
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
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
}

PeakScan scanPeak (const juce::AudioBuffer<float>& block) noexcept
{
    PeakScan result;
    if (block.hasBeenCleared())
        return result;
    scanChannels (block.getArrayOfReadPointers(), block.getNumChannels(), block.getNumSamples(), result.peak,
                  result.nonFinite);
    return result;
}

float cleanPeak (juce::AudioBuffer<float>& block, const PeakScan& scan) noexcept
{
    if (! scan.nonFinite)
        return scan.peak;
    zeroNonFinite (block);
    return peak (block);
}

namespace
{
    // The squares go into 32 running sums (sample i of every channel into sum
    // i mod 32, each channel's last n mod 32 samples into one more) that are
    // added up in a fixed order at the end, so that the result is the same
    // whichever version below computes it; and eight sums of four lanes keep
    // eight additions in flight instead of waiting on one. Magnitudes by
    // clearing the sign bit; a NaN makes the sum NaN (the caller's finite test).
    constexpr int squareLanes = 32;
    constexpr int peakLanes = 16;

    void squaresOfRest (const float* data, int from, int n, double& rest, float& top) noexcept
    {
        for (int i = from; i < n; ++i)
        {
            const auto x = data[i];
            rest += (double) x * (double) x;
            const auto a = std::abs (x);
            top = a > top ? a : top;
        }
    }

    // Halves the running sums in a tree rather than adding them one after another,
    // so that the last additions wait on five others instead of thirty-one.
    void foldSquares (double* sums, const float* peaks, double rest, float top, double& sumSquares,
                      float& largest) noexcept
    {
        for (int width = squareLanes / 2; width > 0; width /= 2)
            for (int k = 0; k < width; ++k)
                sums[k] += sums[k + width];
        rest += sums[0];
        for (int k = 0; k < peakLanes; ++k)
            top = peaks[k] > top ? peaks[k] : top;
        sumSquares = rest;
        largest = top;
    }

#if defined(DORVEL_SCAN_AVX2)
    // A float's square is exact in double precision, so the fused multiply-add
    // rounds once where a multiply and an add would: the same sums, one step fewer.
    __attribute__ ((target ("avx2,fma")))
    void squaresAndPeakOf (const float* const* channels, int c, int n, double& sumSquares, float& largest) noexcept
    {
        __m256d sums[8];
        for (auto& sum : sums)
            sum = _mm256_setzero_pd();
        auto p0 = _mm256_setzero_ps(), p1 = _mm256_setzero_ps();
        const auto magnitude = _mm256_castsi256_ps (_mm256_set1_epi32 (magnitudeBits));
        double rest = 0.0;
        float top = 0.0f;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
            int i = 0;
            for (; i + squareLanes <= n; i += squareLanes)
            {
                for (int k = 0; k < 8; ++k)
                {
                    const auto d = _mm256_cvtps_pd (_mm_loadu_ps (data + i + 4 * k));
                    sums[k] = _mm256_fmadd_pd (d, d, sums[k]);
                }
                p0 = _mm256_max_ps (p0, _mm256_and_ps (_mm256_loadu_ps (data + i), magnitude));
                p1 = _mm256_max_ps (p1, _mm256_and_ps (_mm256_loadu_ps (data + i + 8), magnitude));
                p0 = _mm256_max_ps (p0, _mm256_and_ps (_mm256_loadu_ps (data + i + 16), magnitude));
                p1 = _mm256_max_ps (p1, _mm256_and_ps (_mm256_loadu_ps (data + i + 24), magnitude));
            }
            squaresOfRest (data, i, n, rest, top);
        }
        double lanes[squareLanes];
        for (int k = 0; k < 8; ++k)
            _mm256_storeu_pd (lanes + 4 * k, sums[k]);
        float peaks[peakLanes];
        _mm256_storeu_ps (peaks, p0);
        _mm256_storeu_ps (peaks + 8, p1);
        foldSquares (lanes, peaks, rest, top, sumSquares, largest);
    }

    __attribute__ ((target ("default")))
#endif
    void squaresAndPeakOf (const float* const* channels, int c, int n, double& sumSquares, float& largest) noexcept
    {
        double lanes[squareLanes] {};
        float peaks[peakLanes] {};
        double rest = 0.0;
        float top = 0.0f;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
            int i = 0;
            for (; i + squareLanes <= n; i += squareLanes)
            {
                for (int k = 0; k < squareLanes; ++k)
                {
                    const auto x = (double) data[i + k];
                    lanes[k] += x * x;
                }
                for (int k = 0; k < squareLanes; ++k)
                {
                    const auto a = std::abs (data[i + k]);
                    auto& p = peaks[k % peakLanes];
                    p = a > p ? a : p;
                }
            }
            squaresOfRest (data, i, n, rest, top);
        }
        foldSquares (lanes, peaks, rest, top, sumSquares, largest);
    }
}

namespace
{
    void quickSquaresOfRest (const float* data, int from, int n, float& rest) noexcept
    {
        for (int i = from; i < n; ++i)
            rest += data[i] * data[i];
    }

#if defined(DORVEL_SCAN_AVX2)
    __attribute__ ((target ("avx2,fma")))
    float quickSquaresOf (const float* const* channels, int c, int n) noexcept
    {
        auto s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        float rest = 0.0f;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
            int i = 0;
            for (; i + squareLanes <= n; i += squareLanes)
            {
                const auto a = _mm256_loadu_ps (data + i), b = _mm256_loadu_ps (data + i + 8);
                const auto d = _mm256_loadu_ps (data + i + 16), e = _mm256_loadu_ps (data + i + 24);
                s0 = _mm256_fmadd_ps (a, a, s0);
                s1 = _mm256_fmadd_ps (b, b, s1);
                s2 = _mm256_fmadd_ps (d, d, s2);
                s3 = _mm256_fmadd_ps (e, e, s3);
            }
            quickSquaresOfRest (data, i, n, rest);
        }
        float lanes[squareLanes];
        _mm256_storeu_ps (lanes, s0);
        _mm256_storeu_ps (lanes + 8, s1);
        _mm256_storeu_ps (lanes + 16, s2);
        _mm256_storeu_ps (lanes + 24, s3);
        for (auto lane : lanes)
            rest += lane;
        return rest;
    }

    __attribute__ ((target ("default")))
#endif
    float quickSquaresOf (const float* const* channels, int c, int n) noexcept
    {
        float lanes[squareLanes] {};
        float rest = 0.0f;
        for (int ch = 0; ch < c; ++ch)
        {
            const auto* data = channels[ch];
            int i = 0;
            for (; i + squareLanes <= n; i += squareLanes)
                for (int k = 0; k < squareLanes; ++k)
                    lanes[k] += data[i + k] * data[i + k];
            quickSquaresOfRest (data, i, n, rest);
        }
        for (auto lane : lanes)
            rest += lane;
        return rest;
    }
}

float quickSumSquares (const juce::AudioBuffer<float>& block) noexcept
{
    if (block.hasBeenCleared())
        return 0.0f;
    return quickSquaresOf (block.getArrayOfReadPointers(), block.getNumChannels(), block.getNumSamples());
}

void squaresAndPeak (const juce::AudioBuffer<float>& block, double& sumSquares, float& largest) noexcept
{
    sumSquares = 0.0;
    largest = 0.0f;
    if (block.hasBeenCleared())
        return;
    squaresAndPeakOf (block.getArrayOfReadPointers(), block.getNumChannels(), block.getNumSamples(), sumSquares, largest);
}
}
