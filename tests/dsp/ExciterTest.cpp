#include "dsp/Exciter.h"

#include "dsp/Biquad.h"
#include "dsp/Crossovers.h"
#include "dsp/Oversampler2x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;
constexpr double kPi = 3.141592653589793;
constexpr int kDelay = 15;

ExciterSettings onSettings(int mode, float drive, float mix)
{
    ExciterSettings s;
    s.excOn = true;
    s.excMode = mode;
    s.excDrive = { drive, drive, drive };
    s.excMix = { mix, mix, mix };
    return s;
}

struct Stereo
{
    std::vector<float> left, right;
};

// Runs both channels through the module in blocks of blockSize.
Stereo run(Exciter& ex, std::vector<float> left, std::vector<float> right, int blockSize = 512)
{
    const int n = static_cast<int>(left.size());
    for (int pos = 0; pos < n; pos += blockSize)
        ex.process(left.data() + pos, right.data() + pos, std::min(blockSize, n - pos));
    return { std::move(left), std::move(right) };
}

std::vector<float> sine(double freq, double amp, int n, double fs = kFs)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / fs));
    return x;
}

// Amplitude of the component at freq over [start, start + len); len must hold
// a whole number of periods.
double amplitudeAt(const std::vector<float>& y, double freq, int start, int len, double fs = kFs)
{
    std::complex<double> acc = 0.0;
    for (int i = 0; i < len; ++i)
        acc += static_cast<double>(y[static_cast<size_t>(start + i)]) * std::polar(1.0, -2.0 * kPi * freq * i / fs);
    return 2.0 * std::abs(acc) / len;
}

std::vector<float> noise(int n, uint32_t seed)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f * 2.0f - 1.0f;
    }
    return x;
}

TEST(Exciter, OffPassesInputDelayedByFifteenSamplesBitForBit)
{
    ExciterSettings s = onSettings(Exciter::triode, 24.0f, 1.0f);
    s.excOn = false;
    Exciter ex;
    ex.updateSettings(s);
    ex.prepare(kFs);

    const int n = 3000;
    std::vector<float> inL = noise(n, 1u), inR = noise(n, 2u);
    std::vector<float> outL = inL, outR = inR;
    int pos = 0;
    for (int block : { 1, 7, 512, 3, 511, 64, 1024 })
    {
        ex.process(outL.data() + pos, outR.data() + pos, block);
        pos += block;
    }
    ASSERT_EQ(pos, 2122);
    for (int i = 0; i < pos; ++i)
    {
        const auto k = static_cast<size_t>(i);
        ASSERT_EQ(outL[k], i < kDelay ? 0.0f : inL[k - kDelay]) << i;
        ASSERT_EQ(outR[k], i < kDelay ? 0.0f : inR[k - kDelay]) << i;
    }
    EXPECT_EQ(Exciter::kLatency, kDelay);
}

// On/off switches at block boundaries. Off blocks are the exact delayed input,
// also where their first samples were taken in while the module was on. With
// every mix at 0 an on block is exactly the up/down pair (kept running while
// off), the band split summed and the 10 Hz section (both resting while off).
TEST(Exciter, SwitchingKeepsTheFifteenSampleAlignment)
{
    ExciterSettings s = onSettings(Exciter::tube, 12.0f, 0.0f);
    Exciter ex;
    ex.updateSettings(s);
    ex.prepare(kFs);

    Oversampler2x os;
    ThreeBandSplit split;
    split.design(2.0 * kFs, s.excLowMid, s.excMidHigh);
    Biquad dc;
    designHighPass(dc, kFs, 10.0, 0.70710678118654752);

    const int block = 333;
    const std::vector<float> in = noise(block * 6, 7u);
    for (int b = 0; b < 6; ++b)
    {
        s.excOn = (b % 3) != 0;
        ex.updateSettings(s);

        const auto first = in.begin() + b * block;
        std::vector<float> left(first, first + block), right(first, first + block);
        ex.process(left.data(), right.data(), block);
        EXPECT_EQ(left, right);

        for (int i = 0; i < block; ++i)
        {
            const int at = b * block + i;
            float u[2];
            os.up(in[static_cast<size_t>(at)], u[0], u[1]);
            float expected = at < kDelay ? 0.0f : in[static_cast<size_t>(at - kDelay)];
            if (s.excOn)
            {
                float sum[2];
                for (int j = 0; j < 2; ++j)
                {
                    float b1, b2, b3;
                    split.split(u[j], b1, b2, b3);
                    sum[j] = b1 + b2 + b3;
                }
                expected = dc.process(os.down(sum[0], sum[1]));
            }
            else
            {
                os.down(u[0], u[1]);
            }
            ASSERT_EQ(left[static_cast<size_t>(i)], expected) << "block " << b << " sample " << i;
        }
    }
}

// The reference for the flat case: the bare up/down pair and the 10 Hz section.
double referenceGain(double freq, double fs)
{
    Oversampler2x os;
    Biquad hp;
    designHighPass(hp, fs, 10.0, 0.70710678118654752);
    const int settle = static_cast<int>(fs / 2);
    const int len = static_cast<int>(fs / 10);
    std::vector<float> x = sine(freq, 0.5, settle + len, fs);
    for (auto& v : x)
    {
        float u0, u1;
        os.up(v, u0, u1);
        v = hp.process(os.down(u0, u1));
    }
    return amplitudeAt(x, freq, settle, len, fs) / 0.5;
}

// With every mix at 0 only the oversampling pair, the crossover all-pass and
// the 10 Hz high-pass remain: flat within 0.1 dB from 40 Hz to a third of the
// rate, and following the oversampling pair's own roll-off above.
TEST(Exciter, AllMixesZeroIsFlatInMagnitude)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        // The curve and drive must not matter once the mix is 0.
        ExciterSettings s = onSettings(Exciter::triode, 24.0f, 0.0f);
        s.excLowMid = 500.0f;
        s.excMidHigh = 6000.0f;
        Exciter ex;
        ex.updateSettings(s);
        ex.prepare(fs);

        for (double fraction : { 0.0, 0.002, 0.01, 0.05, 0.1, 0.2, 0.3, 0.33, 0.4 })
        {
            // Whole 10 Hz steps so that a 100 ms window holds whole periods.
            const double freq = fraction == 0.0 ? 40.0 : std::round(fraction * fs / 10.0) * 10.0;
            const int settle = static_cast<int>(fs / 2);
            const int len = static_cast<int>(fs / 10);
            ex.reset();
            const Stereo out = run(ex, sine(freq, 0.5, settle + len, fs), sine(freq, 0.25, settle + len, fs));
            const double gainDb = 20.0 * std::log10(amplitudeAt(out.left, freq, settle, len, fs) / 0.5);
            const double gainDbRight = 20.0 * std::log10(amplitudeAt(out.right, freq, settle, len, fs) / 0.25);
            const std::string where = "fs " + std::to_string(fs) + " f " + std::to_string(freq);

            if (freq <= 0.33 * fs)
            {
                EXPECT_NEAR(gainDb, 0.0, 0.1) << where;
            }
            EXPECT_NEAR(gainDb, 20.0 * std::log10(referenceGain(freq, fs)), 0.03) << where;
            EXPECT_NEAR(gainDbRight, gainDb, 0.001) << where;
        }
    }
}

// Least-squares share of `wet` in `mixed` (both measured against `clean`) over
// one 1 kHz period centred on the given sample.
double wetShare(const std::vector<float>& mixed, const std::vector<float>& clean, const std::vector<float>& wet, int centre)
{
    double num = 0.0, den = 0.0;
    for (int i = centre - 24; i < centre + 24; ++i)
    {
        const auto k = static_cast<size_t>(i);
        const double diff = static_cast<double>(wet[k]) - clean[k];
        num += (static_cast<double>(mixed[k]) - clean[k]) * diff;
        den += diff * diff;
    }
    return num / den;
}

// A mix change glides with a 30 ms time constant: the wet share of the output
// starts near 0 and reaches 1 - 1/e after 30 ms. The smoothers also run while
// the module is off, so a change made then is complete when it is switched on.
TEST(Exciter, MixChangesGlideOverThirtyMilliseconds)
{
    const int before = 9600;
    const int total = 19200;
    const std::vector<float> in = sine(1000.0, 0.8, total);
    // Mix `early` from the start, `late` from sample `before`; on throughout, or
    // off until `before` with `late` set already at the start.
    const auto render = [&](float early, float late, bool offFirst) {
        ExciterSettings s = onSettings(Exciter::retro, 12.0f, early);
        s.excOn = !offFirst;
        Exciter ex;
        ex.updateSettings(s);
        ex.prepare(kFs);
        s.excMix = { late, late, late };
        if (offFirst)
            ex.updateSettings(s);
        std::vector<float> left = in, right = in;
        ex.process(left.data(), right.data(), before);
        s.excOn = true;
        ex.updateSettings(s);
        ex.process(left.data() + before, right.data() + before, total - before);
        return left;
    };

    const std::vector<float> clean = render(0.0f, 0.0f, false);
    const std::vector<float> wet = render(1.0f, 1.0f, false);
    const std::vector<float> gliding = render(0.0f, 1.0f, false);
    const auto expected = [&](int centre) { return 1.0 - std::exp(-(centre - before - kDelay) / (0.03 * kFs)); };
    for (int centre : { before + kDelay + 24, before + kDelay + 1440 })
        EXPECT_NEAR(wetShare(gliding, clean, wet, centre), expected(centre), 0.02) << centre;
    EXPECT_NEAR(wetShare(gliding, clean, wet, total - 100), expected(total - 100), 1e-3);

    const std::vector<float> cleanAfterOff = render(0.0f, 0.0f, true);
    const std::vector<float> wetAfterOff = render(1.0f, 1.0f, true);
    const std::vector<float> changedWhileOff = render(0.0f, 1.0f, true);
    EXPECT_GT(wetShare(changedWhileOff, cleanAfterOff, wetAfterOff, before + kDelay + 24), 0.99);
}

// Drives below the control's range would divide by zero and leave NaN in the
// filter states for good; they are held at -120 dB instead.
TEST(Exciter, DriveBelowRangeStaysFinite)
{
    const std::vector<float> in = sine(440.0, 0.5, 4800);
    for (int mode = 0; mode <= 4; ++mode)
    {
        Exciter ex;
        ex.updateSettings(onSettings(mode, -130.0f, 1.0f));
        ex.prepare(kFs);
        const Stereo out = run(ex, in, in);
        EXPECT_TRUE(std::all_of(out.left.begin(), out.left.end(), [](float v) { return std::isfinite(v); })) << "mode " << mode;
        EXPECT_GT(*std::max_element(out.left.begin(), out.left.end()), 0.1f) << "mode " << mode;
    }
}

struct CurveCase
{
    int mode;
    bool evenHarmonics;
};

// A 750 Hz sine has 64 samples per period at 48 kHz (128 at the doubled rate),
// so harmonics and their aliases all fall on exact bins and an odd-symmetric
// curve leaves the even bins empty.
TEST(Exciter, CurvesHaveTheirHarmonicSignature)
{
    const CurveCase cases[] = {
        { Exciter::tape, false },
        { Exciter::tube, true },
        { Exciter::warm, false },
        { Exciter::triode, true },
        { Exciter::retro, false },
    };
    const double f0 = 750.0;
    const int settle = 24000;
    const int len = 4800;

    // One exactly antisymmetric period, repeated.
    std::vector<float> in(static_cast<size_t>(settle + len));
    for (size_t i = 0; i < 32; ++i)
    {
        in[i] = static_cast<float>(0.5 * std::sin(2.0 * kPi * static_cast<double>(i) / 64.0));
        in[i + 32] = -in[i];
    }
    for (size_t i = 64; i < in.size(); ++i)
        in[i] = in[i - 64];

    for (const auto& c : cases)
    {
        Exciter ex;
        ex.updateSettings(onSettings(c.mode, 12.0f, 1.0f));
        ex.prepare(kFs);
        const Stereo out = run(ex, in, in, 300);
        EXPECT_EQ(out.left, out.right) << "mode " << c.mode;

        const double h1 = amplitudeAt(out.left, f0, settle, len);
        const auto relDb = [&](int k) { return 20.0 * std::log10(amplitudeAt(out.left, k * f0, settle, len) / h1 + 1e-30); };
        EXPECT_GT(relDb(3), -50.0) << "mode " << c.mode;
        if (c.evenHarmonics)
        {
            EXPECT_GT(relDb(2), -50.0) << "mode " << c.mode;
        }
        else
        {
            EXPECT_LT(relDb(2), -100.0) << "mode " << c.mode;
            EXPECT_LT(relDb(4), -100.0) << "mode " << c.mode;
        }
    }

    // An unknown mode shapes nothing.
    Exciter ex;
    ex.updateSettings(onSettings(9, 12.0f, 1.0f));
    ex.prepare(kFs);
    const Stereo out = run(ex, in, in);
    const double h1 = amplitudeAt(out.left, f0, settle, len);
    EXPECT_LT(amplitudeAt(out.left, 2 * f0, settle, len) / h1, 1e-5);
    EXPECT_LT(amplitudeAt(out.left, 3 * f0, settle, len) / h1, 1e-5);
}

// A full-scale 1 kHz sine sits in the mid band; at +12 dB the retro curve holds
// it at 2/3 before the division by the drive, so it peaks near 2/3 / 3.98,
// where the tape curve reaches about 1 / 3.98.
TEST(Exciter, RetroBandSaturatesAtTwoThirdsOverTheDrive)
{
    const double drive = std::pow(10.0, 12.0 / 20.0);
    const auto peakAfterSettling = [](int mode) {
        Exciter ex;
        ex.updateSettings(onSettings(mode, 12.0f, 1.0f));
        ex.prepare(kFs);
        const std::vector<float> in = sine(1000.0, 1.0, 24000);
        const Stereo out = run(ex, in, in);
        float peak = 0.0f;
        for (size_t i = 12000; i < out.left.size(); ++i)
            peak = std::max(peak, std::fabs(out.left[i]));
        return static_cast<double>(peak);
    };
    const double retro = peakAfterSettling(Exciter::retro);
    EXPECT_LE(retro, (2.0 / 3.0) / drive * 1.06);
    EXPECT_GE(retro, (2.0 / 3.0) / drive * 0.95);
    EXPECT_GT(peakAfterSettling(Exciter::tape), 0.9 / drive);
}

// The asymmetric triode curve makes a DC offset; the 10 Hz section takes it
// out within a few hundred milliseconds.
TEST(Exciter, TriodeOffsetIsRemovedByTheTenHertzSection)
{
    Exciter ex;
    ex.updateSettings(onSettings(Exciter::triode, 24.0f, 1.0f));
    ex.prepare(kFs);
    const std::vector<float> in = sine(1000.0, 0.5, 48000);
    const Stereo out = run(ex, in, in);

    // Means over whole periods (48 samples each).
    const auto meanOver = [&](int start, int periods) {
        double sum = 0.0;
        for (int i = start; i < start + 48 * periods; ++i)
            sum += out.left[static_cast<size_t>(i)];
        return sum / (48.0 * periods);
    };
    const double early = meanOver(kDelay, 4);
    const double late = meanOver(24000, 100);
    EXPECT_GT(std::fabs(early), 0.005);
    EXPECT_LT(std::fabs(late), std::fabs(early) * 1e-3);
}

} // namespace
} // namespace kvm
