#include "dsp/Crossovers.h"

#include <algorithm>

namespace kvm
{

namespace
{

// Q = 1/sqrt(2): alpha = sin(w) / 1.41421356 in the section designs.
constexpr double kSplitQ = 0.70710678;

} // namespace

void LinkwitzRileySplit::design(double fs, double f) noexcept
{
    // The section designs apply the same 10 Hz .. 0.49 fs limit.
    designLowPass(lp1, fs, f, kSplitQ);
    designLowPass(lp2, fs, f, kSplitQ);
    designHighPass(hp1, fs, f, kSplitQ);
    designHighPass(hp2, fs, f, kSplitQ);
}

void LinkwitzRileySplit::reset() noexcept
{
    lp1.reset();
    lp2.reset();
    hp1.reset();
    hp2.reset();
}

void ThreeBandSplit::design(double fs, double lowMid, double midHigh) noexcept
{
    // Keeps the mid band at least a major third wide.
    const double upper = std::max(1.25 * lowMid, midHigh);
    a.design(fs, lowMid);
    b.design(fs, upper);
    designAllPass(allPass, fs, upper, kSplitQ);
}

void ThreeBandSplit::reset() noexcept
{
    a.reset();
    b.reset();
    allPass.reset();
}

} // namespace kvm
