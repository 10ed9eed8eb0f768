#include "dsp/Imager.h"

#include "dsp/Biquad.h"
#include "dsp/Crossovers.h"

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

Imager makeImager(const ImagerSettings& s, double fs = kFs)
{
    Imager im;
    im.updateSettings(s);
    im.prepare(fs);
    return im;
}

// Runs both channels through the module, cycling through the given block sizes.
Stereo run(Imager& im, std::vector<float> left, std::vector<float> right, std::vector<int> blocks = { 512 })
{
    const int n = static_cast<int>(left.size());
    size_t b = 0;
    for (int pos = 0; pos < n;)
    {
        const int len = std::min(blocks[b++ % blocks.size()], n - pos);
        im.process(left.data() + pos, right.data() + pos, len);
        pos += len;
    }
    return { std::move(left), std::move(right) };
}

std::vector<float> sine(double freq, double amp, int n, double fs = kFs)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / fs));
    return x;
}

std::vector<float> noise(int n, uint32_t seed)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x)
    {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return x;
}

// Amplitude of the component at freq over [start, start + len); len must hold
// a whole number of periods.
double amplitudeAt(const std::vector<double>& y, double freq, int start, int len, double fs = kFs)
{
    std::complex<double> acc = 0.0;
    for (int i = 0; i < len; ++i)
        acc += y[static_cast<size_t>(start + i)] * std::polar(1.0, -2.0 * kPi * freq * i / fs);
    return 2.0 * std::abs(acc) / len;
}

std::vector<double> midOf(const Stereo& s)
{
    std::vector<double> m(s.left.size());
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = (static_cast<double>(s.left[i]) + s.right[i]) * 0.5;
    return m;
}

std::vector<double> sideOf(const Stereo& s)
{
    std::vector<double> m(s.left.size());
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = (static_cast<double>(s.left[i]) - s.right[i]) * 0.5;
    return m;
}

std::vector<double> toDouble(const std::vector<float>& x)
{
    return { x.begin(), x.end() };
}

// Stereo signal from mid and side parts.
Stereo fromMidSide(const std::vector<float>& mid, const std::vector<float>& side)
{
    Stereo s { mid, mid };
    for (size_t i = 0; i < mid.size(); ++i)
    {
        s.left[i] = mid[i] + side[i];
        s.right[i] = mid[i] - side[i];
    }
    return s;
}

// At unit widths, no stereoize and mono bass off, each channel is its own
// three-band split summed back: the crossover all-pass, flat in magnitude.
TEST(Imager, NeutralSettingsPassEachChannelThroughTheCrossoverAllPass)
{
    ImagerSettings s;
    s.imgOn = true;
    s.imgLowMid = 180.0f;
    s.imgMidHigh = 5000.0f;

    {
        Imager im = makeImager(s);
        const int n = 20000;
        const Stereo out = run(im, noise(n, 1u), noise(n, 2u), { 1, 300, 512 });
        const Stereo in { noise(n, 1u), noise(n, 2u) };
        ThreeBandSplit ref[2];
        for (auto& r : ref)
            r.design(kFs, s.imgLowMid, s.imgMidHigh);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i)
        {
            float b1, b2, b3;
            ref[0].split(in.left[i], b1, b2, b3);
            ASSERT_NEAR(out.left[i], b1 + b2 + b3, 2e-6) << i;
            ref[1].split(in.right[i], b1, b2, b3);
            ASSERT_NEAR(out.right[i], b1 + b2 + b3, 2e-6) << i;
        }
    }

    for (double freq : { 30.0, 180.0, 1000.0, 5000.0, 15000.0 })
    {
        Imager im = makeImager(s);
        const int settle = 24000, len = 4800;
        const Stereo out = run(im, sine(freq, 0.5, settle + len), sine(freq, 0.2, settle + len));
        EXPECT_NEAR(20.0 * std::log10(amplitudeAt(toDouble(out.left), freq, settle, len) / 0.5), 0.0, 0.02) << freq;
        EXPECT_NEAR(20.0 * std::log10(amplitudeAt(toDouble(out.right), freq, settle, len) / 0.2), 0.0, 0.02) << freq;
    }
}

// One band's width scales that band's side and leaves the other bands alone;
// settings outside 0..2 act as the nearest limit.
TEST(Imager, BandWidthScalesOnlyThatBandsSide)
{
    const double freqs[3] = { 60.0, 1000.0, 12000.0 }; // one inside each band at 250 / 4000 Hz
    const int settle = 24000, len = 4800, n = settle + len;
    std::vector<float> side(static_cast<size_t>(n), 0.0f);
    for (double f : freqs)
    {
        const std::vector<float> part = sine(f, 0.2, n);
        for (size_t i = 0; i < side.size(); ++i)
            side[i] += part[i];
    }
    const Stereo in = fromMidSide(std::vector<float>(static_cast<size_t>(n), 0.0f), side);

    struct Case
    {
        float setting;
        double expected;
    };
    for (int band = 0; band < 3; ++band)
    {
        for (const Case c : { Case { 2.0f, 2.0 }, Case { 3.5f, 2.0 }, Case { 0.5f, 0.5 }, Case { -1.0f, 0.0 } })
        {
            ImagerSettings s;
            s.imgOn = true;
            s.imgWidth[static_cast<size_t>(band)] = c.setting;
            Imager im = makeImager(s);
            const Stereo out = run(im, in.left, in.right);
            const std::vector<double> outSide = sideOf(out);
            for (int k = 0; k < 3; ++k)
            {
                const double ratio = amplitudeAt(outSide, freqs[k], settle, len) / 0.2;
                EXPECT_NEAR(ratio, k == band ? c.expected : 1.0, 0.02)
                    << "band " << band << " width " << c.setting << " probe " << freqs[k];
            }
        }
    }
}

// All widths 0: the output is mono. With stereoize the delayed, 300 Hz
// high-passed mid comes back in the side, and its first sample shows the tap
// age: 9 ms of the rate (integer part) less one.
TEST(Imager, ZeroWidthIsMonoAndStereoizeTapsTheDelayedMid)
{
    {
        ImagerSettings s;
        s.imgOn = true;
        s.imgWidth = { 0.0f, 0.0f, 0.0f };
        s.imgMonoBass = 90.0f;
        Imager im = makeImager(s);
        const Stereo out = run(im, noise(6000, 3u), noise(6000, 4u), { 7, 512, 1 });
        EXPECT_EQ(out.left, out.right);
    }

    struct Case
    {
        double fs;
        int age;
    };
    for (const Case c : { Case { 48000.0, 431 }, Case { 44100.0, 395 }, Case { 96000.0, 863 } })
    {
        ImagerSettings s;
        s.imgOn = true;
        s.imgWidth = { 0.0f, 0.0f, 0.0f };
        s.imgStereoize = 1.0f;
        Imager im = makeImager(s, c.fs);

        std::vector<float> impulse(2000, 0.0f);
        impulse[0] = 1.0f;
        const Stereo out = run(im, impulse, impulse, { 100, 3, 512 });
        const std::vector<double> side = sideOf(out);
        for (int i = 0; i < c.age; ++i)
            ASSERT_EQ(side[static_cast<size_t>(i)], 0.0) << "fs " << c.fs << " sample " << i;

        // First stereoize sample: 0.7 times the 300 Hz section's first output
        // for the mid's first sample (which is output sample 0).
        Biquad hp;
        designHighPass(hp, c.fs, 300.0, 0.70710678);
        const double expected = 0.7 * hp.process(out.left[0]);
        EXPECT_NEAR(side[static_cast<size_t>(c.age)], expected, 1e-7) << c.fs;
        EXPECT_NE(expected, 0.0);
    }
}

// Mono bass at 120 Hz: the side follows a fourth-order Linkwitz-Riley
// high-pass (-6 dB at 120 Hz, 24 dB/octave below), the mid keeps its level.
TEST(Imager, MonoBassHighPassesTheSideOnly)
{
    ImagerSettings s;
    s.imgOn = true;
    s.imgMonoBass = 120.0f;
    for (double freq : { 30.0, 40.0, 60.0, 120.0, 480.0, 2000.0 })
    {
        Imager im = makeImager(s);
        const int settle = 48000, len = 4800, n = settle + len;
        const Stereo in = fromMidSide(sine(freq, 0.3, n), sine(freq, 0.2, n));
        const Stereo out = run(im, in.left, in.right);

        const double x4 = std::pow(freq / 120.0, 4.0);
        const double lr4Db = 20.0 * std::log10(x4 / (1.0 + x4));
        const double sideDb = 20.0 * std::log10(amplitudeAt(sideOf(out), freq, settle, len) / 0.2);
        const double midDb = 20.0 * std::log10(amplitudeAt(midOf(out), freq, settle, len) / 0.3);
        EXPECT_NEAR(sideDb, lr4Db, 0.2) << freq;
        EXPECT_NEAR(midDb, 0.0, 0.02) << freq;
    }

    // 40 Hz is log2(3) octaves below: about 38 dB down.
    Imager im = makeImager(s);
    const int n = 52800;
    const Stereo out = run(im, sine(40.0, 0.2, n), sine(40.0, -0.2, n));
    EXPECT_LT(amplitudeAt(sideOf(out), 40.0, 48000, 4800) / 0.2, std::pow(10.0, -37.5 / 20.0));
}

} // namespace
} // namespace kvm
