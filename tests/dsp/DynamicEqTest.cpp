#include "dsp/DynamicEq.h"

#include "dsp/Biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;
constexpr double kPi = 3.141592653589793;

struct Stereo
{
    std::vector<float> left, right;
};

DynamicEq makeEq(const DynamicEqSettings& s)
{
    DynamicEq eq;
    eq.updateSettings(s);
    eq.prepare(kFs);
    return eq;
}

// Settings with only band 0 active.
DynamicEqSettings oneBand(float freq, float q, float thr, float range, int mode)
{
    DynamicEqSettings s;
    s.deqOn = true;
    s.deqFreq[0] = freq;
    s.deqQ[0] = q;
    s.deqThr[0] = thr;
    s.deqRange[0] = range;
    s.deqMode[0] = mode;
    return s;
}

// Runs both channels through the module, cycling through the given block sizes.
Stereo run(DynamicEq& eq, std::vector<float> left, std::vector<float> right, std::vector<int> blocks = { 512 })
{
    const int n = static_cast<int>(left.size());
    size_t b = 0;
    for (int pos = 0; pos < n;)
    {
        const int len = std::min(blocks[b++ % blocks.size()], n - pos);
        eq.process(left.data() + pos, right.data() + pos, len);
        pos += len;
    }
    return { std::move(left), std::move(right) };
}

std::vector<float> sine(double freq, double amp, int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / kFs));
    return x;
}

std::vector<float> noise(int n, uint32_t seed, float amp)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = amp * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

std::vector<float> scaled(const std::vector<float>& x, float k)
{
    std::vector<float> y(x);
    for (auto& v : y)
        v *= k;
    return y;
}

// Amplitude of the component at freq over [start, start + len); len must hold
// a whole number of periods.
double amplitudeAt(const std::vector<float>& y, double freq, int start, int len)
{
    std::complex<double> acc = 0.0;
    for (int i = 0; i < len; ++i)
        acc += static_cast<double>(y[static_cast<size_t>(start + i)]) * std::polar(1.0, -2.0 * kPi * freq * i / kFs);
    return 2.0 * std::abs(acc) / len;
}

// A band with range 0 neither detects nor filters, whatever its threshold.
TEST(DynamicEq, RangeZeroNeverReacts)
{
    for (int mode : { 0, 1, 2 })
    {
        DynamicEqSettings s;
        s.deqOn = true;
        s.deqThr = { -60.0f, -60.0f, -60.0f, -60.0f };
        s.deqMode = { mode, mode, mode, mode };
        s.deqRange = { 0.0f, 0.04f, -0.04f, 0.0f };
        DynamicEq eq = makeEq(s);
        const Stereo in { noise(24000, 1u, 0.9f), noise(24000, 2u, 0.9f) };
        const Stereo out = run(eq, in.left, in.right);
        EXPECT_EQ(out.left, in.left) << mode;
        EXPECT_EQ(out.right, in.right) << mode;
        for (float g : eq.getBandGainDb())
            EXPECT_EQ(g, 0.0f) << mode;
    }
}

// A 1 kHz tone with peaks 6 dB over the threshold settles close to
// range * (1 - 1/e), a little less because the envelope ripples below the
// peaks. Each mode hears its own side chain, the peak section cuts (or lifts)
// the tone by the reported gain, and the gain releases in silence.
TEST(DynamicEq, ToneSixDbOverThresholdSettlesNearRangeTimesOneMinusInverseE)
{
    struct Case
    {
        int mode;
        float range;
        float leftScale, rightScale; // the tone in each channel
    };
    const float amp = 0.5f;
    const float thr = static_cast<float>(20.0 * std::log10(amp)) - 6.0f;
    for (const Case c : { Case { DynamicEq::stereo, -6.0f, 0.0f, 1.0f }, Case { DynamicEq::stereo, 6.0f, 1.0f, 0.5f },
                          Case { DynamicEq::mid, -6.0f, 1.0f, 1.0f }, Case { DynamicEq::side, -6.0f, 1.0f, -1.0f } })
    {
        DynamicEq eq = makeEq(oneBand(1000.0f, 1.2f, thr, c.range, c.mode));
        const int n = 96000;
        const std::vector<float> tone = sine(1000.0, amp, n);
        const Stereo out = run(eq, scaled(tone, c.leftScale), scaled(tone, c.rightScale), { 512, 77 });

        const float g = eq.getBandGainDb()[0];
        const double ideal = c.range * (1.0 - std::exp(-1.0));
        // With a 5 ms attack the envelope settles about 0.7 dB under the peaks.
        EXPECT_LE(std::fabs(g), std::fabs(ideal) + 1e-4) << c.mode;
        EXPECT_GE(std::fabs(g), 0.9 * std::fabs(ideal)) << c.mode;
        EXPECT_EQ(eq.getBandGainDb()[1], 0.0f);

        // The loudest channel's tone leaves with the band's gain.
        const auto& probe = c.rightScale == 1.0f ? out.right : out.left;
        const double gotDb = 20.0 * std::log10(amplitudeAt(probe, 1000.0, n - 4800, 4800) / amp);
        EXPECT_NEAR(gotDb, g, 0.05) << c.mode;
        if (c.leftScale == 0.0f)
            EXPECT_EQ(*std::max_element(out.left.begin(), out.left.end()), 0.0f);

        run(eq, std::vector<float>(48000, 0.0f), std::vector<float>(48000, 0.0f));
        EXPECT_EQ(eq.getBandGainDb()[0], 0.0f) << c.mode;
    }
}

// A side band hears nothing of a mono signal (and a mid band nothing of an
// antiphase one), and its filtering of the silent component leaves the signal
// bit for bit, even while the band still holds a gain from earlier material.
TEST(DynamicEq, SilentSideChainNeverReactsAndLeavesTheSignalAlone)
{
    struct Case
    {
        int mode;
        float rightSign; // -1: antiphase, +1: mono
    };
    for (const Case c : { Case { DynamicEq::side, 1.0f }, Case { DynamicEq::mid, -1.0f } })
    {
        DynamicEqSettings s = oneBand(1000.0f, 1.2f, -60.0f, -12.0f, c.mode);
        s.deqRelease = 1000.0f;
        DynamicEq eq = makeEq(s);

        const std::vector<float> x = noise(24000, 5u, 0.5f);
        const Stereo quiet = run(eq, x, scaled(x, c.rightSign));
        EXPECT_EQ(quiet.left, x);
        EXPECT_EQ(quiet.right, scaled(x, c.rightSign));
        EXPECT_EQ(eq.getBandGainDb()[0], 0.0f);

        // Material that reaches the side chain builds a full cut ...
        run(eq, x, scaled(x, -c.rightSign));
        ASSERT_LT(eq.getBandGainDb()[0], -11.5f);

        // ... that is still held while the silent component's filter rings out.
        const Stereo later = run(eq, x, scaled(x, c.rightSign));
        EXPECT_LT(eq.getBandGainDb()[0], -11.0f);
        for (size_t i = 4800; i < x.size(); ++i)
        {
            ASSERT_EQ(later.left[i], x[i]) << i;
            ASSERT_EQ(later.right[i], c.rightSign * x[i]) << i;
        }
    }
}

// A new frequency redesigns the peak sections at the next 16-sample update
// even though the gain, deep in saturation, does not move. A twin that keeps
// its frequency gives the same output up to that update and differs from it.
TEST(DynamicEq, FrequencyChangeRedesignsAtTheNextUpdate)
{
    const DynamicEqSettings s = oneBand(1000.0f, 2.0f, -60.0f, -12.0f, DynamicEq::stereo);
    DynamicEq moved = makeEq(s);
    DynamicEq twin = makeEq(s);

    const int n = 48000;
    std::vector<float> x = sine(1000.0, 0.3, n);
    const std::vector<float> high = sine(4500.0, 0.3, n);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += high[i];

    // Updates fall on samples 0, 16, 32, ... after a reset.
    const int before = 16 * 300 + 5;
    const std::vector<float> head(x.begin(), x.begin() + before);
    run(moved, head, head);
    run(twin, head, head);
    const float settled = twin.getBandGainDb()[0];
    ASSERT_LT(settled, -11.9f);

    DynamicEqSettings changed = s;
    changed.deqFreq[0] = 4500.0f;
    moved.updateSettings(changed);
    twin.updateSettings(s);

    const std::vector<float> tail(x.begin() + before, x.end());
    const Stereo outMoved = run(moved, tail, tail, { 11, 1, 512 });
    const Stereo outTwin = run(twin, tail, tail, { 11, 1, 512 });
    for (size_t i = 0; i < 11; ++i)
        ASSERT_EQ(outMoved.left[i], outTwin.left[i]) << i;
    EXPECT_NE(outMoved.left[11], outTwin.left[11]);
    EXPECT_NEAR(moved.getBandGainDb()[0], settled, 0.02f);

    // Afterwards the cut sits at 4.5 kHz and 1 kHz passes, as the peak designs say.
    const int len = 4800, start = static_cast<int>(tail.size()) - len;
    const auto levelDb = [&](const std::vector<float>& y, double f) {
        return 20.0 * std::log10(amplitudeAt(y, f, start, len) / 0.3);
    };
    Biquad at4k5, at1k;
    designPeak(at4k5, kFs, 4500.0, 2.0, moved.getBandGainDb()[0]);
    designPeak(at1k, kFs, 1000.0, 2.0, twin.getBandGainDb()[0]);
    for (double f : { 1000.0, 4500.0 })
    {
        EXPECT_NEAR(levelDb(outMoved.left, f), magnitudeDb(at4k5, kFs, f), 0.05) << f;
        EXPECT_NEAR(levelDb(outTwin.left, f), magnitudeDb(at1k, kFs, f), 0.05) << f;
    }
    EXPECT_GT(levelDb(outMoved.left, 1000.0), -1.0);
}

// The block is cut at the 16-sample updates internally; any split of the
// input into blocks must give the same output and gains bit for bit.
TEST(DynamicEq, BlockSizesDoNotChangeTheResult)
{
    DynamicEqSettings s;
    s.deqOn = true;
    s.deqAttack = 1.0f;
    s.deqRelease = 30.0f;
    s.deqThr = { -30.0f, -24.0f, -36.0f, -20.0f };
    s.deqRange = { -8.0f, 5.0f, -10.0f, 3.0f };
    s.deqMode = { 0, 1, 2, 0 };

    // Bursts, so the gains keep moving.
    const int n = 20000;
    Stereo in { noise(n, 8u, 0.5f), noise(n, 9u, 0.3f) };
    for (int i = 0; i < n; ++i)
    {
        const float env = (i / 1500) % 2 == 0 ? 1.0f : 0.05f;
        in.left[static_cast<size_t>(i)] *= env;
        in.right[static_cast<size_t>(i)] *= env;
    }

    DynamicEq whole = makeEq(s);
    const Stereo reference = run(whole, in.left, in.right, { n });
    for (const std::vector<int>& blocks : { std::vector<int> { 1 }, std::vector<int> { 15, 16, 17, 3 }, std::vector<int> { 512, 31 } })
    {
        DynamicEq eq = makeEq(s);
        const Stereo out = run(eq, in.left, in.right, blocks);
        EXPECT_EQ(out.left, reference.left) << blocks[0];
        EXPECT_EQ(out.right, reference.right) << blocks[0];
        EXPECT_EQ(eq.getBandGainDb(), whole.getBandGainDb()) << blocks[0];
    }
}

} // namespace
} // namespace kvm
