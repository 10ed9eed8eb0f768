/*
 * Checks two- and three-way crossovers by feeding them a unit impulse, collecting the bands sample
 * by sample and evaluating single DFT terms of the result. The impulse helpers fill the vectors,
 * responseDb turns them into decibels, and the tests compare those with filter theory. The
 * remaining tests compare coefficients and delay state directly, so they need the filter sections
 * to be readable from outside. An impulse response means something only if the filter state is
 * zero when the impulse enters.
 */
#include "dsp/Crossovers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;

// Magnitude in dB of an impulse response at frequency f (direct DFT term).
double responseDb(const std::vector<float>& h, double fs, double f)
{
    std::complex<double> sum = 0.0;
    const double w = 2.0 * kPi * f / fs;
    for (size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double>(h[n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 20.0 * std::log10(std::abs(sum));
}

// The top probe, 21000 Hz, stays below 22050 Hz, half of the lowest sample rate used here.
const std::vector<double> kProbeHz { 20.0, 60.0, 150.0, 250.0, 400.0, 800.0, 1000.0, 1500.0, 2500.0,
                                     3000.0, 4000.0, 6000.0, 10000.0, 16000.0, 21000.0 };

// The DFT sum treats everything after this length as zero, so the filters must have rung out by
// then. At 96 kHz it covers about 0.34 s.
constexpr int kIrLength = 32768;

struct LrBands
{
    std::vector<float> low, high, sum;
};

LrBands lrImpulse(double fs, double f)
{
    LinkwitzRileySplit s;
    s.design(fs, f);
    LrBands r { std::vector<float>(kIrLength), std::vector<float>(kIrLength), std::vector<float>(kIrLength) };
    for (int n = 0; n < kIrLength; ++n)
    {
        float lo = 0.0f, hi = 0.0f;
        s.split(n == 0 ? 1.0f : 0.0f, lo, hi);
        r.low[static_cast<size_t>(n)] = lo;
        r.high[static_cast<size_t>(n)] = hi;
        r.sum[static_cast<size_t>(n)] = lo + hi;
    }
    return r;
}

TEST(LinkwitzRileySplit, BandsSumFlatAndCrossAtMinusSixDecibels)
{
    for (double fs : { 44100.0, 96000.0 })
    {
        for (double fc : { 120.0, 1000.0, 5000.0 })
        {
            const LrBands r = lrImpulse(fs, fc);
            for (double f : kProbeHz)
                EXPECT_NEAR(responseDb(r.sum, fs, f), 0.0, 0.01) << fs << " " << fc << " " << f;
            // -6.0206 dB is 20 * log10(0.5). Each band is two Butterworth sections in series, each
            // at 0.7071 here, and 0.7071 squared is one half. The halves are in phase, so they add
            // up to 1.
            EXPECT_NEAR(responseDb(r.low, fs, fc), -6.0206, 0.01);
            EXPECT_NEAR(responseDb(r.high, fs, fc), -6.0206, 0.01);
            // Fourth order: 24 dB per octave, so about -48 dB two octaves away.
            EXPECT_LT(responseDb(r.low, fs, 4.0 * fc), -45.0);
            // The analogue prototype gives 1 / (1 + 4^4) = 1 / 257 at this distance, or -48.2 dB,
            // which leaves about 3 dB of margin.
            EXPECT_LT(responseDb(r.high, fs, fc / 4.0), -45.0);
        }
    }
}

TEST(LinkwitzRileySplit, UsesButterworthSectionsAndTheFrequencyLimits)
{
    const double fs = 48000.0;
    LinkwitzRileySplit s;
    s.design(fs, 800.0);
    Biquad lp, hp;
    designLowPass(lp, fs, 800.0, 0.70710678);
    designHighPass(hp, fs, 800.0, 0.70710678);
    for (const Biquad* b : { &s.lp1, &s.lp2 })
    {
        EXPECT_EQ(b->b0, lp.b0);
        EXPECT_EQ(b->a2, lp.a2);
    }
    for (const Biquad* b : { &s.hp1, &s.hp2 })
    {
        EXPECT_EQ(b->b1, hp.b1);
        EXPECT_EQ(b->a1, hp.a1);
    }

    // Frequencies are held between 10 Hz and 0.49 * fs, which is 23520 Hz at 48 kHz. A request
    // outside must give the very same coefficients as the limit itself.
    LinkwitzRileySplit low, ten, high, limit;
    low.design(fs, 2.0);
    ten.design(fs, 10.0);
    high.design(fs, 40000.0);
    limit.design(fs, 23520.0);
    EXPECT_EQ(low.lp1.b0, ten.lp1.b0);
    EXPECT_EQ(low.hp2.a1, ten.hp2.a1);
    EXPECT_EQ(high.lp2.a2, limit.lp2.a2);
    EXPECT_EQ(high.hp1.b0, limit.hp1.b0);
}

// Expects a designed split with clear state and leaves it rung out, not reset. The mid band is
// stored only if the caller passes a vector for it.
std::vector<float> threeBandSumImpulse(ThreeBandSplit& s, std::vector<float>* mid = nullptr)
{
    std::vector<float> sum(kIrLength);
    if (mid != nullptr)
        mid->assign(kIrLength, 0.0f);
    for (int n = 0; n < kIrLength; ++n)
    {
        float lo = 0.0f, mi = 0.0f, hi = 0.0f;
        s.split(n == 0 ? 1.0f : 0.0f, lo, mi, hi);
        sum[static_cast<size_t>(n)] = lo + mi + hi;
        if (mid != nullptr)
            (*mid)[static_cast<size_t>(n)] = mi;
    }
    return sum;
}

TEST(ThreeBandSplit, BandsSumFlatInMagnitude)
{
    struct Case
    {
        double fs, f1, f2;
    };
    for (const Case& c : { Case { 48000.0, 200.0, 3000.0 }, Case { 44100.0, 80.0, 8000.0 },
                           Case { 96000.0, 1000.0, 1100.0 } })
    {
        ThreeBandSplit s;
        s.design(c.fs, c.f1, c.f2);
        std::vector<float> mid;
        const std::vector<float> sum = threeBandSumImpulse(s, &mid);
        for (double f : kProbeHz)
            EXPECT_NEAR(responseDb(sum, c.fs, f), 0.0, 0.01) << c.f1 << " " << c.f2 << " " << f;
        // The mid band really is a band: it passes between the crossovers only.
        if (c.f2 >= 8.0 * c.f1)
        {
            // With a ratio of 8 the geometric mean lies a factor of 2.83 from both crossovers.
            // Each then costs about 0.13 dB, so 0.5 dB is a fair tolerance; closer crossovers
            // would fail it.
            EXPECT_NEAR(responseDb(mid, c.fs, std::sqrt(c.f1 * c.f2)), 0.0, 0.5);
        }
        EXPECT_LT(responseDb(mid, c.fs, c.f1 / 8.0), -40.0);
        // The maximum follows the spacing rule: for 1000 and 1100 Hz the upper crossover really
        // sits at 1250 Hz, so the probe is 10000 Hz.
        EXPECT_LT(responseDb(mid, c.fs, 8.0 * std::max(c.f2, 1.25 * c.f1)), -40.0);
    }
}

TEST(ThreeBandSplit, UpperCrossoverStaysAtLeastOneQuarterAboveTheLower)
{
    const double fs = 48000.0;
    ThreeBandSplit narrow, atRule, wide;
    narrow.design(fs, 1000.0, 1100.0);
    atRule.design(fs, 1000.0, 1250.0);
    wide.design(fs, 1000.0, 4000.0);

    EXPECT_EQ(narrow.b.lp1.b0, atRule.b.lp1.b0);
    EXPECT_EQ(narrow.b.hp2.a1, atRule.b.hp2.a1);
    EXPECT_EQ(narrow.allPass.b1, atRule.allPass.b1);
    EXPECT_EQ(narrow.a.lp1.a1, atRule.a.lp1.a1);

    // The two bands of a split sum to a second-order all-pass with this Q, so the compensating
    // all-pass has to follow the upper crossover.
    Biquad ap;
    designAllPass(ap, fs, 4000.0, 0.70710678);
    EXPECT_EQ(wide.allPass.b0, ap.b0);
    EXPECT_EQ(wide.allPass.a1, ap.a1);
    LinkwitzRileySplit b;
    b.design(fs, 4000.0);
    EXPECT_EQ(wide.b.hp1.b0, b.hp1.b0);
}

TEST(ThreeBandSplit, RedesignKeepsStateAndResetClearsIt)
{
    ThreeBandSplit s;
    s.design(48000.0, 300.0, 3000.0);
    float lo = 0.0f, mi = 0.0f, hi = 0.0f;
    s.split(1.0f, lo, mi, hi);
    // Only the lower crossover moves. The state must survive, so that retuning during playback
    // does not cut off the signal held in the filters.
    s.design(48000.0, 400.0, 3000.0);
    EXPECT_NE(s.a.lp1.z1, 0.0);
    EXPECT_NE(s.allPass.z1, 0.0);

    s.reset();
    for (const Biquad* b : { &s.a.lp1, &s.a.lp2, &s.a.hp1, &s.a.hp2, &s.b.lp1, &s.b.lp2, &s.b.hp1, &s.b.hp2, &s.allPass })
    {
        EXPECT_EQ(b->z1, 0.0);
        EXPECT_EQ(b->z2, 0.0);
    }
    s.split(0.0f, lo, mi, hi);
    EXPECT_EQ(lo + mi + hi, 0.0f);
}

} // namespace
} // namespace kvm
