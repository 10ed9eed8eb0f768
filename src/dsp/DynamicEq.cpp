#include "dsp/DynamicEq.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kvm
{

namespace
{
constexpr float kMinAppliedDb = 0.01f;    // below this a band's peak sections are skipped
constexpr float kRedesignStepDb = 0.02f;  // smallest gain change that redesigns the peaks
constexpr float kForceRedesignDb = 1000.0f;
constexpr double kMinQ = 0.3;
constexpr double kKneeDb = 6.0; // the gain reaches 1 - 1/e of the range this far over

inline double bandQ(float q) noexcept
{
    return std::max(static_cast<double>(q), kMinQ);
}

// Both channels' sections share one design; copying the coefficients gives the
// same numbers at half the cost of a second design.
inline void copyCoefficients(const Biquad& from, Biquad& to) noexcept
{
    to.b0 = from.b0;
    to.b1 = from.b1;
    to.b2 = from.b2;
    to.a1 = from.a1;
    to.a2 = from.a2;
}

inline float follow(float env, float level, float attack, float release) noexcept
{
    const float c = level > env ? attack : release;
    return (env - level) * c + level;
}
} // namespace

void DynamicEq::designGainSection(Biquad& section, double fs, float freq, float q, float gainDb) noexcept
{
    designPeak(section, fs, static_cast<double>(freq), bandQ(q), static_cast<double>(gainDb));
}

void DynamicEq::prepare(double fs)
{
    sampleRate = fs;
    forceRedesign = true;
    updateSettings(settings);
    reset();
}

void DynamicEq::updateSettings(const DynamicEqSettings& newSettings) noexcept
{
    for (int b = 0; b < kNumBands; ++b)
    {
        const auto k = static_cast<std::size_t>(b);
        if (forceRedesign || newSettings.deqFreq[k] != settings.deqFreq[k] || newSettings.deqQ[k] != settings.deqQ[k])
        {
            const double f = static_cast<double>(newSettings.deqFreq[k]);
            const double q = bandQ(newSettings.deqQ[k]);
            designBandPass(detectA[b], sampleRate, f, q);
            copyCoefficients(detectA[b], detectB[b]);
            // The peak sections follow at the next gain update, moved or not.
            appliedGain[k] = kForceRedesignDb;
        }
    }

    const double attackMs = std::max(static_cast<double>(newSettings.deqAttack), 0.1);
    const double releaseMs = std::max(static_cast<double>(newSettings.deqRelease), 5.0);
    attackCoef = static_cast<float>(std::exp(-1.0 / (attackMs * 0.001 * sampleRate)));
    releaseCoef = static_cast<float>(std::exp(-1.0 / (releaseMs * 0.001 * sampleRate)));

    settings = newSettings;
    forceRedesign = false;
}

void DynamicEq::reset() noexcept
{
    for (int b = 0; b < kNumBands; ++b)
    {
        detectA[b].reset();
        detectB[b].reset();
        peakA[b].setIdentity();
        peakA[b].reset();
        peakB[b].setIdentity();
        peakB[b].reset();
    }
    envelope.fill(0.0f);
    targetGain.fill(0.0f);
    appliedGain.fill(0.0f);
    updateCountdown = 0;
}

// Per sample the order is: detection on the input, the gain update when the
// countdown runs out, then the peak sections. The block is cut at the updates
// so that each stage can run band by band over a whole segment: detection only
// reads the input and each band's application only needs the previous band's
// output of the same sample, so the result is the same as sample by sample.
void DynamicEq::process(float* left, float* right, int n) noexcept
{
    int i = 0;
    while (i < n)
    {
        if (updateCountdown - 1 < 1)
        {
            // This sample updates: its detection comes first, its application after.
            const int len = std::min(kUpdateInterval, n - i);
            detect(left, right, i, i + 1);
            updateCountdown = kUpdateInterval;
            updateGains();
            detect(left, right, i + 1, i + len);
            apply(left, right, i, i + len);
            updateCountdown -= len - 1;
            i += len;
        }
        else
        {
            const int len = std::min(updateCountdown - 1, n - i);
            detect(left, right, i, i + len);
            apply(left, right, i, i + len);
            updateCountdown -= len;
            i += len;
        }
    }
}

void DynamicEq::detect(const float* left, const float* right, int from, int to) noexcept
{
    if (from >= to)
        return;
    const float attack = attackCoef;
    const float release = releaseCoef;

    for (int b = 0; b < kNumBands; ++b)
    {
        const auto k = static_cast<std::size_t>(b);
        if (!(std::fabs(settings.deqRange[k]) >= kMinRangeDb))
            continue;

        float env = envelope[k];
        Biquad& a = detectA[b];
        switch (settings.deqMode[k])
        {
            case mid:
                for (int i = from; i < to; ++i)
                    env = follow(env, std::fabs(a.process((left[i] + right[i]) * 0.5f)), attack, release);
                break;
            case side:
                for (int i = from; i < to; ++i)
                    env = follow(env, std::fabs(a.process((left[i] - right[i]) * 0.5f)), attack, release);
                break;
            default:
            {
                Biquad& bq = detectB[b];
                for (int i = from; i < to; ++i)
                {
                    const float la = std::fabs(a.process(left[i]));
                    const float lb = std::fabs(bq.process(right[i]));
                    env = follow(env, std::max(la, lb), attack, release);
                }
                break;
            }
        }
        envelope[k] = env;
    }
}

void DynamicEq::updateGains() noexcept
{
    for (int b = 0; b < kNumBands; ++b)
    {
        const auto k = static_cast<std::size_t>(b);
        const float range = settings.deqRange[k];
        float g = 0.0f;
        if (std::fabs(range) >= kMinRangeDb)
        {
            const double over = gainToDb(static_cast<double>(envelope[k])) - static_cast<double>(settings.deqThr[k]);
            if (over > 0.0)
                g = static_cast<float>(static_cast<double>(range) * (1.0 - std::exp(-over / kKneeDb)));
        }
        targetGain[k] = g;

        if (std::fabs(g - appliedGain[k]) > kRedesignStepDb)
        {
            designGainSection(peakA[b], sampleRate, settings.deqFreq[k], settings.deqQ[k], g);
            copyCoefficients(peakA[b], peakB[b]);
            appliedGain[k] = g;
        }
    }
}

void DynamicEq::apply(float* left, float* right, int from, int to) noexcept
{
    for (int b = 0; b < kNumBands; ++b)
    {
        const auto k = static_cast<std::size_t>(b);
        if (!(std::fabs(appliedGain[k]) >= kMinAppliedDb))
            continue;

        Biquad& a = peakA[b];
        switch (settings.deqMode[k])
        {
            case mid:
                for (int i = from; i < to; ++i)
                {
                    const float m = (left[i] + right[i]) * 0.5f;
                    const float s = (left[i] - right[i]) * 0.5f;
                    const float mo = a.process(m);
                    left[i] = mo + s;
                    right[i] = mo - s;
                }
                break;
            case side:
                for (int i = from; i < to; ++i)
                {
                    const float m = (left[i] + right[i]) * 0.5f;
                    const float s = (left[i] - right[i]) * 0.5f;
                    const float so = a.process(s);
                    left[i] = m + so;
                    right[i] = m - so;
                }
                break;
            default:
            {
                Biquad& bq = peakB[b];
                for (int i = from; i < to; ++i)
                {
                    left[i] = a.process(left[i]);
                    right[i] = bq.process(right[i]);
                }
                break;
            }
        }
    }
}

} // namespace kvm
