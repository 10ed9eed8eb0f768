// Display spectra and whole-recording analysis.
#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "analysis/SpectrumAnalyser.h"
#include "support/MusicFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kFs = 48000.0;
constexpr int kTick = 1600; // samples per 33 ms editor tick at 48 kHz

// One editor tick: the queue receives `n` samples and the analyser takes them.
void tick(SpectrumAnalyser& a, SpectrumFft& fft, DisplayQueue& q, const float* samples, int n)
{
    ASSERT_EQ(q.write(samples, n), n);
    a.pull(q);
    a.compute(fft);
}

std::vector<float> sine(double freq, double amp, int n, double fs = kFs)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t>(i)] = static_cast<float>(amp * std::sin(2.0 * kPi * freq * i / fs));
    return x;
}

struct SpectrumFixture : testing::Test
{
    SpectrumFft fft;
    DisplayQueue queue;
    SpectrumAnalyser analyser;
};

TEST_F(SpectrumFixture, FullScaleSineReadsZeroDecibelsInItsBin)
{
    const int bin = 100; // 1171.875 Hz
    const std::vector<float> x = sine(bin * kFs / 4096.0, 1.0, 60 * kTick);
    for (int t = 0; t < 60; ++t)
        tick(analyser, fft, queue, x.data() + t * kTick, kTick);

    const auto& levels = analyser.getLevels();
    EXPECT_NEAR(levels[bin], 0.0f, 0.02f);
    EXPECT_NEAR(levels[bin + 1], -6.02f, 0.1f); // the Hann window's first neighbours
    EXPECT_NEAR(levels[bin - 1], -6.02f, 0.1f);
    EXPECT_LT(levels[bin + 5], -60.0f);
    EXPECT_LT(levels[10], -100.0f);
    EXPECT_EQ(queue.getNumReady(), 0);
}

TEST_F(SpectrumFixture, SilenceFallsByATenthOfTheDistancePerTickEvenWithoutNewSamples)
{
    const std::vector<float> x = sine(3000.0, 0.5, 40 * kTick);
    for (int t = 0; t < 40; ++t)
        tick(analyser, fft, queue, x.data() + t * kTick, kTick);
    const std::vector<float> zeros(4096, 0.0f);
    tick(analyser, fft, queue, zeros.data(), 4096); // the history is now all silence

    for (int t = 0; t < 5; ++t)
    {
        const auto before = analyser.getLevels();
        analyser.pull(queue); // nothing arrived
        analyser.compute(fft);
        for (int i : { 0, 256, 1000, 2047 })
            EXPECT_FLOAT_EQ(analyser.getLevels()[static_cast<size_t>(i)], before[static_cast<size_t>(i)] + (-140.0f - before[static_cast<size_t>(i)]) * 0.1f);
    }
}

TEST_F(SpectrumFixture, OnlyTheNewestSamplesCountAndBadSamplesReadAsSilence)
{
    // 6000 samples of a loud tone, then 4096 of another: only the second is analysed.
    std::vector<float> x = sine(300 * kFs / 4096.0, 1.0, 6000);
    const std::vector<float> second = sine(100 * kFs / 4096.0, 0.5, 4096);
    x.insert(x.end(), second.begin(), second.end());
    // A non-finite sample among the old ones must not poison the spectrum.
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[200] = std::numeric_limits<float>::infinity();
    ASSERT_EQ(queue.write(x.data(), static_cast<int>(x.size())), static_cast<int>(x.size()));
    analyser.pull(queue);
    for (int t = 0; t < 40; ++t)
        analyser.compute(fft);
    EXPECT_NEAR(analyser.getLevels()[100], -6.02f, 0.05f);
    EXPECT_LT(analyser.getLevels()[300], -100.0f);

    // NaN and infinity arriving now are silenced too.
    std::vector<float> bad(4096, 0.0f);
    bad[10] = std::numeric_limits<float>::quiet_NaN();
    bad[20] = -std::numeric_limits<float>::infinity();
    tick(analyser, fft, queue, bad.data(), 4096);
    for (float v : analyser.getLevels())
        ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(std::isfinite(analyser.levelAt(1000.0f, kFs)));
}

// Pink noise with an exact 1/f power spectrum: random phases, magnitude
// 1/sqrt(k), one inverse transform of 2^17 points played in a loop.
std::vector<float> pinkNoise(int order, unsigned seed)
{
    const int n = 1 << order;
    juce::dsp::FFT fft(order);
    std::vector<float> data(static_cast<size_t>(2 * n), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
    for (int k = 1; k < n / 2; ++k)
    {
        const double p = phase(rng);
        const double m = 1.0 / std::sqrt(static_cast<double>(k));
        data[static_cast<size_t>(2 * k)] = static_cast<float>(m * std::cos(p));
        data[static_cast<size_t>(2 * k + 1)] = static_cast<float>(m * std::sin(p));
    }
    fft.performRealOnlyInverseTransform(data.data());
    data.resize(static_cast<size_t>(n));
    double sum = 0.0;
    for (float v : data)
        sum += static_cast<double>(v) * v;
    const float scale = static_cast<float>(0.1 / std::sqrt(sum / n));
    for (float& v : data)
        v *= scale;
    return data;
}

TEST_F(SpectrumFixture, PinkNoiseDrawsAFlatLine)
{
    const std::vector<float> pink = pinkNoise(17, 5);
    const int period = static_cast<int>(pink.size());

    // Log-spaced points from 50 Hz to 10 kHz; the drawn level averaged over
    // many ticks (one tick's line is as ragged as the noise).
    std::vector<float> freqs;
    for (double f = 50.0; f <= 10000.0 * 1.001; f *= std::pow(2.0, 1.0 / 4.0))
        freqs.push_back(static_cast<float>(f));
    std::vector<double> sum(freqs.size(), 0.0);
    std::vector<float> block(kTick);
    int pos = 0;
    int counted = 0;
    for (int t = 0; t < 600; ++t)
    {
        for (float& v : block)
        {
            v = pink[static_cast<size_t>(pos)];
            pos = (pos + 1) % period;
        }
        tick(analyser, fft, queue, block.data(), kTick);
        if (t < 50)
            continue;
        for (size_t i = 0; i < freqs.size(); ++i)
            sum[i] += analyser.levelAt(freqs[i], kFs);
        ++counted;
    }
    double lo = 1.0e9, hi = -1.0e9;
    for (size_t i = 0; i < freqs.size(); ++i)
    {
        const double level = sum[i] / counted;
        lo = std::min(lo, level);
        hi = std::max(hi, level);
    }
    EXPECT_LT(hi - lo, 1.5) << "from " << lo << " to " << hi << " dB";
}

TEST_F(SpectrumFixture, LevelAtLimitsItsBins)
{
    const std::vector<float> x = sine(1000.0, 0.5, 4096);
    queue.write(x.data(), 4096);
    analyser.pull(queue);
    for (int t = 0; t < 40; ++t)
        analyser.compute(fft);

    // Above Nyquist reads the top bin, below 12 Hz bin 1; rates under 8 kHz
    // read as 8 kHz; a frequency of zero or less draws nothing.
    EXPECT_TRUE(std::isfinite(analyser.levelAt(1.0e9f, kFs)));
    EXPECT_TRUE(std::isfinite(analyser.levelAt(1.0f, kFs)));
    EXPECT_EQ(analyser.levelAt(0.0f, kFs), -140.0f);
    EXPECT_EQ(analyser.levelAt(-5.0f, kFs), -140.0f);
    EXPECT_EQ(analyser.levelAt(1000.0f, 100.0), analyser.levelAt(1000.0f, 8000.0));

    // At 2 kHz: the power mean of bins 161..180 (2 kHz -5.6 % .. +5.9 %), plus 3 dB.
    double p = 0.0;
    for (int i = 161; i <= 180; ++i)
        p += std::pow(10.0, analyser.getLevels()[static_cast<size_t>(i)] / 10.0);
    EXPECT_NEAR(analyser.levelAt(2000.0f, kFs), 10.0 * std::log10(p / 20.0) + 3.0, 1.0e-3);
}

// ---------------------------------------------------------------------------
// Whole recordings
// ---------------------------------------------------------------------------

struct Decoded
{
    std::vector<float> left, right;
    double rate = 0.0;
};

Decoded decodeOgg(const std::string& path)
{
    Decoded d;
    juce::OggVorbisAudioFormat format;
    std::unique_ptr<juce::AudioFormatReader> reader(format.createReaderFor(new juce::FileInputStream(juce::File(path)), true));
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return d;
    const auto n = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), n);
    reader->read(&buffer, 0, n, 0, true, true);
    const float* l = buffer.getReadPointer(0);
    const float* r = buffer.getReadPointer(buffer.getNumChannels() > 1 ? 1 : 0);
    d.left.assign(l, l + n);
    d.right.assign(r, r + n);
    d.rate = reader->sampleRate;
    return d;
}

TEST(AnalyseCaptureMusic, MeasuresProducedMusicLikeItsParts)
{
    for (const std::string& path : kvmtest::musicFiles())
    {
        SCOPED_TRACE(path);
        ASSERT_TRUE(juce::File(path).existsAsFile()) << "missing music file; run scripts/setup.sh";
        const Decoded music = decodeOgg(path);
        const int n = static_cast<int>(music.left.size());
        ASSERT_GT(n, static_cast<int>(10.0 * music.rate)) << "could not decode";

        const CaptureAnalysis a = analyseCapture(music.left.data(), music.right.data(), n, music.rate);

        LoudnessMeter meter;
        meter.prepare(music.rate);
        meter.process(music.left.data(), music.right.data(), n);
        OctaveBandAnalyser bands;
        bands.prepare(music.rate);
        bands.process(music.left.data(), music.right.data(), n);

        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.integrated, meter.integrated);
        EXPECT_EQ(a.range, meter.range);
        EXPECT_EQ(a.curve, bands.bandLevels(true));
        EXPECT_DOUBLE_EQ(a.seconds, n / music.rate);

        float peak = 0.0f;
        for (int i = 0; i < n; ++i)
            peak = std::max({ peak, std::fabs(music.left[static_cast<size_t>(i)]), std::fabs(music.right[static_cast<size_t>(i)]) });
        EXPECT_GE(a.truePeak, 20.0f * std::log10(peak) - 0.05f);
        EXPECT_LT(a.truePeak, 20.0f * std::log10(peak) + 3.0f);

        float mid = 0.0f;
        for (int k = 2; k <= 7; ++k)
            mid += a.curve[static_cast<size_t>(k)];
        EXPECT_NEAR(mid / 6.0f, 0.0f, 1.0e-5f);
    }
}

} // namespace
} // namespace kvm
