#pragma once

#include "dsp/Biquad.h"

namespace kvm
{

// Fourth-order Linkwitz-Riley band split: two Butterworth-Q low-pass and two
// high-pass sections, both branches fed from the same input.
struct LinkwitzRileySplit
{
    void design(double fs, double f) noexcept;
    void split(float x, float& low, float& high) noexcept
    {
        low = lp2.process(lp1.process(x));
        high = hp2.process(hp1.process(x));
    }
    void reset() noexcept;

    Biquad lp1; // low-pass stage 1
    Biquad lp2; // low-pass stage 2
    Biquad hp1; // high-pass stage 1
    Biquad hp2; // high-pass stage 2
};

// Three bands from two cascaded splits. The low band passes an all-pass at the
// upper crossover so that low + mid + high is flat in magnitude.
struct ThreeBandSplit
{
    // The upper crossover is kept at least 1.25x the lower one.
    void design(double fs, double lowMid, double midHigh) noexcept;
    void split(float x, float& low, float& mid, float& high) noexcept
    {
        float lowA = 0.0f;
        float highA = 0.0f;
        a.split(x, lowA, highA);
        b.split(highA, mid, high);
        low = allPass.process(lowA);
    }
    void reset() noexcept;

    LinkwitzRileySplit a; // low/mid crossover
    LinkwitzRileySplit b; // mid/high crossover, fed from a's high band
    Biquad allPass;       // phase match of the low band at the mid/high crossover
};

} // namespace kvm
