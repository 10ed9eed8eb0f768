// True peak on hard material: the maximizer with true-peak detection must hold
// its ceiling as a BS.1770 meter (libebur128) and an independent band-limited
// 8x reference measure it, in every character, at 44.1, 48 and 96 kHz, for
// ceilings of -0.1, -1 and -3 dB and gains of 0 to +18 dB; and the plug-in's
// true-peak meter must read what libebur128 reads.
#include "analysis/OctaveBandAnalyser.h"
#include "dsp/Levels.h"
#include "dsp/MasterChain.h"
#include "dsp/Maximizer.h"
#include "dsp/TruePeakInterpolator.h"
#include "support/AudioFiles.h"
#include "support/BandLimitedPeak.h"
#include "support/MusicFiles.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr double kPi = 3.141592653589793;

using kvmtest::StereoAudio;

double toDb(double x)
{
    return 20.0 * std::log10(std::max(x, 1e-12));
}

struct Ebur128Deleter
{
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

double libebur128TruePeakDb(const StereoAudio& s)
{
    std::unique_ptr<ebur128_state, Ebur128Deleter> state(ebur128_init(2, static_cast<unsigned long>(s.rate), EBUR128_MODE_TRUE_PEAK));
    std::vector<float> interleaved(2 * s.size());
    for (size_t i = 0; i < s.size(); ++i)
    {
        interleaved[2 * i] = s.left[i];
        interleaved[2 * i + 1] = s.right[i];
    }
    ebur128_add_frames_float(state.get(), interleaved.data(), s.size());
    double peak = 0.0;
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        double p = 0.0;
        ebur128_true_peak(state.get(), ch, &p);
        peak = std::max(peak, p);
    }
    return toDb(peak);
}

// The plug-in's meter over a whole signal, as the engine and the capture
// analysis form it: the largest reading of one interpolator per channel.
double meterTruePeakDb(const StereoAudio& s)
{
    kvm::TruePeakInterpolator left, right;
    float peak = 0.0f;
    for (size_t i = 0; i < s.size(); ++i)
        peak = std::max({ peak, left.push(s.left[i]), right.push(s.right[i]) });
    for (int i = 0; i < kvm::TruePeakInterpolator::kTapsPerPhase; ++i)
        peak = std::max({ peak, left.push(0.0f), right.push(0.0f) });
    return toDb(peak);
}

double samplePeakDb(const StereoAudio& s)
{
    float peak = 0.0f;
    for (size_t i = 0; i < s.size(); ++i)
        peak = std::max({ peak, std::abs(s.left[i]), std::abs(s.right[i]) });
    return toDb(peak);
}

// The `seconds` with the most energy (0.1 s steps), with 20 ms fades.
StereoAudio loudestPassage(const StereoAudio& song, double seconds)
{
    const auto length = std::min(song.size(), static_cast<size_t>(seconds * song.rate));
    const auto step = static_cast<size_t>(0.1 * song.rate);
    std::vector<double> energy(song.size() + 1, 0.0);
    for (size_t i = 0; i < song.size(); ++i)
        energy[i + 1] = energy[i] + static_cast<double>(song.left[i]) * song.left[i] + static_cast<double>(song.right[i]) * song.right[i];
    size_t best = 0;
    for (size_t start = 0; start + length <= song.size(); start += step)
        if (energy[start + length] - energy[start] > energy[best + length] - energy[best])
            best = start;
    StereoAudio part;
    part.rate = song.rate;
    part.left.assign(song.left.begin() + static_cast<long>(best), song.left.begin() + static_cast<long>(best + length));
    part.right.assign(song.right.begin() + static_cast<long>(best), song.right.begin() + static_cast<long>(best + length));
    const auto fade = static_cast<size_t>(0.02 * song.rate);
    for (size_t i = 0; i < std::min(fade, length); ++i)
    {
        const auto g = static_cast<float>(0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / static_cast<double>(fade)));
        part.left[i] *= g;
        part.right[i] *= g;
        part.left[length - 1 - i] *= g;
        part.right[length - 1 - i] *= g;
    }
    return part;
}

void append(StereoAudio& to, const StereoAudio& part, double silenceSeconds)
{
    to.left.insert(to.left.end(), part.left.begin(), part.left.end());
    to.right.insert(to.right.end(), part.right.begin(), part.right.end());
    const auto gap = static_cast<size_t>(silenceSeconds * to.rate);
    to.left.insert(to.left.end(), gap, 0.0f);
    to.right.insert(to.right.end(), gap, 0.0f);
}

// Generated hard material at rate fs, 0.15 s each, separated by silence:
// raw square waves, hard-clipped sines, sines from 10 to 20 kHz near full
// scale, full-scale noise, impulses and doublets, short noise and sine bursts.
StereoAudio hardSignals(double fs)
{
    StereoAudio all;
    all.rate = fs;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const auto n = static_cast<int>(0.15 * fs);
    const auto add = [&](auto&& left, auto&& right) {
        StereoAudio s;
        s.rate = fs;
        for (int i = 0; i < n; ++i)
        {
            s.left.push_back(left(i));
            s.right.push_back(right(i));
        }
        append(all, s, 0.02);
    };
    const auto sine = [&](double hz, double amplitude, double phase) {
        return [=](int i) { return static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * i / fs + phase)); };
    };
    add([&](int i) { return (i * 2 * 500 / static_cast<int>(fs)) % 2 == 0 ? 1.0f : -1.0f; },
        [&](int i) { return static_cast<int>(i * 2 * 3300.0 / fs) % 2 == 0 ? 0.9f : -0.9f; });
    add([&](int i) { return std::clamp(static_cast<float>(4.0 * std::sin(2.0 * kPi * 997.0 * i / fs)), -1.0f, 1.0f); },
        [&](int i) { return std::clamp(static_cast<float>(2.0 * std::sin(2.0 * kPi * 5531.0 * i / fs + 0.3)), -1.0f, 1.0f); });
    for (double hz : { 10000.0, 13000.0, 16000.0, 18000.0, 20000.0 })
        add(sine(hz, 0.99, 0.4), sine(hz + 770.0, 0.95, 1.1));
    add([&](int) { return uniform(rng); }, [&](int) { return uniform(rng); });
    add([&](int i) { return i % 997 == 0 ? 1.0f : (i % 997 == 1 ? -1.0f : 0.0f); }, [&](int i) { return i % 1499 == 0 ? 1.0f : 0.0f; });
    const auto period = static_cast<int>(0.025 * fs);
    add([&](int i) { return i % period < static_cast<int>(0.001 * fs) ? uniform(rng) : 0.0f; },
        [&](int i) { return i % period < static_cast<int>(0.0005 * fs) ? static_cast<float>(std::sin(2.0 * kPi * (9000.0 + 700.0 * (i / period % 15)) * (i % period) / fs)) : 0.0f; });
    return all;
}

// The orchestral songs and one produced song, decoded once for all tests here.
const std::vector<StereoAudio>& songs()
{
    static const std::vector<StereoAudio> decoded = [] {
        std::vector<StereoAudio> result;
        auto files = kvmtest::orchestralFiles();
        files.push_back(kvmtest::musicFiles().front());
        for (const auto& file : files)
        {
            auto song = kvmtest::decodeOgg(file);
            if (song.size() < static_cast<size_t>(10.0 * song.rate))
                return std::vector<StereoAudio> {};
            result.push_back(std::move(song));
        }
        return result;
    }();
    return decoded;
}

StereoAudio render(const StereoAudio& in, int mode, float ceilingDb, float gainDb)
{
    kvm::Maximizer maximizer;
    kvm::MaximizerSettings settings;
    settings.maxMode = mode;
    settings.maxCeiling = ceilingDb;
    settings.maxGain = gainDb;
    settings.maxTruePeak = true;
    maximizer.updateSettings(settings);
    maximizer.prepare(in.rate);
    StereoAudio out = in;
    // Silence after the material lets the maximizer deliver all of it.
    const auto tail = static_cast<size_t>(maximizer.getLatency() + 200);
    out.left.insert(out.left.end(), tail, 0.0f);
    out.right.insert(out.right.end(), tail, 0.0f);
    for (size_t pos = 0; pos < out.size(); pos += 512)
        maximizer.process(out.left.data() + pos, out.right.data() + pos, static_cast<int>(std::min<size_t>(512, out.size() - pos)));
    return out;
}

} // namespace

// The maximizer on hard material: no sample over the ceiling, libebur128 at
// most 0.1 dB over it, the band-limited reference at most 0.2 dB over it; and
// on every output the meter agrees with libebur128 within 0.1 dB. Music is
// played at 48 and 96 kHz as it is (its content then reaches up to the new
// Nyquist frequency, harder than any real recording at those rates).
TEST(TruePeakOnMusic, MaximizerHoldsTheCeilingEverywhere)
{
    ASSERT_EQ(songs().size(), 4u) << "a song could not be decoded";
    std::vector<StereoAudio> passages;
    for (const auto& song : songs())
        passages.push_back(loudestPassage(song, 1.0));
    const kvmtest::BandLimitedPeak reference;
    const char* names[] = { "Transparent", "Balanced", "Loud", "Clip" };
    std::map<int, double> worstEbu, worstReference; // overshoot per character, dB
    double worstMeterError = 0.0;

    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        StereoAudio material;
        material.rate = fs;
        for (const auto& passage : passages)
        {
            StereoAudio asIs = passage;
            asIs.rate = fs;
            append(material, asIs, 0.02);
        }
        append(material, hardSignals(fs), 0.0);

        for (int mode = 0; mode < 4; ++mode)
            for (float ceilingDb : { -0.1f, -1.0f, -3.0f })
                for (float gainDb : { 0.0f, 6.0f, 12.0f, 18.0f })
                {
                    const auto out = render(material, mode, ceilingDb, gainDb);
                    char what[96];
                    std::snprintf(what, sizeof what, "%.0f Hz %s ceiling %.1f gain %.0f", fs, names[mode], static_cast<double>(ceilingDb), static_cast<double>(gainDb));
                    SCOPED_TRACE(what);

                    EXPECT_LE(samplePeakDb(out), ceilingDb + 1e-4);
                    const double ebu = libebur128TruePeakDb(out) - ceilingDb;
                    const double band = std::max(reference.peakDb(out.left), reference.peakDb(out.right)) - ceilingDb;
                    EXPECT_LE(ebu, 0.1);
                    EXPECT_LE(band, 0.2);
                    worstEbu[mode] = std::max(worstEbu.count(mode) ? worstEbu[mode] : -99.0, ebu);
                    worstReference[mode] = std::max(worstReference.count(mode) ? worstReference[mode] : -99.0, band);

                    const double meterError = meterTruePeakDb(out) - ceilingDb - ebu;
                    EXPECT_NEAR(meterError, 0.0, 0.1);
                    worstMeterError = std::max(worstMeterError, std::abs(meterError));
                }
    }
    for (int mode = 0; mode < 4; ++mode)
        std::printf("%-12s worst overshoot: libebur128 %+.3f dB, band-limited 8x %+.3f dB\n", names[mode], worstEbu[mode], worstReference[mode]);
    std::printf("meter vs libebur128 on the outputs: worst difference %.3f dB\n", worstMeterError);
}

// The meter on the loudest 10 s of the songs as they are (their true peaks lie
// above full scale) and resampled to 48 and 96 kHz (the framework's Lagrange
// interpolator): the capture analysis and the meter itself read what
// libebur128 reads within 0.1 dB, and never less than the sample peak; and the
// engine's readout of its own output reads what libebur128 reads of it.
TEST(TruePeakOnMusic, MeterReadsWhatLibebur128Reads)
{
    ASSERT_EQ(songs().size(), 4u) << "a song could not be decoded";
    for (const auto& song : songs())
    {
        SCOPED_TRACE(&song - songs().data());
        const auto passage = loudestPassage(song, 10.0);
        for (double fs : { 44100.0, 48000.0, 96000.0 })
        {
            SCOPED_TRACE(fs);
            StereoAudio s;
            s.rate = fs;
            if (fs == passage.rate)
                s = passage;
            else
            {
                const double ratio = passage.rate / fs;
                const auto n = static_cast<int>(static_cast<double>(passage.size()) / ratio) - 4;
                s.left.resize(static_cast<size_t>(n));
                s.right.resize(static_cast<size_t>(n));
                juce::LagrangeInterpolator left, right;
                left.process(ratio, passage.left.data(), s.left.data(), n);
                right.process(ratio, passage.right.data(), s.right.data(), n);
            }
            const double expected = libebur128TruePeakDb(s);
            const double meter = meterTruePeakDb(s);
            EXPECT_NEAR(meter, expected, 0.1);
            EXPECT_GE(meter, samplePeakDb(s) - 1e-4);

            const auto capture = kvm::analyseCapture(s.left.data(), s.right.data(), static_cast<int>(s.size()), s.rate);
            EXPECT_NEAR(capture.truePeak, expected, 0.1);
            EXPECT_GE(capture.truePeak, samplePeakDb(s) - 1e-4);
        }

        // The engine's readout of its own output, pushed 12 dB into the maximizer.
        kvm::EngineSettings settings;
        settings.max.maxGain = 12.0f;
        auto engine = std::make_unique<kvm::MasterChain>();
        engine->updateSettings(settings);
        engine->prepare(passage.rate, 512);
        StereoAudio out = passage;
        // Silence after the passage: the readout covers whole 100 ms meter steps.
        out.left.insert(out.left.end(), static_cast<size_t>(0.3 * passage.rate), 0.0f);
        out.right.insert(out.right.end(), static_cast<size_t>(0.3 * passage.rate), 0.0f);
        for (size_t pos = 0; pos < out.size(); pos += 512)
        {
            float* channels[2] = { out.left.data() + pos, out.right.data() + pos };
            engine->process(channels, 2, static_cast<int>(std::min<size_t>(512, out.size() - pos)), nullptr);
        }
        EXPECT_NEAR(engine->getReadouts().truePeakMaxDb, libebur128TruePeakDb(out), 0.1);
        EXPECT_LE(libebur128TruePeakDb(out), settings.max.maxCeiling + 0.1);
    }
}
