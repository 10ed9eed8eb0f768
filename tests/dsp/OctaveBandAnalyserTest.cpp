/*
 * Checks the per-band levels and the capture summary against values worked out independently.
 * Sines, silence and noise go through an analyser and its levels are compared with closed-form
 * power, with the -140 dB floor or with one another. The levels are running means over everything
 * processed since preparation, so a test can read them midway and carry on feeding the same
 * analyser. The capture tests then hold the one-call analysis to the results of a separately
 * driven meter and analyser, and pin down what it returns for silence and for unusable arguments.
 */
#include "analysis/OctaveBandAnalyser.h"

#include "analysis/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;

std::vector<float> sine(double freq, double amp, int n, double fs)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / fs));
    return x;
}

// Band level of a steady sine of amplitude amp: its power through both sections.
double expectedSineLevel(int band, double freq, double amp, double fs)
{
    Biquad s;
    designBandPass(s, fs, OctaveBandAnalyser::bandFrequency(band, fs), OctaveBandAnalyser::kBandQ);
    // A sine of amplitude A has mean power A^2 / 2. The magnitude counts twice because the signal
    // passes two identical sections, and decibels of cascaded filters add. At the band centre the
    // filter term is 0 dB, so amplitude 0.5 gives 10 log10(0.125) = -9.03 dB.
    return 10.0 * std::log10(amp * amp / 2.0) + 2.0 * magnitudeDb(s, fs, freq);
}

TEST(OctaveBandAnalyser, SineAtOneKilohertzPeaksInItsBandAndFallsAwayFromIt)
{
    const double fs = 48000.0;
    const int settle = 48000;
    const int n = 10 * 48000;
    const std::vector<float> x = sine(1000.0, 0.5, n, fs);

    OctaveBandAnalyser analyser;
    analyser.prepare(fs);
    analyser.process(x.data(), x.data(), settle);
    // Reading the levels must not disturb the accumulation, because the next call continues from
    // this state and the subtraction below needs both totals to start at sample 0.
    const TonalCurve early = analyser.bandLevels(false);
    analyser.process(x.data() + settle, x.data() + settle, n - settle);
    const TonalCurve raw = analyser.bandLevels(false);
    const TonalCurve curve = analyser.bandLevels(true);

    for (int b = 0; b < 10; ++b)
    {
        // Mean power after the first second, free of the start-up transient.
        const auto energy = [](float level, int count) { return (std::pow(10.0, level / 10.0) - 1.0e-14) * count; };
        // Undoing the logarithm and multiplying by the sample count turns each mean back into a
        // total. The total over 480000 samples less that over the first 48000 leaves the last
        // 432000. The 1e-14 taken off corresponds to the -140 dB floor, which would otherwise
        // count as signal.
        const double steady = (energy(raw[static_cast<size_t>(b)], n) - energy(early[static_cast<size_t>(b)], settle)) / (n - settle);
        EXPECT_NEAR(10.0 * std::log10(steady), expectedSineLevel(b, 1000.0, 0.5, fs), 0.05) << "band " << b;
    }
    // The 1 kHz band sees the sine at its 0 dB peak: A^2 / 2, i.e. -9.03 dB.
    EXPECT_NEAR(raw[5], -9.0309f, 0.02f);

    for (int b = 0; b < 5; ++b)
        EXPECT_LT(curve[static_cast<size_t>(b)], curve[static_cast<size_t>(b + 1)]) << "band " << b;
    for (int b = 5; b < 9; ++b)
        EXPECT_GT(curve[static_cast<size_t>(b)], curve[static_cast<size_t>(b + 1)]) << "band " << b;
    EXPECT_LT(curve[0], -40.0f);
    EXPECT_LT(curve[9], -30.0f);

    // The normalised curve is relative to the mean of bands 2 to 7, so those six must average to
    // zero, apart from float rounding.
    float mid = 0.0f;
    for (int b = 2; b <= 7; ++b)
        mid += curve[static_cast<size_t>(b)];
    EXPECT_NEAR(mid / 6.0f, 0.0f, 1.0e-5f);
}

TEST(OctaveBandAnalyser, SilenceAndNothingReadTheFloor)
{
    OctaveBandAnalyser analyser;
    analyser.prepare(44100.0);
    // Nothing has been processed yet, so the mean has no samples behind it and must still come out
    // as the floor.
    for (float v : analyser.bandLevels(false))
        EXPECT_FLOAT_EQ(v, -140.0f);

    const std::vector<float> zeros(5000, 0.0f);
    analyser.process(zeros.data(), zeros.data(), 5000);
    for (float v : analyser.bandLevels(false))
        EXPECT_FLOAT_EQ(v, -140.0f);
    // With every band at -140 dB the reference mean is -140 dB as well, so the normalised curve is
    // flat at 0 rather than at the floor.
    for (float v : analyser.bandLevels(true))
        EXPECT_FLOAT_EQ(v, 0.0f);
}

// The top band is kept at 0.45 fs where 16 kHz would come too close to Nyquist:
// a sine at the design frequency reads its full power there.
TEST(OctaveBandAnalyser, BandsAreDesignedBelowFortyFivePercentOfTheRate)
{
    struct Case
    {
        double fs;
        int band;
        double designHz;
    };
    // The design frequency is the smaller of the nominal centre and 0.45 fs. At 22050 Hz the limit
    // is 9922.5 Hz, which lowers band 9 but leaves band 8 at 8000 Hz; at 44100 Hz it is 19845 Hz
    // and 16 kHz stands.
    const Case cases[] = {
        { 44100.0, 9, 16000.0 },
        { 22050.0, 9, 9922.5 },
        { 22050.0, 8, 8000.0 },
        { 32000.0, 9, 14400.0 },
        { 96000.0, 9, 16000.0 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.fs << " Hz, band " << c.band);
        EXPECT_DOUBLE_EQ(OctaveBandAnalyser::bandFrequency(c.band, c.fs), c.designHz);

        const int n = static_cast<int>(c.fs) * 4;
        const std::vector<float> x = sine(c.designHz, 0.5, n, c.fs);
        OctaveBandAnalyser analyser;
        analyser.prepare(c.fs);
        analyser.process(x.data(), x.data(), n);
        // Four seconds average out the start-up transient to well under 0.1 dB.
        EXPECT_NEAR(analyser.bandLevels(false)[static_cast<size_t>(c.band)], -9.0309f, 0.1f);
    }
}

TEST(OctaveBandAnalyser, MonoSumOfTheChannelsIsAnalysed)
{
    // Opposite channels cancel; one channel alone reads 6 dB below both.
    const std::vector<float> x = sine(500.0, 0.5, 48000, 48000.0);
    std::vector<float> neg(x.size()), zero(x.size(), 0.0f);
    std::transform(x.begin(), x.end(), neg.begin(), [](float v) { return -v; });

    // These are used without prepare(), so a freshly constructed analyser has to be ready to
    // process.
    OctaveBandAnalyser both, cancel, one;
    both.process(x.data(), x.data(), 48000);
    cancel.process(x.data(), neg.data(), 48000);
    one.process(x.data(), zero.data(), 48000);
    // Each sample and its negation add to exactly zero, so the filters never receive any signal
    // and the floor is reached exactly.
    EXPECT_FLOAT_EQ(cancel.bandLevels(false)[4], -140.0f);
    EXPECT_NEAR(both.bandLevels(false)[4] - one.bandLevels(false)[4], 6.0206f, 1.0e-3f);
}

TEST(AnalyseCapture, SilenceAndEmptyInput)
{
    const std::vector<float> zeros(48000 * 3, 0.0f);
    const CaptureAnalysis a = analyseCapture(zeros.data(), zeros.data(), static_cast<int>(zeros.size()), 48000.0);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.integrated, -100.0f);
    // Silence that was really measured gives a peak of -120, while the rejected inputs below give
    // -100.
    EXPECT_EQ(a.truePeak, -120.0f);
    EXPECT_EQ(a.range, 0.0f);
    EXPECT_DOUBLE_EQ(a.seconds, 3.0);
    for (float v : a.curve)
        EXPECT_EQ(v, 0.0f);

    // No samples, a zero rate, and a negative count with null pointers: each must return the
    // defaults, without reading the buffers or dividing by the rate.
    for (const CaptureAnalysis& e : { analyseCapture(zeros.data(), zeros.data(), 0, 48000.0),
                                      analyseCapture(zeros.data(), zeros.data(), 100, 0.0),
                                      analyseCapture(nullptr, nullptr, -5, 48000.0) })
    {
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.integrated, -100.0f);
        EXPECT_EQ(e.truePeak, -100.0f);
        EXPECT_EQ(e.range, 0.0f);
        EXPECT_EQ(e.seconds, 0.0);
    }
}

TEST(AnalyseCapture, AgreesWithItsPartsOnNoise)
{
    // Stereo noise with a level step; odd length so the last chunk is short.
    const double fs = 44100.0;
    const int n = 44100 * 12 + 777;
    std::vector<float> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 0.1f);
    for (int i = 0; i < n; ++i)
    {
        // The second half is 20 log10(0.3), about 10.5 dB, quieter, which is what gives the
        // loudness range something to exceed 3 with.
        const float level = i < n / 2 ? 1.0f : 0.3f;
        left[static_cast<size_t>(i)] = level * g(rng);
        right[static_cast<size_t>(i)] = level * g(rng);
    }
    const CaptureAnalysis a = analyseCapture(left.data(), right.data(), n, fs);

    LoudnessMeter meter;
    meter.prepare(fs);
    meter.process(left.data(), right.data(), n);
    OctaveBandAnalyser bands;
    bands.prepare(fs);
    bands.process(left.data(), right.data(), n);

    EXPECT_TRUE(a.ok);
    // Exact equality is intended: the meter and analyser here get the whole signal in one call, so
    // splitting it into chunks must not change a single bit of the results.
    EXPECT_EQ(a.integrated, meter.integrated);
    EXPECT_EQ(a.range, meter.range);
    EXPECT_GT(a.range, 3.0f);
    EXPECT_EQ(a.curve, bands.bandLevels(true));
    EXPECT_DOUBLE_EQ(a.seconds, n / fs);

    float samplePeak = 0.0f;
    for (int i = 0; i < n; ++i)
        samplePeak = std::max({ samplePeak, std::fabs(left[static_cast<size_t>(i)]), std::fabs(right[static_cast<size_t>(i)]) });
    const float samplePeakDb = 20.0f * std::log10(samplePeak);
    // The true peak may exceed the largest sample, since the waveform can crest between samples,
    // but should not fall below it by more than the 0.1 dB allowance.
    EXPECT_GE(a.truePeak, samplePeakDb - 0.1f);
    EXPECT_LT(a.truePeak, samplePeakDb + 3.0f);
}

} // namespace
} // namespace kvm
