// The true-peak meter (TruePeakInterpolator) against the BS.1770 design and
// the EBU Tech 3341 true-peak signals, and the maximizer's detector
// (TruePeakDetector) against an independent band-limited reference.
#include "dsp/TruePeakDetector.h"
#include "dsp/TruePeakInterpolator.h"
#include "support/BandLimitedPeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;

double toDb(double x)
{
    return 20.0 * std::log10(std::max(x, 1e-12));
}

// Largest reading over a whole signal followed by enough silence to flush the history.
template <typename Estimate>
double largestReadingDb(const std::vector<float>& x)
{
    Estimate e;
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, e.push(v));
    for (int i = 0; i < Estimate::kTapsPerPhase; ++i)
        peak = std::max(peak, e.push(0.0f));
    return toDb(peak);
}

// Raised-cosine fades over `fade` samples at both ends, so that no step
// adds its own inter-sample peaks.
std::vector<float> faded(std::vector<float> x, int fade)
{
    const int n = static_cast<int>(x.size());
    for (int i = 0; i < std::min(fade, n); ++i)
    {
        const auto g = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / fade));
        x[static_cast<size_t>(i)] *= g;
        x[static_cast<size_t>(n - 1 - i)] *= g;
    }
    return x;
}

std::vector<float> sineWave(int n, double cyclesPerSample, double phaseDeg, double amplitude)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2.0 * kPi * cyclesPerSample * i + phaseDeg * kPi / 180.0));
    return faded(x, 480);
}

// Magnitude response (dB) of one phase of a table at f (fraction of the rate).
double phaseResponseDb(const float* row, int taps, double f)
{
    std::complex<double> h = 0.0;
    for (int j = 0; j < taps; ++j)
        h += static_cast<double>(row[j]) * std::polar(1.0, 2.0 * kPi * f * j);
    return toDb(std::abs(h));
}

// The meter is the 4x interpolator BS.1770 describes: a 49-tap sinc with its
// cut-off at the input Nyquist frequency under a Hann window; tap j of the
// prototype (centre 24) belongs to phase j mod 4 and weighs the input
// j div 4 samples before the newest. Phase 0 is the sample itself.
TEST(TruePeakInterpolator, IsTheBs1770FourTimesDesign)
{
    const float* p = TruePeakInterpolator::phases();
    for (int j = 0; j <= 48; ++j)
    {
        const double m = j - 24.0;
        const double sinc = m == 0.0 ? 1.0 : std::sin(m * kPi / 4.0) / (m * kPi / 4.0);
        const double hann = 0.5 * (1.0 - std::cos(2.0 * kPi * j / 48.0));
        const int phase = j % 4;
        const int newestFirst = j / 4;
        if (newestFirst > 11)
            continue; // the window's zero at j = 48
        EXPECT_NEAR(p[12 * phase + (11 - newestFirst)], sinc * hann, 1e-7) << "prototype tap " << j;
    }
    for (int j = 0; j < 12; ++j)
    {
        EXPECT_EQ(p[j], j == 5 ? 1.0f : 0.0f) << j;      // phase 0: the sample 6 pushes back
        EXPECT_EQ(p[12 + j], p[36 + 11 - j]) << j;       // 1/4 and 3/4 mirror each other
    }
    // Passband: the sample-rate-independent response, shown at 48 kHz. Flat
    // within 0.2 dB up to 18 kHz; the half-sample phase falls to about -1.8 dB
    // at 20 kHz and -6.5 dB at 22 kHz, as every BS.1770 meter of this design does.
    for (int k = 0; k < 4; ++k)
        for (double f = 0.0; f <= 18000.0; f += 500.0)
            EXPECT_NEAR(phaseResponseDb(p + 12 * k, 12, f / 48000.0), 0.0, 0.2) << "phase " << k << " at " << f;
    EXPECT_NEAR(phaseResponseDb(p + 24, 12, 20000.0 / 48000.0), -1.8, 0.1);
    EXPECT_NEAR(phaseResponseDb(p + 24, 12, 22000.0 / 48000.0), -6.5, 0.2);
}

// EBU Tech 3341 true-peak signals 15 to 19 (48 kHz sines whose crests fall
// on or between samples), each expected within +0.2 / -0.4 dB.
TEST(TruePeakInterpolator, Tech3341TruePeakSines)
{
    const struct
    {
        int id;
        double cyclesPerSample;
        double phaseDeg;
        double expectedDbtp;
    } cases[] = {
        { 15, 1.0 / 4.0, 0.0, -6.0 },  // crest on the samples
        { 16, 1.0 / 4.0, 45.0, -6.0 }, // crest half-way, samples 3 dB lower
        { 17, 1.0 / 6.0, 60.0, -6.0 },
        { 18, 1.0 / 8.0, 67.5, -6.0 },
        { 19, 1.0 / 4.0, 45.0, +3.0 }, // samples at full scale, crest +3 dB above
    };
    for (const auto& c : cases)
    {
        const double amplitude = std::pow(10.0, c.expectedDbtp / 20.0) * (c.id == 19 ? std::sqrt(2.0) / std::pow(10.0, 3.0 / 20.0) : 1.0);
        const auto x = sineWave(48000, c.cyclesPerSample, c.phaseDeg, amplitude);
        const double reading = largestReadingDb<TruePeakInterpolator>(x);
        const double expected = toDb(amplitude);
        EXPECT_LE(reading, expected + 0.2) << "case " << c.id;
        EXPECT_GE(reading, expected - 0.4) << "case " << c.id;
        EXPECT_NEAR(reading, expected, 0.05) << "case " << c.id; // what this design actually achieves
    }
}

// Band-limited pulses peaking at exactly 0 dBTP at a point between two
// samples (half, quarter, eighth and three eighths of the way), alone and in
// alternating-sign trains: the meter reads 0 dBTP within +0.2 / -0.4 dB.
TEST(TruePeakInterpolator, ReadsPulsesPeakingBetweenSamples)
{
    for (double offset : { 0.5, 0.25, 0.125, 0.375 })
        for (bool train : { false, true })
        {
            // sinc at 0.8 of the Nyquist frequency under a +-24-sample Hann
            // window: its continuous crest, at the centre, is 1.
            std::vector<float> x(600, 0.0f);
            for (int pulse = 0; pulse < (train ? 5 : 1); ++pulse)
            {
                const double centre = 100.0 + 90.0 * pulse + offset;
                const double sign = pulse % 2 == 0 ? 1.0 : -1.0;
                for (size_t i = 0; i < x.size(); ++i)
                {
                    const double t = static_cast<double>(i) - centre;
                    if (std::abs(t) >= 24.0)
                        continue;
                    const double s = std::abs(t) < 1e-12 ? 1.0 : std::sin(0.8 * kPi * t) / (0.8 * kPi * t);
                    x[i] += static_cast<float>(sign * s * (0.5 + 0.5 * std::cos(kPi * t / 24.0)));
                }
            }
            const double reading = largestReadingDb<TruePeakInterpolator>(x);
            EXPECT_LE(reading, 0.2) << offset << " train " << train;
            EXPECT_GE(reading, -0.4) << offset << " train " << train;
        }
}

// Phase 0 is the sample: an impulse reads exactly its own value six pushes
// later, and no reading is ever below the sample it covers.
TEST(TruePeakInterpolator, NeverReadsBelowTheSample)
{
    TruePeakInterpolator tp;
    std::vector<float> out(24);
    for (size_t n = 0; n < out.size(); ++n)
        out[n] = tp.push(n == 0 ? 0.75f : 0.0f);
    EXPECT_EQ(out[TruePeakInterpolator::kLatency], 0.75f);
    for (size_t n = 0; n < out.size(); ++n)
        if (n != TruePeakInterpolator::kLatency)
        {
            EXPECT_LT(out[n], 0.75f) << n;
        }
    EXPECT_EQ(out[12], 0.0f); // the impulse has left the 12-sample history

    std::mt19937 rng(8);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    tp.reset();
    std::vector<float> x(20000);
    for (float& v : x)
        v = dist(rng);
    for (size_t n = 0; n < x.size(); ++n)
    {
        const float reading = tp.push(x[n]);
        if (n >= TruePeakInterpolator::kLatency)
            ASSERT_GE(reading, std::abs(x[n - TruePeakInterpolator::kLatency])) << n;
    }
    tp.reset();
    for (int n = 0; n < 12; ++n)
        EXPECT_EQ(tp.push(0.0f), 0.0f);
}

TEST(TruePeakDetector, EvenPhasesAreTheMetersPhases)
{
    const float* eighths = TruePeakDetector::phases();
    const float* quarters = TruePeakInterpolator::phases();
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 12; ++j)
            EXPECT_EQ(eighths[12 * 2 * k + j], quarters[12 * k + j]) << k << " " << j;
    // The pair form the estimate computes with gives back every phase.
    const float* pairs = TruePeakDetector::pairs();
    for (int k = 1; k <= 4; ++k)
        for (int j = 0; j < 6; ++j)
        {
            const float a = pairs[12 * (k - 1) + j];
            const float b = pairs[12 * (k - 1) + 6 + j];
            EXPECT_NEAR(a + b, eighths[12 * k + j], 1e-7f) << k << " " << j;
            EXPECT_NEAR(a - b, eighths[12 * k + 11 - j], 1e-7f) << k << " " << j;
            EXPECT_NEAR(a - b, eighths[12 * (8 - k) + j], 1e-7f) << k << " " << j;
        }
    // The high-pass that sizes the margin: symmetric, DC below -55 dB.
    const float* hp = TruePeakDetector::highPass();
    double sum = 0.0;
    for (int j = 0; j < TruePeakDetector::kHighPassTaps; ++j)
    {
        sum += hp[j];
        EXPECT_EQ(hp[j], hp[TruePeakDetector::kHighPassTaps - 1 - j]);
    }
    EXPECT_NEAR(sum, 0.0, 2e-3);
}

// Hard signals: whatever the band-limited reference reads, the detector
// reads at least as much (0.05 dB tolerance). Below a quarter of the rate it
// reads no more than 0.15 dB above it; the margin grows with the top band
// (a full-scale sine reads about 0.6 dB high at 0.29 of the rate, 2 dB at 0.35).
TEST(TruePeakDetector, ReadsAtLeastTheBandLimitedPeak)
{
    const kvmtest::BandLimitedPeak reference;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const int n = 48000;
    const auto make = [&](const std::function<float(int)>& f) {
        std::vector<float> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            x[static_cast<size_t>(i)] = f(i);
        x.insert(x.end(), 200, 0.0f);
        return x;
    };
    struct Signal
    {
        std::string name;
        std::vector<float> x;
        bool topBand; // strong content above a quarter of the rate
    };
    std::vector<Signal> signals;
    signals.push_back({ "quarter-rate sine at 45 degrees", sineWave(n, 0.25, 45.0, 0.9), false });
    for (double hz : { 6000.0, 10000.0, 12000.0, 14000.0, 17000.0, 20000.0, 22000.0 })
        signals.push_back({ std::to_string(static_cast<int>(hz)) + " Hz sine at 48 kHz", sineWave(n, hz / 48000.0, 10.0, 0.99), hz > 12000.0 });
    signals.push_back({ "multitone", faded(make([](int i) {
                            double s = 0.0;
                            for (double f : { 0.002, 0.013, 0.051, 0.11, 0.19, 0.27 })
                                s += 0.16 * std::sin(2.0 * kPi * f * i + 7.0 * f);
                            return static_cast<float>(s);
                        }), 480), false });
    signals.push_back({ "square", make([](int i) { return (i / 37) % 2 == 0 ? 0.8f : -0.8f; }), true });
    signals.push_back({ "clipped sine", make([](int i) { return std::clamp(static_cast<float>(3.0 * std::sin(2.0 * kPi * 0.063 * i)), -1.0f, 1.0f); }), true });
    signals.push_back({ "white noise", make([&](int) { return uniform(rng); }), true });
    signals.push_back({ "impulses", make([](int i) { return i % 500 == 0 ? 1.0f : (i % 500 == 1 ? -1.0f : 0.0f); }), true });

    for (const auto& s : signals)
    {
        const double truth = reference.peakDb(s.x);
        const double detected = largestReadingDb<TruePeakDetector>(s.x);
        EXPECT_GE(detected, truth - 0.05) << s.name;
        if (! s.topBand)
        {
            EXPECT_LE(detected, truth + 0.15) << s.name;
        }
    }
}

// The bound the maximizer uses to skip estimates on quiet passages is the
// largest estimate any window of samples within +-1 can give: a window of
// signs reaches it, and no window exceeds it.
TEST(TruePeakDetector, EstimateBoundIsTight)
{
    const float bound = TruePeakDetector::estimateBound();
    float largest = 0.0f;
    int worst = 0;
    for (int pattern = 0; pattern < (1 << 12); ++pattern)
    {
        TruePeakDetector d;
        float e = 0.0f;
        for (int j = 0; j < 12; ++j)
            e = d.push((pattern >> j) & 1 ? 1.0f : -1.0f);
        if (e > largest)
        {
            largest = e;
            worst = pattern;
        }
    }
    EXPECT_LE(largest, bound);
    EXPECT_GE(largest, bound * 0.999f) << "worst pattern " << worst;

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    TruePeakDetector d;
    for (int i = 0; i < 100000; ++i)
        ASSERT_LE(d.push(dist(rng)), bound);
}

} // namespace
} // namespace kvm
