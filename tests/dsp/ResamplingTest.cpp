#include "dsp/Oversampler2x.h"
#include "dsp/TruePeakDetector.h"
#include "dsp/TruePeakInterpolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;

float roundTrip(Oversampler2x& os, float x)
{
    float u0 = 0.0f, u1 = 0.0f;
    os.up(x, u0, u1);
    return os.down(u0, u1);
}

// Straightforward versions of both primitives, one full FIR step per sample,
// against which the optimised classes must agree bit for bit.
struct ReferenceFir
{
    float history[62] {};
    int index = 0;

    float step(const float* h, float x)
    {
        history[index] = x;
        history[index + 31] = x;
        float y = 0.0f;
        for (int k = 0; k <= 30; ++k)
            y += h[k] * history[index + 1 + k];
        index = (index + 1) % 31;
        return y;
    }
};

// Both true-peak estimates, written plainly from their definitions: a
// 12-sample window, oldest first, whose sample 5 is the one the estimate covers.
struct ReferenceWindow
{
    float history[24] {};
    int index = 0;

    const float* push(float x)
    {
        history[index] = x;
        history[index + 12] = x;
        index = (index + 1) % 12;
        return history + index;
    }
};

float dot(const float* c, const float* w, int n)
{
    float y = 0.0f;
    for (int j = 0; j < n; ++j)
        y += c[j] * w[j];
    return y;
}

struct ReferenceTruePeak
{
    ReferenceWindow window;

    float push(const float* phases, float x)
    {
        const float* w = window.push(x);
        float peak = std::max(0.0f, std::fabs(w[5]));
        for (int k = 1; k < 4; ++k)
            peak = std::max(peak, std::fabs(dot(phases + 12 * k, w, 12)));
        return peak;
    }
};

// The largest of the sample and the seven interpolated eighths (phases k and
// 8 - k from the sums and differences of mirrored samples, as the detector
// defines them), plus the largest high-band magnitude on window samples 4 .. 7.
struct ReferenceDetector
{
    ReferenceWindow window;

    float push(const float* pairs, const float* highPass, float x)
    {
        const float* w = window.push(x);
        float s[6], d[6];
        for (int j = 0; j < 6; ++j)
        {
            s[j] = w[j] + w[11 - j];
            d[j] = w[j] - w[11 - j];
        }
        float peak = std::max(0.0f, std::fabs(w[5]));
        for (int k = 0; k < 4; ++k)
        {
            const float a = dot(pairs + 12 * k, s, 6);
            const float b = dot(pairs + 12 * k + 6, d, 6);
            peak = std::max(peak, std::fabs(a + b));
            peak = std::max(peak, std::fabs(a - b));
        }
        float margin = 0.0f;
        for (int c = 4; c <= 7; ++c)
            margin = std::max(margin, std::fabs(dot(highPass, w + c - 4, 9)));
        return peak + margin;
    }
};

// Noise mixed with the awkward values: signed zeros, denormals, huge values
// (which overflow inside the filters), runs of silence.
std::vector<float> awkwardSignal(size_t length)
{
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    std::uniform_int_distribution<int> kind(0, 99);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const float denormal = std::numeric_limits<float>::denorm_min();
    std::vector<float> out(length);
    for (auto& x : out)
    {
        const int k = kind(rng);
        if (k < 70)
            x = noise(rng);
        else if (k < 76)
            x = k % 2 == 0 ? 0.0f : -0.0f;
        else if (k < 84)
            x = unit(rng) * 1.0e-38f; // mostly subnormal
        else if (k < 88)
            x = (k % 2 == 0 ? 1.0f : -1.0f) * denormal * static_cast<float>(kind(rng));
        else if (k < 90)
            x = unit(rng) * 3.0e38f;
        else if (k < 94)
            x = unit(rng) * 1.0e20f;
        else
            x = unit(rng) * 1.0e-30f;
    }
    // Long silences let the histories drain to exact (signed) zeros.
    for (size_t start = 1000; start + 200 < length; start += 50000)
        for (size_t n = start; n < start + 200; ++n)
            out[n] = n % 3 == 0 ? -0.0f : 0.0f;
    return out;
}

bool sameBits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

TEST(Resampling, OptimisedPathsMatchTheStraightforwardFilterBitForBit)
{
    const auto in = awkwardSignal(1000000);
    const float* h = Oversampler2x::taps();
    const float* phases = TruePeakInterpolator::phases();
    const float* detectorPairs = TruePeakDetector::pairs();
    const float* highPass = TruePeakDetector::highPass();

    Oversampler2x os;
    TruePeakInterpolator tp;
    TruePeakDetector detector;
    ReferenceFir refUp, refDown;
    ReferenceTruePeak refTp;
    ReferenceDetector refDetector;
    int mismatches = 0;
    for (size_t n = 0; n < in.size() && mismatches < 10; ++n)
    {
        const float x = in[n];
        float u0 = 0.0f, u1 = 0.0f;
        os.up(x, u0, u1);
        const float r0 = refUp.step(h, 2.0f * x);
        const float r1 = refUp.step(h, 0.0f);
        // Both decimators are fed the same (class) samples so that a fault in
        // the decimator is not masked or blamed on the interpolator.
        const float d = os.down(u0, u1);
        const float rd = refDown.step(h, u0);
        refDown.step(h, u1);
        const float p = tp.push(x);
        const float rp = refTp.push(phases, x);
        const float e = detector.push(x);
        const float re = refDetector.push(detectorPairs, highPass, x);
        if (! sameBits(u0, r0) || ! sameBits(u1, r1) || ! sameBits(d, rd) || ! sameBits(p, rp) || ! sameBits(e, re))
        {
            ++mismatches;
            ADD_FAILURE() << "sample " << n << ": up " << u0 << "/" << r0 << " " << u1 << "/" << r1
                          << " down " << d << "/" << rd << " peak " << p << "/" << rp << " detector " << e << "/" << re;
        }
        if (n == 500000)
        {
            // A reset in the middle must restore the fresh state exactly.
            os.reset();
            tp.reset();
            detector.reset();
            refUp = ReferenceFir {};
            refDown = ReferenceFir {};
            refTp = ReferenceTruePeak {};
            refDetector = ReferenceDetector {};
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The block forms against the per-sample calls, on the awkward signal: block
// lengths from 0 to well past the internal buffers, mixed with single calls,
// and true-peak runs that are skipped instead of estimated.
TEST(Resampling, BlockFormsMatchThePerSampleCallsBitForBit)
{
    const auto in = awkwardSignal(300000);
    const int n = static_cast<int>(in.size());
    std::mt19937 rng(99);

    Oversampler2x os, reference;
    TruePeakInterpolator tp, tpReference;
    TruePeakDetector detector, detectorReference;
    std::vector<float> u0(700), u1(700), half(700), y(700), p(700), e(700);
    int mismatches = 0;
    for (int start = 0; start < n && mismatches < 10;)
    {
        // 0: single calls, 1: short blocks, 2: long blocks, 3: long blocks with the estimates skipped.
        const int kind = static_cast<int>(rng() % 4);
        const int len = std::min(kind == 0 ? 1 : static_cast<int>(rng() % (kind == 1 ? 40 : 700)), n - start);
        const float* x = in.data() + start;
        // The decimator's second input is scaled so that its two inputs differ.
        if (kind == 0)
        {
            os.up(x[0], u0[0], u1[0]);
            y[0] = os.down(u0[0], 0.5f * u1[0]);
            p[0] = tp.push(x[0]);
            e[0] = detector.push(x[0]);
        }
        else
        {
            os.up(x, u0.data(), u1.data(), len);
            for (size_t i = 0; i < static_cast<size_t>(len); ++i)
                half[i] = 0.5f * u1[i];
            os.down(u0.data(), half.data(), y.data(), len);
            if (kind == 3)
            {
                tp.skip(x, len);
                detector.skip(x, len);
            }
            else
            {
                tp.push(x, p.data(), len);
                detector.push(x, e.data(), len);
            }
        }
        for (int i = 0; i < len && mismatches < 10; ++i)
        {
            float r0 = 0.0f, r1 = 0.0f;
            reference.up(x[i], r0, r1);
            const float ry = reference.down(r0, 0.5f * r1);
            const float rp = tpReference.push(x[i]);
            const float re = detectorReference.push(x[i]);
            const auto k = static_cast<size_t>(i);
            if (! sameBits(u0[k], r0) || ! sameBits(u1[k], r1) || ! sameBits(y[k], ry)
                || (kind != 3 && (! sameBits(p[k], rp) || ! sameBits(e[k], re))))
            {
                ++mismatches;
                ADD_FAILURE() << "sample " << start + i << " (kind " << kind << "): up " << u0[k] << "/" << r0 << " "
                              << u1[k] << "/" << r1 << " down " << y[k] << "/" << ry << " peak " << p[k] << "/" << rp
                              << " detector " << e[k] << "/" << re;
            }
        }
        start += len;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Oversampler2x, TapsAreASymmetricHalfBandWithUnityDcGain)
{
    const float* h = Oversampler2x::taps();
    double sum = 0.0;
    for (int i = 0; i < Oversampler2x::kNumTaps; ++i)
        sum += h[i];
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (int i = 0; i < Oversampler2x::kNumTaps; ++i)
        EXPECT_EQ(h[i], h[30 - i]) << i;
    // Every second tap away from the centre is zero; the centre is about half.
    for (int k = 2; k <= 14; k += 2)
        EXPECT_NEAR(h[15 + k], 0.0f, 1e-9f) << k;
    // Reference values of the windowed design, centre and odd offsets 1..13.
    const float expected[] = { 0.50000464f, 0.31263332f, -0.09010692f, 0.04010742f,
                               -0.01791703f, 0.00710086f, -0.00223029f, 0.00041032f };
    for (int j = 0; j < 8; ++j)
        EXPECT_NEAR(h[15 + (j == 0 ? 0 : 2 * j - 1)], expected[j], 1e-7f) << j;
    // Both ends carry the window's zero.
    EXPECT_NEAR(h[0], 0.0f, 1e-9f);
}

TEST(Oversampler2x, ImpulsePeaksFifteenSamplesLater)
{
    Oversampler2x os;
    std::vector<float> out(64);
    for (size_t n = 0; n < out.size(); ++n)
        out[n] = roundTrip(os, n == 0 ? 1.0f : 0.0f);
    const auto peak = std::max_element(out.begin(), out.end());
    EXPECT_EQ(peak - out.begin(), Oversampler2x::kLatency);
    EXPECT_NEAR(*peak, 0.93f, 0.01f);
}

TEST(Oversampler2x, PassesAudioDelayedByTheLatency)
{
    Oversampler2x os;
    const double f = 1000.0, fs = 48000.0;
    std::vector<float> in(2000), out(2000);
    for (size_t n = 0; n < in.size(); ++n)
    {
        in[n] = static_cast<float>(0.8 * std::sin(2.0 * kPi * f * static_cast<double>(n) / fs));
        out[n] = roundTrip(os, in[n]);
    }
    double maxErr = 0.0;
    for (size_t n = 100; n < in.size(); ++n)
        maxErr = std::max(maxErr, static_cast<double>(std::abs(out[n] - in[n - Oversampler2x::kLatency])));
    EXPECT_LT(maxErr, 2e-3);

    // The up stage alone: zero stuffing with gain 2 keeps DC at unity.
    Oversampler2x dc;
    float u0 = 0.0f, u1 = 0.0f;
    for (int n = 0; n < 40; ++n)
        dc.up(1.0f, u0, u1);
    EXPECT_NEAR(u0, 1.0f, 1e-5f);
    EXPECT_NEAR(u1, 1.0f, 1e-5f);
}

TEST(Oversampler2x, ResetClearsBothHistories)
{
    Oversampler2x os;
    for (int n = 0; n < 20; ++n)
        roundTrip(os, 0.5f);
    os.reset();
    Oversampler2x fresh;
    for (int n = 0; n < 40; ++n)
    {
        const float x = n == 3 ? 1.0f : 0.0f;
        EXPECT_EQ(roundTrip(os, x), roundTrip(fresh, x)) << n;
    }
}

} // namespace
} // namespace kvm
