/*
 * Runs stereo audio in place through a low cut, a row of shelf and peak bands, and a high cut.
 * updateSettings compares new values with the block held in designed, redesigns only what changed,
 * and sets the flags that process uses to skip idle stages. The static design functions hold the
 * frequency and Q limits and need no instance. prepare must supply the sample rate before the
 * coefficients fit it.
 */
#include "dsp/Equaliser.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{
constexpr float kActiveGainDb = 0.01f;
constexpr float kLowCutOffHz = 10.5f;
constexpr float kHighCutOffHz = 21500.0f;
// Also decides whether the high cut runs at all, see highCutEngaged.
constexpr double kHighCutLimit = 0.45; // of the sample rate
constexpr double kMinLowCutHz = 10.0;

// Each stage runs over the whole block with its sections copied into locals,
// so coefficients and state stay in registers. A section's output depends only
// on its own input sequence, so running stage by stage gives the same samples
// as running every stage per sample.

inline void runStereo(Biquad& a, Biquad& b, float* left, float* right, int n) noexcept
{
    Biquad l = a;
    Biquad r = b;
    for (int i = 0; i < n; ++i)
    {
        left[i] = l.process(left[i]);
        right[i] = r.process(right[i]);
    }
    // The copies carry z1 and z2 too; without writing them back the next block would start from
    // old filter state.
    a = l;
    b = r;
}

// The first index is the channel, the second the stage, run in that order.
inline void runCascades(Biquad (&stages)[2][2], float* left, float* right, int n) noexcept
{
    Biquad l1 = stages[0][0];
    Biquad l2 = stages[0][1];
    Biquad r1 = stages[1][0];
    Biquad r2 = stages[1][1];
    for (int i = 0; i < n; ++i)
    {
        left[i] = l2.process(l1.process(left[i]));
        right[i] = r2.process(r1.process(right[i]));
    }
    stages[0][0] = l1;
    stages[0][1] = l2;
    stages[1][0] = r1;
    stages[1][1] = r2;
}

// Filters the mid (Side = false) or side (Side = true) part of the pair.
template <bool Side>
void runMidSide(Biquad& a, float* left, float* right, int n) noexcept
{
    Biquad s = a;
    for (int i = 0; i < n; ++i)
    {
        // Half sums make the round trip exact in principle: 0.6 and 0.2 give m = 0.4 and d = 0.2,
        // and m + d, m - d restore them when the filter changes nothing.
        float m = (left[i] + right[i]) * 0.5f;
        float d = (left[i] - right[i]) * 0.5f;
        if constexpr (Side)
            d = s.process(d);
        else
            m = s.process(m);
        left[i] = m + d;
        right[i] = m - d;
    }
    a = s;
}

void clearCascades(Biquad (&stages)[2][2]) noexcept
{
    for (auto& channel : stages)
        for (auto& stage : channel)
            stage.reset();
}
} // namespace

// The first band is a low shelf, the last a high shelf and those between are peaks. For the
// shelves q serves as the slope; for peaks the 0.1 floor keeps a zero q from becoming a division
// by zero in designPeak.
void Equaliser::designBand(Biquad& section, double fs, int band, double freq, double gainDb, double q) noexcept
{
    if (band == 0)
        designLowShelf(section, fs, freq, std::clamp(q, 0.3, 1.5), gainDb);
    else if (band == kNumBands - 1)
        designHighShelf(section, fs, freq, std::clamp(q, 0.3, 1.5), gainDb);
    else
        designPeak(section, fs, freq, std::max(q, 0.1), gainDb);
}

bool Equaliser::lowCutEngaged(float eqHpf) noexcept
{
    return eqHpf > kLowCutOffHz;
}

bool Equaliser::highCutEngaged(float eqLpf, double fs) noexcept
{
    // The lower of the two limits decides. At 44.1 kHz that is 19845 Hz, so a setting of 20000 Hz
    // is off; at 48 kHz the rate limit is 21600 Hz and 21500 Hz applies.
    return eqLpf < kHighCutOffHz && static_cast<double>(eqLpf) < kHighCutLimit * fs;
}

void Equaliser::designLowCut(Biquad& stage1, Biquad& stage2, double fs, float eqHpf) noexcept
{
    designButterworthHighPass(stage1, stage2, fs, std::max(static_cast<double>(eqHpf), kMinLowCutHz));
}

void Equaliser::designHighCut(Biquad& stage1, Biquad& stage2, double fs, float eqLpf) noexcept
{
    designButterworthLowPass(stage1, stage2, fs, std::min(kHighCutLimit * fs, static_cast<double>(eqLpf)));
}

void Equaliser::prepare(double fs) noexcept
{
    sampleRate = fs;
    // The held settings are about to be compared with themselves, so without this flag nothing
    // would be redesigned for the new rate.
    forceDesign = true;
    const EqualiserSettings held = designed;
    updateSettings(held);
    reset();
}

void Equaliser::updateSettings(const EqualiserSettings& s) noexcept
{
    for (int k = 0; k < kNumBands; ++k)
    {
        const auto i = static_cast<size_t>(k);
        // Exact comparison is enough, as unchanged settings arrive with identical values. Mode is
        // left out because the coefficients don't depend on it.
        if (forceDesign || s.eqFreq[i] != designed.eqFreq[i] || s.eqGain[i] != designed.eqGain[i] || s.eqQ[i] != designed.eqQ[i])
        {
            for (auto& section : bands[k])
                designBand(section, sampleRate, k, s.eqFreq[i], s.eqGain[i], s.eqQ[i]);
        }
        // The absolute value keeps cuts active as well as boosts. Flat bands are still designed
        // above, so their coefficients stay current.
        bandActive[k] = std::fabs(s.eqGain[i]) > kActiveGainDb;
    }

    if (forceDesign || s.eqHpf != designed.eqHpf)
        for (auto& channel : lowCut)
            designLowCut(channel[0], channel[1], sampleRate, s.eqHpf);

    if (forceDesign || s.eqLpf != designed.eqLpf)
        for (auto& channel : highCut)
            designHighCut(channel[0], channel[1], sampleRate, s.eqLpf);

    // A cut that comes back on must not replay the state of its last use.
    const bool lowCutOn = lowCutEngaged(s.eqHpf);
    const bool highCutOn = highCutEngaged(s.eqLpf, sampleRate);
    // Tested before the flags are overwritten below. Only a step from off to on clears the state;
    // moving a cut that is already running keeps it.
    if (lowCutOn && !lowCutActive)
        clearCascades(lowCut);
    if (highCutOn && !highCutActive)
        clearCascades(highCut);
    lowCutActive = lowCutOn;
    highCutActive = highCutOn;

    // Stored last, since every comparison above needs the previous values; process reads the band
    // modes from here.
    designed = s;
    forceDesign = false;
}

// Clears filter history only; coefficients and active flags stay.
void Equaliser::reset() noexcept
{
    for (auto& band : bands)
        for (auto& section : band)
            section.reset();
    clearCascades(lowCut);
    clearCascades(highCut);
}

void Equaliser::process(float* left, float* right, int n) noexcept
{
    if (n <= 0)
        return;

    if (lowCutActive)
        runCascades(lowCut, left, right, n);

    for (int k = 0; k < kNumBands; ++k)
    {
        if (!bandActive[k])
            continue;
        switch (designed.eqMode[static_cast<size_t>(k)])
        {
            // Mid and side filter one signal, so they use section 0 alone; stereo uses section 0
            // for left and 1 for right.
            case mid: runMidSide<false>(bands[k][0], left, right, n); break;
            case side: runMidSide<true>(bands[k][0], left, right, n); break;
            default: runStereo(bands[k][0], bands[k][1], left, right, n); break;
        }
    }

    if (highCutActive)
        runCascades(highCut, left, right, n);
}

} // namespace kvm
