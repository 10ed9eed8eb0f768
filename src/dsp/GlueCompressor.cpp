#include "dsp/GlueCompressor.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
constexpr double kSmoothingSeconds = 0.02;
constexpr double kAutoRiseSeconds = 0.4;
constexpr double kAutoFallSeconds = 1.5;
constexpr double kAutoFastReleaseMs = 120.0;
constexpr double kMinAttackMs = 0.05;
constexpr double kMinSideChainHz = 20.0;
constexpr float kSideChainOffHz = 20.5f;
constexpr double kSideChainQ = 0.70710678; // alpha = sin(w) / 1.41421356
constexpr float kHalfKneeDb = 3.0f;

// Below the knee start by more than this factor (about 0.009 dB) the level in
// dB is certain to round below the knee, so skipping the logarithm cannot
// change the result.
constexpr double kKneeStartMargin = 0.999;
// The detector floors quiet peaks at -120 dB; for thresholds this low that
// floor lies inside the knee and the shortcut would be wrong.
constexpr double kLowestShortcutThresholdDb = -116.0;

inline float onePoleCoef(double samples) noexcept
{
    return static_cast<float>(std::exp(-1.0 / samples));
}

// Soft knee 6 dB wide, centred on the threshold; slope = 1 - 1 / ratio.
inline float kneeReduction(float levelDb, float thresholdDb, float slope) noexcept
{
    const float o = levelDb - thresholdDb;
    if (o < -kHalfKneeDb)
        return 0.0f;
    if (o <= kHalfKneeDb)
    {
        const float k = o + kHalfKneeDb;
        return k * k * slope / 12.0f;
    }
    return o * slope;
}
} // namespace

GlueCompressor::GlueCompressor() noexcept
{
    prepare(sampleRate);
}

void GlueCompressor::prepare(double fs) noexcept
{
    sampleRate = fs;
    makeup.setTime(kSmoothingSeconds, sampleRate);
    mix.setTime(kSmoothingSeconds, sampleRate);
    autoRiseCoef = onePoleCoef(kAutoRiseSeconds * sampleRate);
    autoFallCoef = onePoleCoef(kAutoFallSeconds * sampleRate);
    designSideChain();
    computeTimeConstants();
    computeKneeStart();
    reset();
}

void GlueCompressor::designSideChain() noexcept
{
    const double hz = std::max(static_cast<double>(settings.glueScHpf), kMinSideChainHz);
    for (auto& section : sideChain)
        designHighPass(section, sampleRate, hz, kSideChainQ);
}

void GlueCompressor::computeTimeConstants() noexcept
{
    const double attackMs = std::max(static_cast<double>(settings.glueAttack), kMinAttackMs);
    const double releaseMs = settings.glueRelease > 0.0f ? static_cast<double>(settings.glueRelease) : kAutoFastReleaseMs;
    attackCoef = onePoleCoef(attackMs * 0.001 * sampleRate);
    releaseCoef = onePoleCoef(releaseMs * 0.001 * sampleRate);
}

void GlueCompressor::computeKneeStart() noexcept
{
    const double threshold = static_cast<double>(settings.glueThreshold);
    kneeStartLinear = threshold > kLowestShortcutThresholdDb
                          ? std::pow(10.0, (threshold - static_cast<double>(kHalfKneeDb)) / 20.0) * kKneeStartMargin
                          : 0.0;
}

void GlueCompressor::updateSettings(const GlueSettings& s) noexcept
{
    const bool timesChanged = s.glueAttack != settings.glueAttack || s.glueRelease != settings.glueRelease;
    const bool sideChainChanged = s.glueScHpf != settings.glueScHpf;
    const bool thresholdChanged = s.glueThreshold != settings.glueThreshold;
    settings = s;
    if (timesChanged)
        computeTimeConstants();
    if (sideChainChanged)
        designSideChain();
    if (thresholdChanged)
        computeKneeStart();
}

void GlueCompressor::reset() noexcept
{
    for (auto& section : sideChain)
        section.reset();
    fastGr = 0.0f;
    slowGr = 0.0f;
    currentGr = 0.0f;
    makeup.setCurrent(dbToGain(settings.glueMakeup));
    mix.setCurrent(settings.glueMix);
}

void GlueCompressor::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;

    // One loop per combination of the switches, so the sample loop has no
    // branches on settings.
    using Runner = void (GlueCompressor::*)(float*, float*, int) noexcept;
    static constexpr Runner runners[8] = {
        &GlueCompressor::run<false, false, false>, &GlueCompressor::run<false, false, true>,
        &GlueCompressor::run<false, true, false>,  &GlueCompressor::run<false, true, true>,
        &GlueCompressor::run<true, false, false>,  &GlueCompressor::run<true, false, true>,
        &GlueCompressor::run<true, true, false>,   &GlueCompressor::run<true, true, true>,
    };
    const bool filter = settings.glueScHpf > kSideChainOffHz;
    const bool autoRelease = !(settings.glueRelease > 0.0f);
    const bool compress = !(settings.glueRatio <= 1.0f);
    const int index = (filter ? 4 : 0) + (autoRelease ? 2 : 0) + (compress ? 1 : 0);
    (this->*runners[index])(left, right, n);
}

template <bool Filter, bool Auto, bool Compress>
void GlueCompressor::run(float* left, float* right, int n) noexcept
{
    const float makeupTarget = dbToGain(settings.glueMakeup);
    const float mixTarget = settings.glueMix;
    const float threshold = settings.glueThreshold;
    const float slope = 1.0f - 1.0f / settings.glueRatio;
    const double kneeStart = kneeStartLinear;
    const float attack = attackCoef;
    const float release = releaseCoef;
    const float rise = autoRiseCoef;
    const float fall = autoFallCoef;

    // Working copies, written back after the loop.
    Biquad scLeft = sideChain[0];
    Biquad scRight = sideChain[1];
    ParamSmoother makeupGain = makeup;
    ParamSmoother wet = mix;
    float fast = fastGr;
    float slow = slowGr;
    float gr = currentGr;

    // The reduction often repeats (mostly 0 dB); its linear gain is reused then.
    float cachedGr = 0.0f;
    float cachedGain = 1.0f;

    for (int i = 0; i < n; ++i)
    {
        const float l = left[i];
        const float r = right[i];

        float target = 0.0f;
        if constexpr (Compress)
        {
            float sl = l;
            float sr = r;
            if constexpr (Filter)
            {
                sl = scLeft.process(l);
                sr = scRight.process(r);
            }
            const float peak = std::max(std::fabs(sl), std::fabs(sr));
            if (!(static_cast<double>(peak) < kneeStart))
                target = kneeReduction(gainToDb(peak), threshold, slope);
        }
        else if constexpr (Filter)
        {
            // The detector is unused, but the filter keeps tracking the input.
            scLeft.process(l);
            scRight.process(r);
        }

        fast = (fast - target) * (target > fast ? attack : release) + target;
        if constexpr (Auto)
        {
            slow = (slow - fast) * (fast > slow ? rise : fall) + fast;
            gr = std::max(fast, slow);
        }
        else
        {
            gr = fast;
        }

        if (gr != cachedGr)
        {
            cachedGr = gr;
            cachedGain = dbToGain(-gr);
        }
        const float g = makeupGain.next(makeupTarget) * cachedGain;
        const float w = wet.next(mixTarget);
        left[i] = l + w * (g * l - l);
        right[i] = r + w * (g * r - r);
    }

    sideChain[0] = scLeft;
    sideChain[1] = scRight;
    makeup = makeupGain;
    mix = wet;
    fastGr = fast;
    slowGr = slow;
    currentGr = gr;
}

} // namespace kvm
