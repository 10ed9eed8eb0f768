#include "dsp/Maximizer.h"

#include "dsp/DelayLine.h"
#include "dsp/Levels.h"
#include "dsp/Oversampler2x.h"
#include "dsp/ParamSmoother.h"
#include "dsp/TruePeakDetector.h"
#include "support/BandLimitedPeak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;
constexpr double kPi = 3.141592653589793;
const float kCeiling = std::pow(10.0f, -1.0f / 20.0f); // -1 dB

struct Stereo
{
    std::vector<float> left;
    std::vector<float> right;
};

MaximizerSettings makeSettings(int mode, bool truePeak, float gainDb = 0.0f)
{
    MaximizerSettings s;
    s.maxMode = mode;
    s.maxTruePeak = truePeak;
    s.maxGain = gainDb;
    return s;
}

// Runs a whole signal through in blocks of `block` samples, in place.
void run(Maximizer& m, Stereo& io, int block = 512)
{
    const int n = static_cast<int>(io.left.size());
    for (int i = 0; i < n; i += block)
        m.process(io.left.data() + i, io.right.data() + i, std::min(block, n - i));
}

Stereo constant(int n, float left, float right)
{
    return { std::vector<float>(static_cast<size_t>(n), left), std::vector<float>(static_cast<size_t>(n), right) };
}

Stereo noise(int n, float amplitude, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    Stereo s;
    for (int i = 0; i < n; ++i)
    {
        s.left.push_back(dist(rng));
        s.right.push_back(dist(rng));
    }
    return s;
}

// True peak of a signal by the independent band-limited reference.
float truePeakOf(const std::vector<float>& x)
{
    static const kvmtest::BandLimitedPeak reference;
    std::vector<float> padded = x;
    padded.insert(padded.end(), 200, 0.0f);
    return static_cast<float>(reference.peak(padded));
}

TEST(SlidingMinimum, MatchesBruteForceMinimumAtTightCapacity)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dist(0, 9); // coarse values, so ties are common
    for (int window : { 1, 2, 5, 98 })
    {
        SlidingMinimum q;
        q.prepare(window, window + 1);
        std::deque<float> recent;
        for (int i = 0; i < 3000; ++i)
        {
            const float v = static_cast<float>(dist(rng)) * 0.1f;
            recent.push_back(v);
            if (static_cast<int>(recent.size()) > window)
                recent.pop_front();
            const float expected = *std::min_element(recent.begin(), recent.end());
            ASSERT_EQ(q.push(v), expected) << "window " << window << " sample " << i;
        }
        // After a reset the history is gone.
        q.reset();
        EXPECT_EQ(q.push(0.7f), 0.7f);
    }
}

// The block form gives the per-sample results, also across long runs of one
// value (which it shortcuts) and chunks that mix both kinds of input.
TEST(SlidingMinimum, BlockPushMatchesSinglePushes)
{
    std::mt19937 rng(11);
    for (int window : { 1, 3, 98 })
    {
        SlidingMinimum single, block;
        single.prepare(window, window + 1);
        block.prepare(window, window + 1);
        std::vector<float> in(200), out(200);
        for (int chunk = 0; chunk < 400; ++chunk)
        {
            const int n = static_cast<int>(rng() % 200);
            const bool steady = rng() % 3 != 0;
            for (float& v : in)
                v = steady && rng() % 50 != 0 ? 1.0f : static_cast<float>(rng() % 10) * 0.1f;
            block.push(in.data(), out.data(), n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(out[static_cast<size_t>(i)], single.push(in[static_cast<size_t>(i)])) << window << " chunk " << chunk << " sample " << i;
            if (chunk % 7 == 0)
            {
                // In place, as the maximizer calls it.
                const float x = in[0];
                block.push(in.data(), in.data(), 1);
                EXPECT_EQ(in[0], single.push(x));
            }
        }
    }
}

TEST(Maximizer, LookaheadIsTwoMillisecondsOfAtLeastEightSamples)
{
    const struct
    {
        double fs;
        int lookahead;
    } cases[] = { { 44100.0, 88 }, { 48000.0, 96 }, { 96000.0, 192 }, { 192000.0, 384 }, { 2000.0, 8 } };
    for (const auto& c : cases)
    {
        Maximizer m;
        m.prepare(c.fs);
        EXPECT_EQ(m.getLookahead(), c.lookahead) << c.fs;
        EXPECT_EQ(m.getLatency(), c.lookahead + 21) << c.fs;
    }
    EXPECT_EQ(Maximizer().getLookahead(), 96); // standalone default before prepare
}

// Switched off, the module is a pure delay: no gain, no clipping, no limiting.
TEST(Maximizer, OffIsBitExactDelayAtEveryRate)
{
    for (double fs : { 44100.0, 48000.0, 96000.0 })
    {
        MaximizerSettings s = makeSettings(3, true, 12.0f);
        s.maxOn = false;
        Maximizer m;
        m.updateSettings(s);
        m.prepare(fs);

        const Stereo in = noise(6000, 2.0f, 3);
        Stereo out = in;
        // Uneven block lengths catch state that does not carry across blocks.
        int i = 0;
        for (int len : { 1, 300, 77, 1024, 5000 })
        {
            const int n = std::min(len, 6000 - i);
            m.process(out.left.data() + i, out.right.data() + i, n);
            i += n;
        }
        ASSERT_EQ(i, 6000);

        const int d = m.getLatency();
        for (int k = 0; k < 6000; ++k)
        {
            const float el = k < d ? 0.0f : in.left[static_cast<size_t>(k - d)];
            const float er = k < d ? 0.0f : in.right[static_cast<size_t>(k - d)];
            ASSERT_EQ(out.left[static_cast<size_t>(k)], el) << fs << " sample " << k;
            ASSERT_EQ(out.right[static_cast<size_t>(k)], er) << fs << " sample " << k;
        }
        EXPECT_EQ(m.getGainReductionDb(), 0.0f);
    }
}

// A single full-scale sample on a quiet constant: the gain ramps down linearly
// over the `lookahead` samples before it and sits at the ceiling on it.
TEST(Maximizer, GainRampsOverLookaheadAndReachesCeilingAtThePeak)
{
    MaximizerSettings s = makeSettings(1, false);
    s.maxRelease = 1.0f; // quick enough to see the first step of the release
    Maximizer m;
    m.updateSettings(s);
    m.prepare(kFs);
    const int la = m.getLookahead();
    const int d = m.getLatency();

    const float floor = 0.1f;
    const int p = 1000;
    Stereo io = constant(3000, floor, floor);
    io.left[p] = 1.0f;
    io.right[p] = 1.0f;
    run(m, io);

    const auto gainAt = [&](int inputIndex) { return io.left[static_cast<size_t>(inputIndex + d)] / floor; };
    EXPECT_EQ(io.left[static_cast<size_t>(p - la - 1 + d)], floor); // untouched before the ramp
    EXPECT_LT(gainAt(p - la), 1.0f);
    for (int j = 0; j < la; ++j)
    {
        const float expected = 1.0f - (1.0f - kCeiling) * static_cast<float>(j + 1) / static_cast<float>(la);
        ASSERT_NEAR(gainAt(p - la + j), expected, 2e-6f) << "ramp step " << j;
    }
    const float peakOut = io.left[static_cast<size_t>(p + d)];
    EXPECT_LE(peakOut, kCeiling);
    EXPECT_NEAR(peakOut, kCeiling, 1e-6f);
    EXPECT_EQ(io.right[static_cast<size_t>(p + d)], peakOut);
    // The requirement is held for lookahead + 2 samples, so the release starts
    // only after the sample that follows the peak.
    EXPECT_NEAR(gainAt(p + 1), kCeiling, 2e-6f);
    EXPECT_GT(gainAt(p + 2), kCeiling + 1e-5f);
}

// fs/4 sine at 45 degrees: samples at 0.707 of the true peak. Sample-peak
// detection sees nothing to do; true-peak detection reads the crest (it lies
// on the half-sample point) plus the detector's small margin for content at
// a quarter of the rate (about 0.1 dB).
TEST(Maximizer, TruePeakDetectionCatchesInterSamplePeaks)
{
    const float amplitude = 0.99f * kCeiling / std::sqrt(0.5f);
    const int n = 9600;
    Stereo in;
    for (int i = 0; i < n; ++i)
    {
        const float v = amplitude * static_cast<float>(std::sin(kPi / 2.0 * i + kPi / 4.0));
        in.left.push_back(v);
        in.right.push_back(v);
    }
    const float samplePeak = *std::max_element(in.left.begin(), in.left.end());
    ASSERT_LT(samplePeak, kCeiling);

    for (bool truePeak : { false, true })
    {
        Maximizer m;
        m.updateSettings(makeSettings(1, truePeak));
        m.prepare(kFs);
        Stereo out = in;
        run(m, out);
        const int d = m.getLatency();

        if (!truePeak)
        {
            for (int k = d; k < n; ++k)
                ASSERT_EQ(out.left[static_cast<size_t>(k)], in.left[static_cast<size_t>(k - d)]) << k;
            EXPECT_EQ(m.getGainReductionDb(), 0.0f);
        }
        else
        {
            const float gr = m.getGainReductionDb();
            const float overshoot = 20.0f * std::log10(amplitude / kCeiling); // 2.9 dB
            EXPECT_GE(gr, overshoot - 0.02f);
            EXPECT_LE(gr, overshoot + 0.15f);
            const float tail = *std::max_element(out.left.end() - 1000, out.left.end());
            EXPECT_NEAR(20.0f * std::log10(samplePeak / tail), gr, 0.01f);
            // An empty block reports no reduction.
            m.process(out.left.data(), out.right.data(), 0);
            EXPECT_EQ(m.getGainReductionDb(), 0.0f);
        }
    }
}

TEST(Maximizer, LinkSharesTheLargerRequirement)
{
    const float c = kCeiling;
    const struct
    {
        float left, right, link, gainLeft, gainRight;
    } cases[] = {
        { 1.0f, 0.5f, 0.0f, c, 1.0f },     // independent: the quiet side is untouched
        { 0.5f, 1.0f, 0.0f, 1.0f, c },
        { 1.0f, 0.5f, 1.0f, c, c },        // linked: both follow the loud side
        { 0.5f, 1.0f, 1.0f, c, c },
        { 1.0f, 0.5f, 0.95f, c, c / 0.95f }, // partial: the scaled loud side drives the quiet one
        { 0.5f, 1.0f, 0.5f, 1.0f, c },     // 0.5 * 1.0 does not exceed the quiet side's own need
    };
    for (const auto& k : cases)
    {
        MaximizerSettings s = makeSettings(1, false);
        s.maxLink = k.link;
        Maximizer m;
        m.updateSettings(s);
        m.prepare(kFs);
        Stereo io = constant(4800, k.left, k.right);
        run(m, io);
        EXPECT_NEAR(io.left.back(), k.left * k.gainLeft, 1e-6f) << "link " << k.link;
        EXPECT_NEAR(io.right.back(), k.right * k.gainRight, 1e-6f) << "link " << k.link;
    }
}

// Shaping curve of the clipper: k + (K - k) tanh((|u| - k) / (K - k)) above k.
float shaped(float u, float clipLevel, float knee)
{
    return u <= knee ? u : knee + (clipLevel - knee) * std::tanh((u - knee) / (clipLevel - knee));
}

// Constant levels through each character: below the knee nothing happens,
// above it the curve bends towards K (1.26 c for Loud, c for Clip), and the
// limiter takes whatever is left above the ceiling.
TEST(Maximizer, CharactersShapeAboveTheirKnee)
{
    const float c = kCeiling;
    const float loudK = 1.26f * c;
    const struct
    {
        int mode;
        float level;
        float beforeLimit; // level after the clipper
    } cases[] = {
        { 1, 0.84f, 0.84f },
        { 1, 1.0f, 1.0f },
        { 2, 0.83f, 0.83f }, // below 0.75 * 1.26 * c = 0.842
        { 2, 1.0f, shaped(1.0f, loudK, 0.75f * loudK) },
        { 2, 1.5f, shaped(1.5f, loudK, 0.75f * loudK) },
        { 3, 0.74f, 0.74f }, // below 0.85 * c = 0.757
        { 3, 0.85f, shaped(0.85f, c, 0.85f * c) },
        { 3, 1.0f, shaped(1.0f, c, 0.85f * c) },
        { 3, 3.0f, shaped(3.0f, c, 0.85f * c) },
    };
    for (const auto& k : cases)
    {
        MaximizerSettings s = makeSettings(k.mode, false);
        s.maxRelease = 5.0f;
        Maximizer m;
        m.updateSettings(s);
        m.prepare(kFs);
        // Fade in so that the oversampling filters do not ring on the step.
        Stereo io = constant(9600, k.level, k.level);
        for (int i = 0; i < 960; ++i)
            io.left[static_cast<size_t>(i)] = io.right[static_cast<size_t>(i)] = k.level * static_cast<float>(i) / 960.0f;
        run(m, io);

        const std::string what = "mode " + std::to_string(k.mode) + " level " + std::to_string(k.level);
        const float expectedOut = std::min(k.beforeLimit, c);
        const float expectedGr = k.beforeLimit > c ? 20.0f * std::log10(k.beforeLimit / c) : 0.0f;
        EXPECT_NEAR(io.left.back(), expectedOut, 2e-4f) << what;
        EXPECT_LE(io.left.back(), c) << what;
        EXPECT_NEAR(m.getGainReductionDb(), expectedGr, 2e-3f) << what;
    }
}

// Release per character and the 1 ms floor: after a burst, once the hold and
// the averaging window have passed, 1 - gain decays by rho per sample.
TEST(Maximizer, ReleaseFollowsCharacterAndHasAOneMillisecondFloor)
{
    const struct
    {
        int mode;
        float releaseMs;
        double effectiveMs;
    } cases[] = {
        { 0, 2.0f, 3.2 }, { 1, 2.0f, 2.0 }, { 2, 2.0f, 1.2 }, { 3, 2.0f, 0.9 },
        { 3, 1.0f, 0.45 }, { 3, 0.2f, 0.45 }, { 1, 0.0f, 1.0 },
    };
    for (const auto& k : cases)
    {
        MaximizerSettings s = makeSettings(k.mode, true);
        s.maxRelease = k.releaseMs;
        Maximizer m;
        m.updateSettings(s);
        m.prepare(kFs);
        const int la = m.getLookahead();

        const float floor = 0.25f;
        const int burstEnd = 2000;
        Stereo io = constant(4000, floor, floor);
        for (int i = burstEnd - 20; i < burstEnd; ++i)
            io.left[static_cast<size_t>(i)] = io.right[static_cast<size_t>(i)] = 3.0f;
        run(m, io);

        const float reference = io.left[1500]; // settled, before the burst
        const auto shortfall = [&](int i) { return 1.0 - static_cast<double>(io.left[static_cast<size_t>(i)] / reference); };
        const int start = burstEnd + 30 + 2 * la;
        const int span = 12;
        ASSERT_GT(shortfall(start + span), 1e-3) << "mode " << k.mode;
        const double rho = std::pow(shortfall(start + span) / shortfall(start), 1.0 / span);
        const double measuredMs = -1.0 / std::log(rho) / kFs * 1000.0;
        EXPECT_NEAR(measuredMs, k.effectiveMs, k.effectiveMs * 0.01) << "mode " << k.mode << " release " << k.releaseMs;
    }
}

// Hard material pushed 12 dB into every character: no sample above the
// ceiling, and the true peak (band-limited reference) at most 0.1 dB over it
// and within 2 dB of it (the detector errs high on the top band: raw
// square-wave edges end up about 1.2 dB under the ceiling).
TEST(Maximizer, HoldsTheCeilingOnHardMaterial)
{
    const int n = 48000;
    std::vector<std::pair<std::string, Stereo>> signals;
    {
        Stereo s = constant(n, 0.0f, 0.0f);
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> freq(40.0, 16000.0);
        for (int start = 0; start + 3000 < n; start += 3000)
        {
            const double f = freq(rng);
            const int len = 200 + start % 1700;
            for (int i = 0; i < len; ++i)
            {
                const float v = static_cast<float>(std::sin(2.0 * kPi * f * i / kFs));
                s.left[static_cast<size_t>(start + i)] = v;
                s.right[static_cast<size_t>(start + i)] = (start / 3000) % 2 == 0 ? v : -0.3f * v;
            }
        }
        signals.emplace_back("bursts", s);
    }
    {
        Stereo s = constant(n, 0.0f, 0.0f);
        for (int i = 0; i < n; ++i)
        {
            s.left[static_cast<size_t>(i)] = (i / 48) % 2 == 0 ? 1.0f : -1.0f;  // 500 Hz
            s.right[static_cast<size_t>(i)] = (i / 7) % 2 == 0 ? 1.0f : -1.0f; // ~3.4 kHz
        }
        signals.emplace_back("square", s);
    }
    signals.emplace_back("noise", noise(n, 1.0f, 5));

    const float tolerance = std::pow(10.0f, 0.1f / 20.0f);
    for (int mode = 0; mode < 4; ++mode)
    {
        for (float link : { 0.0f, 1.0f })
        {
            for (const auto& [name, signal] : signals)
            {
                MaximizerSettings s = makeSettings(mode, true, 12.0f);
                s.maxLink = link;
                Maximizer m;
                m.updateSettings(s);
                m.prepare(kFs);
                Stereo io = signal;
                run(m, io);

                const std::string what = name + " mode " + std::to_string(mode) + " link " + std::to_string(link);
                for (const auto* ch : { &io.left, &io.right })
                {
                    float peak = 0.0f;
                    for (float v : *ch)
                    {
                        ASSERT_TRUE(std::isfinite(v)) << what;
                        peak = std::max(peak, std::fabs(v));
                    }
                    EXPECT_LE(peak, kCeiling) << what;
                    const float tp = truePeakOf(*ch);
                    EXPECT_LE(tp, kCeiling * tolerance) << what;
                    EXPECT_GT(tp, std::pow(10.0f, -2.0f / 20.0f) * kCeiling) << what; // limited, not muted
                }
            }
        }
    }
}

// Switching character, link or the switch itself between blocks keeps both
// signal paths aligned: a quiet tone comes through delayed and unchanged.
TEST(Maximizer, SettingChangesKeepTheDelay)
{
    Maximizer m;
    m.prepare(kFs);
    const int d = m.getLatency();
    const int n = 8192;
    Stereo in;
    for (int i = 0; i < n; ++i)
    {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * kPi * 1000.0 * i / kFs));
        in.left.push_back(v);
        in.right.push_back(-v);
    }
    Stereo out = in;
    for (int b = 0; b * 256 < n; ++b)
    {
        MaximizerSettings s = makeSettings(b % 4, b % 3 != 0);
        s.maxOn = b % 5 != 4;
        s.maxLink = static_cast<float>(b % 2);
        m.updateSettings(s);
        m.process(out.left.data() + b * 256, out.right.data() + b * 256, 256);
    }
    float worst = 0.0f;
    for (int k = d; k < n; ++k)
    {
        worst = std::max(worst, std::fabs(out.left[static_cast<size_t>(k)] - in.left[static_cast<size_t>(k - d)]));
        worst = std::max(worst, std::fabs(out.right[static_cast<size_t>(k)] - in.right[static_cast<size_t>(k - d)]));
    }
    EXPECT_LT(worst, 1e-3f);
}

// Turning clipping or true-peak detection on continues from histories that
// kept up with the signal while they were not needed: after a quiet stretch,
// the output matches a run that had them on all along.
TEST(Maximizer, SwitchingOnResumesFromCurrentHistories)
{
    const int n = 6000;
    const int switchAt = 2000;
    // A constant below the ceiling (faded in, so the onset does not overshoot),
    // then loud noise from the switch on.
    const auto signal = [&](float level) {
        Stereo in = constant(n, level, -level);
        for (int i = 0; i < 480; ++i)
        {
            const float fade = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / 480.0));
            in.left[static_cast<size_t>(i)] *= fade;
            in.right[static_cast<size_t>(i)] *= fade;
        }
        const Stereo loud = noise(n, 3.0f, 22);
        std::copy(loud.left.begin() + switchAt, loud.left.end(), in.left.begin() + switchAt);
        std::copy(loud.right.begin() + switchAt, loud.right.end(), in.right.begin() + switchAt);
        return in;
    };
    const auto render = [&](Stereo io, const MaximizerSettings& before, const MaximizerSettings& after) {
        Maximizer m;
        m.updateSettings(before);
        m.prepare(kFs);
        for (int i = 0; i < n; i += 500)
        {
            m.updateSettings(i < switchAt ? before : after);
            m.process(io.left.data() + i, io.right.data() + i, 500);
        }
        return io;
    };

    // True-peak detection: the signal path is the same, so everything matches.
    // Just under the ceiling, the estimates right after the switch depend on
    // the samples before it.
    const Stereo nearCeiling = signal(0.85f);
    const MaximizerSettings peakOn = makeSettings(1, true);
    const Stereo tpAlways = render(nearCeiling, peakOn, peakOn);
    const Stereo tpLate = render(nearCeiling, makeSettings(1, false), peakOn);
    EXPECT_EQ(tpLate.left, tpAlways.left);
    EXPECT_EQ(tpLate.right, tpAlways.right);

    // Clipping (before the switch the level is under the knee): the unclipped
    // path differs slightly, so compare once the samples from before the switch
    // have left the look-ahead.
    const Stereo underKnee = signal(0.6f);
    const MaximizerSettings clipOn = makeSettings(3, false);
    MaximizerSettings off = clipOn;
    off.maxOn = false;
    const Stereo clipAlways = render(underKnee, clipOn, clipOn);
    const int from = switchAt + Maximizer().getLookahead() + 6;
    for (const MaximizerSettings& before : { makeSettings(1, false), off })
    {
        const Stereo clipLate = render(underKnee, before, clipOn);
        for (int k = from; k < n; ++k)
        {
            ASSERT_EQ(clipLate.left[static_cast<size_t>(k)], clipAlways.left[static_cast<size_t>(k)]) << k;
            ASSERT_EQ(clipLate.right[static_cast<size_t>(k)], clipAlways.right[static_cast<size_t>(k)]) << k;
        }
    }
}

// The input gain glides over 30 ms; reset jumps it to the target.
TEST(Maximizer, InputGainGlidesAndResetJumps)
{
    Maximizer m;
    m.prepare(kFs);
    m.updateSettings(makeSettings(1, true, 6.0f));
    const int d = m.getLatency();
    const float target = std::pow(10.0f, 6.0f / 20.0f);

    Stereo io = constant(6000, 0.1f, 0.1f);
    run(m, io);
    const int tau = static_cast<int>(0.03 * kFs);
    const float expected = 0.1f * (target + (1.0f - target) * std::exp(-static_cast<float>(tau + 1) / static_cast<float>(tau)));
    EXPECT_NEAR(io.left[static_cast<size_t>(d + tau)], expected, 2e-5f);

    m.reset();
    Stereo after = constant(400, 0.1f, 0.1f);
    run(m, after);
    EXPECT_NEAR(after.left[static_cast<size_t>(d)], 0.1f * target, 1e-6f);
}

// The true-peak detector as plainly written: over the last 12 samples, the
// largest of the sample 6 back and the seven eighths after it (phases k and
// 8 - k from the sums and differences of mirrored samples), plus the largest
// high-band magnitude on the four samples around them.
struct PlainDetector
{
    float window[12] {};

    void reset() { std::fill(std::begin(window), std::end(window), 0.0f); }

    float push(float x)
    {
        std::copy(window + 1, window + 12, window);
        window[11] = x;
        const float* pairs = TruePeakDetector::pairs();
        const float* hp = TruePeakDetector::highPass();
        float peak = std::max(0.0f, std::fabs(window[5]));
        for (int k = 0; k < 4; ++k)
        {
            float a = 0.0f, b = 0.0f;
            for (int j = 0; j < 6; ++j)
            {
                a += pairs[12 * k + j] * (window[j] + window[11 - j]);
                b += pairs[12 * k + 6 + j] * (window[j] - window[11 - j]);
            }
            peak = std::max(peak, std::fabs(a + b));
            peak = std::max(peak, std::fabs(a - b));
        }
        float margin = 0.0f;
        for (int s = 4; s <= 7; ++s)
        {
            float y = 0.0f;
            for (int j = 0; j < 9; ++j)
                y += hp[j] * window[s - 4 + j];
            margin = std::max(margin, std::fabs(y));
        }
        return peak + margin;
    }
};

// The limiter as plainly written: one sample at a time, every filter always
// running. The module skips, batches and rebuilds work; its output and gain
// reduction must match this bit for bit whatever the settings do.
struct PlainMaximizer
{
    double fs = kFs;
    int lookahead = 96;
    MaximizerSettings settings;
    Oversampler2x oversamplers[2];
    DelayLine compensation[2], peakAlign[2], lookaheadDelays[2];
    PlainDetector truePeaks[2];
    SlidingMinimum minimums[2];
    std::vector<double> rings[2];
    double sums[2] = { 0.0, 0.0 };
    int index = 0;
    float held[2] = { 1.0f, 1.0f };
    ParamSmoother inputGain;
    float grDb = 0.0f;

    float gainTarget() const { return settings.maxOn ? dbToGain(settings.maxGain) : 1.0f; }

    void prepare(double rate)
    {
        fs = rate;
        lookahead = Maximizer::lookaheadFor(rate);
        for (int ch = 0; ch < 2; ++ch)
        {
            compensation[ch].prepare(15, 17);
            peakAlign[ch].prepare(6, 10);
            lookaheadDelays[ch].prepare(lookahead + 6, 12);
            minimums[ch].prepare(lookahead + 2, lookahead + 3);
        }
        inputGain.setTime(0.03, rate);
        reset();
    }

    void reset()
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            oversamplers[ch].reset();
            compensation[ch].reset();
            peakAlign[ch].reset();
            lookaheadDelays[ch].reset();
            truePeaks[ch].reset();
            minimums[ch].reset();
            rings[ch].assign(static_cast<size_t>(lookahead), 1.0);
            sums[ch] = lookahead;
            held[ch] = 1.0f;
        }
        index = 0;
        inputGain.setCurrent(gainTarget());
        grDb = 0.0f;
    }

    void process(float* left, float* right, int n)
    {
        const float c = dbToGain(settings.maxCeiling);
        const int mode = settings.maxMode;
        const bool on = settings.maxOn;
        const bool clipping = on && (mode == 2 || mode == 3);
        const bool truePeak = on && settings.maxTruePeak;
        const float clipLevel = mode == 3 ? c : 1.26f * c;
        const float knee = (mode == 3 ? 0.85f : 0.75f) * clipLevel;
        const float range = clipLevel - knee;
        const double factors[4] = { 1.6, 1.0, 0.6, 0.45 };
        const double releaseMs = std::max(static_cast<double>(settings.maxRelease), 1.0) * factors[((mode % 4) + 4) % 4];
        const auto rho = static_cast<float>(std::exp(-1.0 / (releaseMs * 0.001 * fs)));
        const float link = std::min(std::max(settings.maxLink, 0.0f), 1.0f);
        const auto shape = [&](float u) {
            const float a = std::fabs(u);
            if (!(a > knee))
                return u;
            const float shaped = knee + range * std::tanh((a - knee) / range);
            return u < 0.0f ? -shaped : shaped;
        };

        float blockMin = 1.0f;
        for (int i = 0; i < n; ++i)
        {
            const float g = inputGain.next(gainTarget());
            float* io[2] = { left + i, right + i };
            float peak[2], delayed[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                const float x = g * *io[ch];
                float u0, u1;
                oversamplers[ch].up(x, u0, u1);
                const float d = compensation[ch].push(x);
                float y = d;
                if (clipping)
                    y = oversamplers[ch].down(shape(u0), shape(u1));
                else
                    oversamplers[ch].down(u0, u1);
                const float t = truePeaks[ch].push(y);
                const float s = peakAlign[ch].push(std::fabs(y));
                peak[ch] = truePeak ? std::max(s, t) : s;
                delayed[ch] = lookaheadDelays[ch].push(y);
            }
            const float det[2] = { std::max(peak[0], link * peak[1]), std::max(peak[1], link * peak[0]) };
            for (int ch = 0; ch < 2; ++ch)
            {
                const float required = on && det[ch] > c ? c / det[ch] : 1.0f;
                const float m = minimums[ch].push(required);
                held[ch] = held[ch] <= m ? (held[ch] - m) * rho + m : m;
                sums[ch] += static_cast<double>(held[ch]) - rings[ch][static_cast<size_t>(index)];
                rings[ch][static_cast<size_t>(index)] = held[ch];
                const float a = std::min(static_cast<float>(sums[ch] / lookahead), 1.0f);
                float out = a * delayed[ch];
                if (on)
                    out = std::min(std::max(out, -c), c);
                *io[ch] = out;
                blockMin = std::min(blockMin, a);
            }
            index = (index + 1) % lookahead;
        }
        grDb = blockMin >= 1.0f ? 0.0f : -gainToDb(blockMin);
    }
};

TEST(Maximizer, MatchesThePlainPerSampleAlgorithmBitForBit)
{
    // Noise under a wandering envelope (from well under the true-peak range to
    // far over the ceiling), silent stretches, single spikes, and a slowly
    // rising tone at a quarter of the rate whose samples sit 3 dB under its
    // peaks (so the true-peak estimates alone decide whether it is limited).
    // At the end, the window that gives the detector's largest estimate for
    // its level, repeated with rising levels that cross the level under which
    // the module skips estimates (for every ceiling and gain used), so that a
    // skip bound that were too low would show.
    PlainDetector probe;
    float worstEstimate = 0.0f;
    int worstPattern = 0;
    for (int pattern = 0; pattern < (1 << 12); ++pattern)
    {
        probe.reset();
        float e = 0.0f;
        for (int j = 0; j < 12; ++j)
            e = probe.push((pattern >> j) & 1 ? 1.0f : -1.0f);
        if (e > worstEstimate)
        {
            worstEstimate = e;
            worstPattern = pattern;
        }
    }
    std::mt19937 rng(31);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    const int n = 110000;
    Stereo in;
    for (int i = 0; i < n; ++i)
    {
        if (i >= 96000)
        {
            // Bursts of the worst window, 40 samples apart, from 0.25 to 1.3
            // times the skip level of ceiling 0 dB and gain 0 dB.
            const int burst = (i - 96000) / 40;
            const int j = (i - 96000) % 40;
            const float level = (0.25f + 1.05f * static_cast<float>(burst) / 350.0f) / worstEstimate;
            const float v = j < 12 ? ((worstPattern >> j) & 1 ? level : -level) : 0.0f;
            in.left.push_back(v);
            in.right.push_back(burst % 2 == 0 ? v : 0.5f * v);
            continue;
        }
        const double envelope = 0.45 + 0.4 * std::sin(2.0 * kPi * i / 9000.0) + 0.3 * std::sin(2.0 * kPi * i / 1300.0);
        const bool silent = (i / 4000) % 7 == 3;
        const float spike = i % 5003 == 0 ? 4.0f : 0.0f;
        float l = silent ? 0.0f : static_cast<float>(envelope) * 0.4f * gauss(rng) + spike;
        float r = silent ? 0.0f : 0.6f * l + static_cast<float>(envelope) * 0.2f * gauss(rng);
        if (i >= 60000 && i < 90000)
        {
            const float sample = (i % 4 < 2 ? 1.0f : -1.0f) * static_cast<float>(0.4 + 0.6 * (i - 60000) / 30000.0);
            l = sample;
            r = i % 3000 < 1500 ? sample : 0.9f * sample;
        }
        in.left.push_back(l);
        in.right.push_back(r);
    }

    for (double fs : { 48000.0, 44100.0 })
    {
        Maximizer m;
        PlainMaximizer plain;
        m.prepare(fs);
        plain.prepare(fs);
        Stereo out = in;
        Stereo expected = in;
        std::mt19937 pick(fs > 46000.0 ? 5u : 6u);
        for (int i = 0, block = 0; i < n; ++block)
        {
            MaximizerSettings s;
            // Runs of one mode, so that idle filters have time to go idle.
            s.maxMode = static_cast<int>((block / 6 + pick() % 2) % 4);
            s.maxOn = pick() % 9 != 0;
            s.maxTruePeak = pick() % 4 != 0;
            s.maxLink = static_cast<float>(pick() % 3) * 0.5f;
            s.maxGain = static_cast<float>(pick() % 4) * 3.0f;
            s.maxCeiling = -static_cast<float>(pick() % 3);
            s.maxRelease = pick() % 5 == 0 ? 0.5f : 120.0f;
            m.updateSettings(s);
            plain.settings = s;
            if (pick() % 40 == 0)
            {
                m.reset();
                plain.reset();
            }
            const int len = std::min(1 + static_cast<int>(pick() % (block % 3 == 0 ? 20 : 900)), n - i);
            m.process(out.left.data() + i, out.right.data() + i, len);
            plain.process(expected.left.data() + i, expected.right.data() + i, len);
            ASSERT_EQ(m.getGainReductionDb(), plain.grDb) << fs << " block " << block;
            i += len;
        }
        for (int k = 0; k < n; ++k)
        {
            ASSERT_EQ(out.left[static_cast<size_t>(k)], expected.left[static_cast<size_t>(k)]) << fs << " sample " << k;
            ASSERT_EQ(out.right[static_cast<size_t>(k)], expected.right[static_cast<size_t>(k)]) << fs << " sample " << k;
        }
    }
}

// Reset clears every history: the same input gives the same output as a
// fresh instance.
TEST(Maximizer, ResetMatchesAFreshInstance)
{
    MaximizerSettings s = makeSettings(2, true, 9.0f);
    s.maxLink = 0.3f;
    const Stereo in = noise(5000, 1.0f, 9);

    Maximizer fresh;
    fresh.updateSettings(s);
    fresh.prepare(kFs);
    Stereo expected = in;
    run(fresh, expected);

    Maximizer used;
    used.updateSettings(s);
    used.prepare(kFs);
    Stereo warmup = noise(3333, 1.5f, 1);
    run(used, warmup, 111);
    used.reset();
    Stereo out = in;
    run(used, out);

    EXPECT_EQ(out.left, expected.left);
    EXPECT_EQ(out.right, expected.right);
}

} // namespace
} // namespace kvm
