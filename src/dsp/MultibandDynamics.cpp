#include "dsp/MultibandDynamics.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define KVM_MB_SSE2 1
#else
#define KVM_MB_SSE2 0
#endif

namespace kvm
{

namespace
{
constexpr double kSmoothingSeconds = 0.02;
constexpr double kMinAttackMs = 0.1;
constexpr double kMinReleaseMs = 5.0;

// Below this reduction 10^(-gr/20) rounds to exactly 1.0f, so the power is skipped.
constexpr float kUnityGr = 1.0e-7f;
// Relative margin under the knee start: far larger than the rounding of the
// level in dB, so a level under the floor is certainly under the knee.
constexpr double kKneeFloorMargin = 1.0e-4;

constexpr double kLn10 = 2.302585092994045684;
// Well above the relative error of exp(x * ln 10) against pow(10, x) (a few
// 1e-15 for |x| <= 6), far below the spacing of floats.
constexpr double kExpTolerance = 1.0e-14;

// dbToGain(-gr), bit for bit, mostly without the costly pow: exp() lands within
// kExpTolerance of the exact power, and when the whole interval rounds to one
// float that float is the answer. Otherwise (about once in 10^7) pow decides.
inline float reductionToGain(float gr) noexcept
{
    if (gr >= 0.0f && gr < kUnityGr)
        return 1.0f;
    const double db = static_cast<double>(-gr);
    if (db <= kSilenceDb)
        return 0.0f;
    if (db <= 0.0) // the error bound holds for reductions of 0..120 dB
    {
        const double e = std::exp(db / 20.0 * kLn10);
        const float low = static_cast<float>(e * (1.0 - kExpTolerance));
        const float high = static_cast<float>(e * (1.0 + kExpTolerance));
        if (low == high)
            return low;
    }
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

#if KVM_MB_SSE2
// One Biquad section on both channels with shared coefficients: the arithmetic
// of Biquad::process in the two lanes of an SSE2 register (the same IEEE
// multiplies, adds and roundings, lane by lane).
struct StereoSection
{
    __m128d b0, b1, b2, a1, a2; // coefficients, as in Biquad, in both lanes
    __m128d z1;                 // left, right: first state variable
    __m128d z2;                 // left, right: second state variable

    void load(const Biquad& l, const Biquad& r) noexcept
    {
        b0 = _mm_set1_pd(l.b0);
        b1 = _mm_set1_pd(l.b1);
        b2 = _mm_set1_pd(l.b2);
        a1 = _mm_set1_pd(l.a1);
        a2 = _mm_set1_pd(l.a2);
        z1 = _mm_setr_pd(l.z1, r.z1);
        z2 = _mm_setr_pd(l.z2, r.z2);
    }

    void store(Biquad& l, Biquad& r) const noexcept
    {
        _mm_storel_pd(&l.z1, z1);
        _mm_storeh_pd(&r.z1, z1);
        _mm_storel_pd(&l.z2, z2);
        _mm_storeh_pd(&r.z2, z2);
    }

    // Left and right in the two low float lanes, in and out.
    __m128 process(__m128 x) noexcept
    {
        const __m128d in = _mm_cvtps_pd(x);
        const __m128d out = _mm_add_pd(_mm_mul_pd(b0, in), z1);
        z1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1, in), _mm_mul_pd(a1, out)), z2);
        z2 = _mm_sub_pd(_mm_mul_pd(b2, in), _mm_mul_pd(a2, out));
        return _mm_cvtpd_ps(out);
    }
};

// ThreeBandSplit::split for both channels at once, on working copies of the
// two splits' state. Both splits always hold the same coefficients.
class StereoSplit
{
public:
    StereoSplit(ThreeBandSplit& l, ThreeBandSplit& r) noexcept : left(l), right(r)
    {
        aLow1.load(l.a.lp1, r.a.lp1);
        aLow2.load(l.a.lp2, r.a.lp2);
        aHigh1.load(l.a.hp1, r.a.hp1);
        aHigh2.load(l.a.hp2, r.a.hp2);
        bLow1.load(l.b.lp1, r.b.lp1);
        bLow2.load(l.b.lp2, r.b.lp2);
        bHigh1.load(l.b.hp1, r.b.hp1);
        bHigh2.load(l.b.hp2, r.b.hp2);
        allPass.load(l.allPass, r.allPass);
    }

    // Hands the state back to the two splits.
    void writeBack() noexcept
    {
        aLow1.store(left.a.lp1, right.a.lp1);
        aLow2.store(left.a.lp2, right.a.lp2);
        aHigh1.store(left.a.hp1, right.a.hp1);
        aHigh2.store(left.a.hp2, right.a.hp2);
        bLow1.store(left.b.lp1, right.b.lp1);
        bLow2.store(left.b.lp2, right.b.lp2);
        bHigh1.store(left.b.hp1, right.b.hp1);
        bHigh2.store(left.b.hp2, right.b.hp2);
        allPass.store(left.allPass, right.allPass);
    }

    StereoSplit(const StereoSplit&) = delete;
    StereoSplit& operator=(const StereoSplit&) = delete;

    void split(float l, float r, float (&bandL)[3], float (&bandR)[3]) noexcept
    {
        const __m128 in = _mm_setr_ps(l, r, 0.0f, 0.0f);
        const __m128 lowA = aLow2.process(aLow1.process(in));
        const __m128 highA = aHigh2.process(aHigh1.process(in));
        alignas(16) float bands[3][4];
        _mm_store_ps(bands[0], allPass.process(lowA));
        _mm_store_ps(bands[1], bLow2.process(bLow1.process(highA)));
        _mm_store_ps(bands[2], bHigh2.process(bHigh1.process(highA)));
        for (int j = 0; j < 3; ++j)
        {
            bandL[j] = bands[j][0];
            bandR[j] = bands[j][1];
        }
    }

private:
    ThreeBandSplit& left;  // left channel's split, updated by writeBack
    ThreeBandSplit& right; // right channel's split, updated by writeBack
    StereoSection aLow1, aLow2, aHigh1, aHigh2; // low/mid crossover
    StereoSection bLow1, bLow2, bHigh1, bHigh2; // mid/high crossover
    StereoSection allPass;                      // low-band phase match
};
#else
// Portable fallback: the two splits one after the other.
class StereoSplit
{
public:
    StereoSplit(ThreeBandSplit& l, ThreeBandSplit& r) noexcept : left(l), right(r) {}

    void split(float l, float r, float (&bandL)[3], float (&bandR)[3]) noexcept
    {
        left.split(l, bandL[0], bandL[1], bandL[2]);
        right.split(r, bandR[0], bandR[1], bandR[2]);
    }

    void writeBack() noexcept {}

private:
    ThreeBandSplit& left;  // left channel's split
    ThreeBandSplit& right; // right channel's split
};
#endif

// Reduction in dB (positive) for a level x: soft knee 6 dB wide centred on the
// threshold; slope = 1 - 1 / ratio, for ratios above 1.
inline float kneeReduction(float x, float threshold, float slope) noexcept
{
    const float o = x - threshold;
    if (o < -3.0f)
        return 0.0f;
    if (o <= 3.0f)
        return (o + 3.0f) * (o + 3.0f) * slope / 12.0f;
    return o * slope;
}
} // namespace

MultibandDynamics::MultibandDynamics() noexcept
{
    prepare(sampleRate);
}

void MultibandDynamics::prepare(double fs) noexcept
{
    sampleRate = fs;
    designedLowMid = -1.0f;
    designedMidHigh = -1.0f;
    for (auto& smoother : makeup)
        smoother.setTime(kSmoothingSeconds, sampleRate);
    mix.setTime(kSmoothingSeconds, sampleRate);

    designCrossovers();
    for (int j = 0; j < kBands; ++j)
    {
        const auto b = static_cast<size_t>(j);
        designTimeConstants(j, settings.mbAttack[b], settings.mbRelease[b]);
        designKneeFloor(j, settings.mbThr[b]);
    }
    reset();
}

void MultibandDynamics::designCrossovers() noexcept
{
    // The split keeps the upper crossover at least 1.25x the lower one.
    for (auto& split : splits)
        split.design(sampleRate, static_cast<double>(settings.mbLowMid), static_cast<double>(settings.mbMidHigh));
    designedLowMid = settings.mbLowMid;
    designedMidHigh = settings.mbMidHigh;
}

void MultibandDynamics::designTimeConstants(int band, float attackMs, float releaseMs) noexcept
{
    const double attack = std::max(static_cast<double>(attackMs), kMinAttackMs);
    const double release = std::max(static_cast<double>(releaseMs), kMinReleaseMs);
    attackCoef[band] = static_cast<float>(std::exp(-1.0 / (attack * 0.001 * sampleRate)));
    releaseCoef[band] = static_cast<float>(std::exp(-1.0 / (release * 0.001 * sampleRate)));
}

void MultibandDynamics::designKneeFloor(int band, float threshold) noexcept
{
    const double kneeStart = static_cast<double>(threshold) - 3.0;
    kneeFloor[band] = static_cast<float>(std::pow(10.0, kneeStart / 20.0) * (1.0 - kKneeFloorMargin));
}

void MultibandDynamics::updateSettings(const DynamicsSettings& newSettings) noexcept
{
    for (int j = 0; j < kBands; ++j)
    {
        const auto b = static_cast<size_t>(j);
        if (newSettings.mbAttack[b] != settings.mbAttack[b] || newSettings.mbRelease[b] != settings.mbRelease[b])
            designTimeConstants(j, newSettings.mbAttack[b], newSettings.mbRelease[b]);
        if (newSettings.mbThr[b] != settings.mbThr[b])
            designKneeFloor(j, newSettings.mbThr[b]);
    }
    settings = newSettings;
    // Filter state is kept, so a moving crossover does not click.
    if (settings.mbLowMid != designedLowMid || settings.mbMidHigh != designedMidHigh)
        designCrossovers();
}

void MultibandDynamics::reset() noexcept
{
    for (auto& split : splits)
        split.reset();
    for (int j = 0; j < kBands; ++j)
    {
        const auto b = static_cast<size_t>(j);
        bandGr[b] = 0.0f;
        publishedGr[b] = 0.0f;
        cachedGr[j] = 0.0f;
        cachedGain[j] = 1.0f;
        makeup[j].setCurrent(dbToGain(settings.mbGain[b]));
    }
    mix.setCurrent(settings.mbMix);
}

void MultibandDynamics::process(float* left, float* right, int n) noexcept
{
    if (n > 0)
    {
        const bool solo = settings.mbSolo[0] || settings.mbSolo[1] || settings.mbSolo[2];
        if (solo)
            run<true>(left, right, n);
        else
            run<false>(left, right, n);
    }
    publishedGr = bandGr;
}

template <bool Solo>
void MultibandDynamics::run(float* left, float* right, int n) noexcept
{
    float makeupTarget[3];
    float threshold[3];
    float slope[3];
    bool compress[3]; // ratio above 1: the curve applies
    bool audible[3];  // band reaches the wet sum
    for (int j = 0; j < kBands; ++j)
    {
        const auto b = static_cast<size_t>(j);
        makeupTarget[j] = dbToGain(settings.mbGain[b]);
        threshold[j] = settings.mbThr[b];
        compress[j] = !(settings.mbRatio[b] <= 1.0f);
        slope[j] = 1.0f - 1.0f / settings.mbRatio[b];
        audible[j] = !Solo || settings.mbSolo[b];
    }
    const float mixTarget = settings.mbMix;

    // Working copies: the audio pointers could alias the members, which would
    // force a reload of every float state value after each store.
    float gr[3] = { bandGr[0], bandGr[1], bandGr[2] };
    float grOfGain[3] = { cachedGr[0], cachedGr[1], cachedGr[2] };
    float reductionGain[3] = { cachedGain[0], cachedGain[1], cachedGain[2] };
    float makeupValue[3] = { makeup[0].current, makeup[1].current, makeup[2].current };
    float mixValue = mix.current;

    StereoSplit stereoSplit(splits[0], splits[1]);

    for (int i = 0; i < n; ++i)
    {
        float bandL[3];
        float bandR[3];
        stereoSplit.split(left[i], right[i], bandL, bandR);

        float dryL = 0.0f;
        float dryR = 0.0f;
        float wetL = 0.0f;
        float wetR = 0.0f;
        for (int j = 0; j < kBands; ++j)
        {
            // Stereo-linked peak level; levels under the knee need no logarithm.
            const float p = std::max(std::fabs(bandL[j]), std::fabs(bandR[j]));
            float target = 0.0f;
            if (compress[j] && !(p < kneeFloor[j] && static_cast<double>(p) > kSilenceGain))
                target = kneeReduction(gainToDb(p), threshold[j], slope[j]);

            const float c = target > gr[j] ? attackCoef[j] : releaseCoef[j];
            gr[j] = (gr[j] - target) * c + target;

            if (gr[j] != grOfGain[j])
            {
                grOfGain[j] = gr[j];
                reductionGain[j] = reductionToGain(gr[j]);
            }
            makeupValue[j] = (makeupValue[j] - makeupTarget[j]) * makeup[j].coefficient + makeupTarget[j];
            const float gain = makeupValue[j] * reductionGain[j];

            dryL += bandL[j];
            dryR += bandR[j];
            if (audible[j])
            {
                wetL += gain * bandL[j];
                wetR += gain * bandR[j];
            }
        }

        if constexpr (Solo)
        {
            // The mix is ignored and its smoother holds still.
            left[i] = wetL;
            right[i] = wetR;
        }
        else
        {
            mixValue = (mixValue - mixTarget) * mix.coefficient + mixTarget;
            left[i] = dryL + mixValue * (wetL - dryL);
            right[i] = dryR + mixValue * (wetR - dryR);
        }
    }

    for (int j = 0; j < kBands; ++j)
    {
        bandGr[static_cast<size_t>(j)] = gr[j];
        cachedGr[j] = grOfGain[j];
        cachedGain[j] = reductionGain[j];
        makeup[j].current = makeupValue[j];
    }
    mix.current = mixValue;
    stereoSplit.writeBack();
}

} // namespace kvm
