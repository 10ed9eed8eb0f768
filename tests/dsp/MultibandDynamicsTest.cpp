#include "dsp/MultibandDynamics.h"

#include "dsp/Crossovers.h"
#include "dsp/Levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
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

// Settings that leave every band unprocessed: ratio 1, makeup 0 dB.
DynamicsSettings neutral()
{
    DynamicsSettings s;
    s.mbOn = true;
    s.mbRatio = { 1.0f, 1.0f, 1.0f };
    return s;
}

MultibandDynamics prepared(const DynamicsSettings& s)
{
    MultibandDynamics m;
    m.updateSettings(s);
    m.prepare(kFs);
    return m;
}

Stereo run(MultibandDynamics& m, Stereo x, int blockSize = 512)
{
    const int n = static_cast<int>(x.left.size());
    for (int pos = 0; pos < n; pos += blockSize)
        m.process(x.left.data() + pos, x.right.data() + pos, std::min(blockSize, n - pos));
    return x;
}

std::vector<float> sine(double freq, double amp, int n)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / kFs));
    return x;
}

// One tone in each band, different on the right so the channels stay apart.
Stereo threeTones(int n, double amp)
{
    Stereo x { std::vector<float>(static_cast<size_t>(n)), std::vector<float>(static_cast<size_t>(n)) };
    for (int i = 0; i < n; ++i)
    {
        const double t = i / kFs;
        x.left[static_cast<size_t>(i)] = static_cast<float>(amp * (std::sin(2.0 * kPi * 50.0 * t) + std::sin(2.0 * kPi * 900.0 * t) + std::sin(2.0 * kPi * 7000.0 * t)));
        x.right[static_cast<size_t>(i)] = static_cast<float>(amp * (std::sin(2.0 * kPi * 70.0 * t) - std::sin(2.0 * kPi * 1300.0 * t) + std::cos(2.0 * kPi * 9000.0 * t)));
    }
    return x;
}

// The three bands of one channel through a free-standing split.
struct Bands
{
    std::vector<float> low, mid, high;
};

Bands splitBands(const std::vector<float>& x, double lowMid, double midHigh)
{
    ThreeBandSplit split;
    split.design(kFs, lowMid, midHigh);
    Bands b { std::vector<float>(x.size()), std::vector<float>(x.size()), std::vector<float>(x.size()) };
    for (size_t i = 0; i < x.size(); ++i)
        split.split(x[i], b.low[i], b.mid[i], b.high[i]);
    return b;
}

std::vector<float> bandSum(const Bands& b)
{
    std::vector<float> y(b.low.size());
    for (size_t i = 0; i < y.size(); ++i)
        y[i] = b.low[i] + b.mid[i] + b.high[i];
    return y;
}

double amplitudeAt(const std::vector<float>& y, double freq, int start, int len)
{
    std::complex<double> acc = 0.0;
    for (int i = 0; i < len; ++i)
        acc += static_cast<double>(y[static_cast<size_t>(start + i)]) * std::polar(1.0, -2.0 * kPi * freq * i / kFs);
    return 2.0 * std::abs(acc) / len;
}

double dbOf(double a) { return 20.0 * std::log10(a); }

TEST(MultibandDynamics, StaticCurveAndGainOnASteadyLevel)
{
    // A constant level lies entirely in the low band once the crossovers have
    // settled, so the envelope converges on the curve's exact value.
    struct Case
    {
        float thr, ratio, levelDb, makeupDb, expectedGr;
    };
    const Case cases[] = {
        { -20.0f, 2.0f, -24.0f, 0.0f, 0.0f },     // under the knee
        { -20.0f, 2.0f, -23.0f, 0.0f, 0.0f },     // knee start
        { -20.0f, 10.0f, -22.9f, 0.0f, 0.00075f }, // just inside: 0.1^2 * 0.9 / 12
        { -20.0f, 2.0f, -20.0f, 0.0f, 0.375f },   // at the threshold: 3^2 * 0.5 / 12
        { -20.0f, 2.0f, -18.5f, 0.0f, 0.84375f }, // inside the knee: 4.5^2 * 0.5 / 12
        { -20.0f, 2.0f, -17.0f, 0.0f, 1.5f },     // knee end meets the straight part
        { -20.0f, 4.0f, -10.0f, 6.0f, 7.5f },     // 10 dB over at 4:1, with makeup
        { -30.0f, 10.0f, -10.0f, -3.0f, 18.0f },
        { -50.0f, 1.0f, -6.0f, 0.0f, 0.0f },      // ratio 1 switches the band off
    };
    for (const Case& c : cases)
    {
        DynamicsSettings s = neutral();
        s.mbThr[0] = c.thr;
        s.mbRatio[0] = c.ratio;
        s.mbGain[0] = c.makeupDb;
        s.mbAttack[0] = 0.5f;
        s.mbRelease[0] = 20.0f;
        MultibandDynamics m = prepared(s);

        const int n = 48000;
        const float a = static_cast<float>(std::pow(10.0, c.levelDb / 20.0));
        // The quieter left channel is reduced by the louder right one (linked detector).
        const Stereo y = run(m, { std::vector<float>(n, 0.25f * a), std::vector<float>(n, a) });

        const auto gr = m.getGainReductionDb();
        // The float envelope stops short of its target by rounding, in proportion to its size.
        EXPECT_NEAR(gr[0], c.expectedGr, 1e-4 * (1.0 + c.expectedGr)) << c.thr << " " << c.ratio << " " << c.levelDb;
        EXPECT_EQ(gr[1], 0.0f);
        EXPECT_EQ(gr[2], 0.0f);
        const double gain = std::pow(10.0, (c.makeupDb - c.expectedGr) / 20.0);
        EXPECT_NEAR(y.left.back(), 0.25 * a * gain, 1e-4 * a) << c.levelDb;
        EXPECT_NEAR(y.right.back(), a * gain, 1e-4 * a) << c.levelDb;

        m.reset();
        EXPECT_EQ(m.getGainReductionDb(), (std::array<float, 3> { 0.0f, 0.0f, 0.0f }));
    }
}

TEST(MultibandDynamics, EachBandFollowsItsOwnCurve)
{
    // A tone inside one band, that band soloed with 4:1 from -30 dB and 6 dB of
    // makeup; the other bands keep ratio 1 under a -60 dB threshold, so any
    // mix-up of band settings shows as reduction in the wrong place.
    const double freqs[3] = { 40.0, 1000.0, 10000.0 };
    for (int j = 0; j < 3; ++j)
    {
        const auto b = static_cast<size_t>(j);
        DynamicsSettings s = neutral();
        s.mbThr = { -60.0f, -60.0f, -60.0f };
        s.mbThr[b] = -30.0f;
        s.mbRatio[b] = 4.0f;
        s.mbGain[b] = 6.0f;
        s.mbAttack[b] = 0.5f;
        s.mbRelease[b] = 1000.0f;
        s.mbSolo[b] = true;
        MultibandDynamics m = prepared(s);

        const int n = 48000;
        const std::vector<float> x = sine(freqs[j], 0.5, n);
        const Stereo y = run(m, { x, x });

        const auto gr = m.getGainReductionDb();
        const double expected = 0.75 * (dbOf(0.5) + 30.0);
        for (int k = 0; k < 3; ++k)
        {
            if (k == j)
                EXPECT_NEAR(gr[static_cast<size_t>(k)], expected, 0.25) << j;
            else
                EXPECT_EQ(gr[static_cast<size_t>(k)], 0.0f) << j << " " << k;
        }
        EXPECT_NEAR(dbOf(amplitudeAt(y.left, freqs[j], n - 4800, 4800)), dbOf(0.5) + 6.0 - expected, 0.3) << j;
    }
}

TEST(MultibandDynamics, AttackAndReleaseTimeConstants)
{
    DynamicsSettings s = neutral();
    s.mbLowMid = 1000.0f; // the low band settles within a few milliseconds
    s.mbThr[0] = -20.0f;
    s.mbRatio[0] = 4.0f;
    s.mbAttack[0] = 20.0f;
    s.mbRelease[0] = 200.0f;
    MultibandDynamics m = prepared(s);

    const float a = static_cast<float>(std::pow(10.0, -10.0 / 20.0));
    const float target = 7.5f;
    std::vector<float> trace;
    auto step = [&](float v, int count) {
        for (int i = 0; i < count; ++i)
        {
            float l = v, r = v;
            m.process(&l, &r, 1);
            trace.push_back(m.getGainReductionDb()[0]);
        }
    };

    const int settle = 240;  // 5 ms
    const int attack = 960;  // 20 ms
    const int release = 9600; // 200 ms
    step(a, 48000);
    const double attackRatio = (target - trace[settle + attack]) / (target - trace[settle]);
    EXPECT_NEAR(attackRatio, std::exp(-1.0), 2e-3);
    EXPECT_NEAR(trace.back(), target, 1e-3);

    trace.clear();
    step(0.0f, settle + release + 1);
    const double releaseRatio = trace[settle + release] / trace[settle];
    EXPECT_NEAR(releaseRatio, std::exp(-1.0), 1e-3);
}

TEST(MultibandDynamics, UnprocessedBandsGiveTheBandSumForAnyMix)
{
    // With every gain exactly 1 the wet and dry sums are identical, so the
    // output is the phase-compensated band sum, bit for bit.
    struct Case
    {
        float lowMid, midHigh;  // settings
        double refLow, refHigh; // crossovers the reference uses
        bool belowThreshold;    // compressing ratios, but the signal stays under the knee
    };
    const Case cases[] = {
        { 150.0f, 3000.0f, 150.0, 3000.0, false },
        { 40.0f, 12000.0f, 40.0, 12000.0, true },
        { 1000.0f, 1000.0f, 1000.0, 1250.0, false }, // upper crossover pushed to 1.25x
    };
    const int n = 24000;
    const Stereo x = threeTones(n, 0.03);
    for (const Case& c : cases)
    {
        for (float mix : { 0.0f, 0.37f, 1.0f })
        {
            DynamicsSettings s = neutral();
            s.mbLowMid = c.lowMid;
            s.mbMidHigh = c.midHigh;
            s.mbMix = mix;
            if (c.belowThreshold)
            {
                s.mbThr = { 0.0f, 0.0f, 0.0f };
                s.mbRatio = { 4.0f, 4.0f, 10.0f };
            }
            MultibandDynamics m = prepared(s);
            const Stereo y = run(m, x);
            EXPECT_EQ(y.left, bandSum(splitBands(x.left, c.refLow, c.refHigh))) << c.lowMid << " " << mix;
            EXPECT_EQ(y.right, bandSum(splitBands(x.right, c.refLow, c.refHigh))) << c.lowMid << " " << mix;
            EXPECT_EQ(m.getGainReductionDb(), (std::array<float, 3> { 0.0f, 0.0f, 0.0f }));
        }
    }
}

TEST(MultibandDynamics, UnprocessedSumIsFlatInMagnitude)
{
    for (const auto& xo : { std::array<float, 2> { 150.0f, 3000.0f }, std::array<float, 2> { 1000.0f, 1000.0f } })
    {
        for (double f : { 30.0, 150.0, 400.0, 1000.0, 1250.0, 3000.0, 10000.0, 18000.0 })
        {
            DynamicsSettings s = neutral();
            s.mbLowMid = xo[0];
            s.mbMidHigh = xo[1];
            s.mbMix = 0.5f;
            MultibandDynamics m = prepared(s);
            const int n = 48000;
            const std::vector<float> x = sine(f, 0.5, n);
            const Stereo y = run(m, { x, x });
            EXPECT_NEAR(dbOf(amplitudeAt(y.left, f, n / 2, n / 2)), dbOf(0.5), 0.01) << xo[0] << " " << f;
        }
    }
}

TEST(MultibandDynamics, MixZeroPassesTheBandSumButStillReportsReduction)
{
    DynamicsSettings s;
    s.mbOn = true;
    s.mbThr = { -40.0f, -40.0f, -40.0f };
    s.mbRatio = { 4.0f, 4.0f, 4.0f };
    s.mbGain = { 6.0f, -3.0f, 12.0f };
    s.mbMix = 0.0f;
    MultibandDynamics m = prepared(s);

    const int n = 24000;
    const Stereo x = threeTones(n, 0.3);
    const Stereo y = run(m, x);
    EXPECT_EQ(y.left, bandSum(splitBands(x.left, 150.0, 3000.0)));
    EXPECT_EQ(y.right, bandSum(splitBands(x.right, 150.0, 3000.0)));
    for (float gr : m.getGainReductionDb())
        EXPECT_GT(gr, 15.0f);
}

TEST(MultibandDynamics, SoloPlaysOnlyTheSoloedBandsProcessed)
{
    const int n = 12000;
    const Stereo x = threeTones(n, 0.03); // below every threshold used here
    const Bands left = splitBands(x.left, 150.0, 3000.0);
    const Bands right = splitBands(x.right, 150.0, 3000.0);
    const float g[3] = { dbToGain(-4.0f), dbToGain(6.0f), dbToGain(9.0f) };

    DynamicsSettings s = neutral();
    s.mbGain = { -4.0f, 6.0f, 9.0f };
    s.mbMix = 0.0f; // ignored while soloing

    {
        s.mbSolo = { false, true, false };
        MultibandDynamics m = prepared(s);
        const Stereo y = run(m, x);
        for (size_t i = 0; i < y.left.size(); ++i)
        {
            ASSERT_EQ(y.left[i], g[1] * left.mid[i]) << i;
            ASSERT_EQ(y.right[i], g[1] * right.mid[i]) << i;
        }
    }
    {
        s.mbSolo = { true, false, true };
        MultibandDynamics m = prepared(s);
        const Stereo y = run(m, x);
        for (size_t i = 0; i < y.left.size(); ++i)
        {
            ASSERT_EQ(y.left[i], g[0] * left.low[i] + g[2] * left.high[i]) << i;
            ASSERT_EQ(y.right[i], g[0] * right.low[i] + g[2] * right.high[i]) << i;
        }
    }
}

TEST(MultibandDynamics, SoloedBandIsCompressedAndTheMixSmootherHoldsStill)
{
    DynamicsSettings s = neutral();
    s.mbGain = { 12.0f, 12.0f, 12.0f };
    s.mbMix = 0.0f;
    MultibandDynamics m = prepared(s); // the mix starts at 0

    s.mbThr = { -30.0f, -30.0f, -30.0f };
    s.mbRatio = { 2.0f, 4.0f, 1.0f };
    s.mbSolo[1] = true;
    s.mbMix = 1.0f; // would reach the target within half a second if it moved
    m.updateSettings(s);

    const int n = 48000;
    Stereo x = threeTones(n, 0.3);
    const std::vector<float> dry = bandSum(splitBands(x.left, 150.0, 3000.0));

    Stereo first { std::vector<float>(x.left.begin(), x.left.begin() + n / 2), std::vector<float>(x.right.begin(), x.right.begin() + n / 2) };
    run(m, first);
    const auto gr = m.getGainReductionDb();
    EXPECT_GT(gr[1], 10.0f);
    EXPECT_GT(gr[0], 0.0f); // unsoloed bands still compute their reduction
    EXPECT_EQ(gr[2], 0.0f); // ratio 1

    // Back to the full mix: the output starts from the dry sum and glides.
    s.mbSolo[1] = false;
    m.updateSettings(s);
    Stereo second { std::vector<float>(x.left.begin() + n / 2, x.left.end()), std::vector<float>(x.right.begin() + n / 2, x.right.end()) };
    const Stereo y = run(m, second);
    double worst = 0.0;
    for (int i = 0; i < 10; ++i)
        worst = std::max(worst, std::fabs(static_cast<double>(y.left[static_cast<size_t>(i)]) - dry[static_cast<size_t>(n / 2 + i)]));
    EXPECT_LT(worst, 0.05);
}

TEST(MultibandDynamics, MovingCrossoversDoesNotClick)
{
    // Knob-sized moves of both crossovers while a tone plays between them. The
    // filters keep their state, so the output only bends (the all-pass changes
    // under the tone) instead of jumping; a cleared state would step by about
    // the tone's amplitude, ten times its own largest step.
    DynamicsSettings s = neutral();
    MultibandDynamics m = prepared(s);

    const int n = 48000;
    const int block = 512;
    const std::vector<float> x = sine(700.0, 0.5, n);
    float inputStep = 0.0f;
    for (int i = 1; i < n; ++i)
        inputStep = std::max(inputStep, std::fabs(x[static_cast<size_t>(i)] - x[static_cast<size_t>(i - 1)]));

    const float pairs[][2] = { { 200.0f, 3000.0f }, { 250.0f, 3500.0f }, { 200.0f, 3000.0f }, { 150.0f, 2500.0f }, { 150.0f, 3000.0f } };
    Stereo y { x, x };
    int move = 0;
    for (int pos = 0; pos < n; pos += block)
    {
        if (pos >= 8 * block && pos % (8 * block) == 0)
        {
            s.mbLowMid = pairs[move % 5][0];
            s.mbMidHigh = pairs[move % 5][1];
            m.updateSettings(s);
            ++move;
        }
        m.process(y.left.data() + pos, y.right.data() + pos, std::min(block, n - pos));
    }
    ASSERT_GE(move, 5);
    float outputStep = 0.0f;
    for (int i = 8 * block; i < n; ++i)
        outputStep = std::max(outputStep, std::fabs(y.left[static_cast<size_t>(i)] - y.left[static_cast<size_t>(i - 1)]));
    EXPECT_LE(outputStep, 1.5f * inputStep);
}

} // namespace
} // namespace kvm
