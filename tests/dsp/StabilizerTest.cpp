#include "dsp/Stabilizer.h"

#include "analysis/OctaveBandAnalyser.h"
#include "analysis/TargetStyles.h"
#include "dsp/Biquad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kPi = 3.141592653589793;

struct Stereo
{
    std::vector<float> left, right;
    int size() const { return static_cast<int>(left.size()); }
};

// Runs a signal through in blocks, in place.
void run(Stabilizer& st, Stereo& io, int block = 512)
{
    for (int pos = 0; pos < io.size(); pos += block)
        st.process(io.left.data() + pos, io.right.data() + pos, std::min(block, io.size() - pos));
}

// One sine per octave band centre (at the analysis frequency), the same on
// both channels. Amplitudes in dB; -1000 leaves the band out.
Stereo bandTones(const std::array<double, 10>& db, double seconds, double fs)
{
    const int n = static_cast<int>(seconds * fs);
    Stereo s { std::vector<float>(static_cast<size_t>(n)), {} };
    for (int k = 0; k < 10; ++k)
    {
        if (db[static_cast<size_t>(k)] < -900.0)
            continue;
        const double f = OctaveBandAnalyser::bandFrequency(k, fs);
        const double amp = std::pow(10.0, db[static_cast<size_t>(k)] / 20.0);
        const double phase = 0.7 * k; // keeps the peaks of the sum moderate
        for (int i = 0; i < n; ++i)
            s.left[static_cast<size_t>(i)] += static_cast<float>(amp * std::sin(2.0 * kPi * f * i / fs + phase));
    }
    s.right = s.left;
    return s;
}

// The tonal curve the band analyser measures for a signal, after its first
// second: the tones' onset would otherwise weigh on the quiet bands.
TonalCurve measure(const Stereo& s, double fs)
{
    const int warm = static_cast<int>(fs);
    OctaveBandAnalyser a;
    a.prepare(fs);
    a.process(s.left.data(), s.right.data(), warm);
    const TonalCurve early = a.bandLevels(false);
    a.process(s.left.data() + warm, s.right.data() + warm, s.size() - warm);
    const TonalCurve all = a.bandLevels(false);

    TonalCurve curve {};
    for (size_t k = 0; k < curve.size(); ++k)
    {
        const double total = std::pow(10.0, all[k] / 10.0) * s.size() - std::pow(10.0, early[k] / 10.0) * warm;
        curve[k] = static_cast<float>(10.0 * std::log10(std::max(total, 0.0) / (s.size() - warm) + 1.0e-14));
    }
    normaliseCurve(curve);
    return curve;
}

// Level of (out - in) relative to in over the last `len` samples, in dB.
double differenceDb(const std::vector<float>& out, const std::vector<float>& in, int len)
{
    double d = 0.0, e = 0.0;
    for (size_t i = in.size() - static_cast<size_t>(len); i < in.size(); ++i)
    {
        d += (out[i] - in[i]) * static_cast<double>(out[i] - in[i]);
        e += in[i] * static_cast<double>(in[i]);
    }
    return 10.0 * std::log10(d / e + 1.0e-30);
}

// A mix of tones around -20 dB with a falling top end, and its measured shape.
const std::array<double, 10> kMixDb { -24.0, -20.0, -18.0, -18.0, -20.0, -20.0, -22.0, -24.0, -28.0, -34.0 };

StabilizerSettings settingsFor(const TonalCurve& curve, float amount = 1.0f, float tilt = 0.0f)
{
    StabilizerSettings s;
    s.stabOn = true;
    s.stabAmount = amount;
    s.stabSpeed = 1000.0f;
    s.stabTilt = tilt;
    s.targetCurve = curve;
    return s;
}

// Runs `seconds` of the signal and returns the corrections reached.
std::array<float, 10> settle(const StabilizerSettings& settings, Stereo signal, double fs)
{
    Stabilizer st;
    st.updateSettings(settings);
    st.prepare(fs);
    run(st, signal);
    return st.getBandGainDb();
}

TEST(Stabilizer, MaterialOnTheTargetShapeIsLeftUntouched)
{
    const double fs = 48000.0;
    const Stereo mix = bandTones(kMixDb, 6.0, fs);
    const TonalCurve shape = measure(mix, fs);

    // The target's overall level does not matter, only its shape.
    TonalCurve raised = shape;
    for (float& v : raised)
        v += 7.0f;

    for (const TonalCurve& target : { shape, raised })
    {
        Stabilizer st;
        st.updateSettings(settingsFor(target));
        st.prepare(fs);
        Stereo io = mix;
        run(st, io, 333);
        for (float g : st.getBandGainDb())
            EXPECT_LT(std::fabs(g), 0.05f);
        // What is left after the start is at most a few hundredths of a dB.
        EXPECT_LT(differenceDb(io.left, mix.left, 48000), -45.0);
        EXPECT_LT(differenceDb(io.right, mix.right, 48000), -45.0);
    }
}

TEST(Stabilizer, CorrectionsAreLimitedAndNeverBoostBuriedBands)
{
    const double fs = 48000.0;
    const Stereo mix = bandTones(kMixDb, 5.0, fs);
    const TonalCurve shape = measure(mix, fs);

    // Bands 8 dB above the target (its curve lowered) at 100 % hit the -6 dB
    // limit; 10 dB below at 50 % would need +5 and stop at +4; 3 dB below at
    // 50 % gets +1.5. Only bands outside 125 Hz .. 4 kHz are moved, so the
    // mid mean of the target stays put.
    {
        TonalCurve target = shape;
        target[8] -= 8.0f;
        target[9] -= 8.0f;
        const auto gains = settle(settingsFor(target, 1.0f), mix, fs);
        EXPECT_FLOAT_EQ(gains[8], -6.0f);
        EXPECT_FLOAT_EQ(gains[9], -6.0f);
        EXPECT_LT(std::fabs(gains[5]), 0.05f);
    }
    {
        TonalCurve target = shape;
        target[0] += 10.0f;
        target[9] += 3.0f;
        const auto gains = settle(settingsFor(target, 0.5f), mix, fs);
        EXPECT_FLOAT_EQ(gains[0], 4.0f);
        EXPECT_NEAR(gains[9], 1.5f, 0.05f);
    }

    // Tones only from 500 Hz to 2 kHz: the 31.5 Hz band holds nothing but
    // filter leakage, more than 40 dB under the mid mean, so it is never
    // boosted, however much the target asks; 63 Hz is quieter than the mid
    // but not buried, and gets its boost. Cuts still apply to buried bands.
    const std::array<double, 10> midOnly { -1000.0, -1000.0, -1000.0, -1000.0, -20.0, -20.0, -20.0, -1000.0, -1000.0, -1000.0 };
    const Stereo narrow = bandTones(midOnly, 8.0, fs);
    const TonalCurve narrowShape = measure(narrow, fs);
    ASSERT_LT(narrowShape[0], -40.0f);
    ASSERT_GT(narrowShape[1], -40.0f);
    {
        TonalCurve target = narrowShape;
        target[0] += 20.0f;
        target[1] += 20.0f;
        const auto gains = settle(settingsFor(target, 1.0f), narrow, fs);
        EXPECT_EQ(gains[0], 0.0f);
        EXPECT_FLOAT_EQ(gains[1], 4.0f);
    }
    {
        TonalCurve target = narrowShape;
        target[0] -= 3.0f;
        const auto gains = settle(settingsFor(target, 1.0f), narrow, fs);
        EXPECT_NEAR(gains[0], -3.0f, 0.1f);
    }
}

// Tilt in dB per octave about 1 kHz, then re-centred on the mid bands (whose
// tilt averages -0.5 octave): on material already on the shape the correction
// is the tilt itself, limited to -6..+4.
TEST(Stabilizer, TiltPivotsAtOneKilohertzAndIsRecentred)
{
    const double fs = 48000.0;
    const Stereo mix = bandTones(kMixDb, 5.0, fs);
    const TonalCurve shape = measure(mix, fs);

    for (const float tilt : { 1.0f, -1.0f, 1.5f })
    {
        SCOPED_TRACE(tilt);
        const auto gains = settle(settingsFor(shape, 1.0f, tilt), mix, fs);
        for (int k = 0; k < 10; ++k)
        {
            const double octaves = std::log2(kTonalBandCentres[static_cast<size_t>(k)] / 1000.0);
            const double want = std::clamp(tilt * (octaves + 0.5), -6.0, 4.0);
            EXPECT_NEAR(gains[static_cast<size_t>(k)], want, 0.06) << "band " << k;
        }
    }
}

TEST(Stabilizer, SilenceClearsTheCorrections)
{
    const double fs = 48000.0;
    const Stereo mix = bandTones(kMixDb, 3.0, fs);
    TonalCurve target = measure(mix, fs);
    target[2] += 6.0f;
    target[8] -= 6.0f;

    StabilizerSettings settings = settingsFor(target, 1.0f);
    settings.stabSpeed = 200.0f;
    Stabilizer st;
    st.updateSettings(settings);
    st.prepare(fs);
    Stereo io = mix;
    run(st, io);
    ASSERT_GT(std::fabs(st.getBandGainDb()[8]), 3.0f);

    // The band powers fall by 60 dB in about 14 time constants (2.8 s); once
    // the mid mean is at -80 dB every correction is zero and the sections are
    // out of the path again: silence stays exactly silent.
    Stereo quiet { std::vector<float>(static_cast<size_t>(3.5 * fs), 0.0f), std::vector<float>(static_cast<size_t>(3.5 * fs), 0.0f) };
    run(st, quiet);
    for (float g : st.getBandGainDb())
        EXPECT_EQ(g, 0.0f);
    Stereo after { std::vector<float>(4096, 0.0f), std::vector<float>(4096, 0.0f) };
    run(st, after);
    for (int i = 0; i < after.size(); ++i)
        ASSERT_EQ(after.left[static_cast<size_t>(i)], 0.0f);

    // Reset forgets the measured powers as well.
    st.reset();
    for (float g : st.getBandGainDb())
        EXPECT_EQ(g, 0.0f);
}

// One bad sample must not stall the measurement or the audio for good.
TEST(Stabilizer, NonFiniteInputIsForgotten)
{
    const double fs = 48000.0;
    const Stereo mix = bandTones(kMixDb, 4.0, fs);
    TonalCurve target = measure(mix, fs);
    target[8] -= 8.0f;

    Stabilizer st;
    st.updateSettings(settingsFor(target, 1.0f));
    st.prepare(fs);
    Stereo io = mix;
    io.left[48000] = std::numeric_limits<float>::quiet_NaN();
    io.right[96010] = std::numeric_limits<float>::infinity();
    run(st, io);

    // At most two update intervals of damage after each bad sample (the
    // first bad sample falls on an update, the second between two).
    for (int i = 0; i < io.size(); ++i)
    {
        const bool nearBad = (i >= 48000 && i < 48000 + 128) || (i >= 96010 && i < 96010 + 128);
        if (!nearBad)
        {
            ASSERT_TRUE(std::isfinite(io.left[static_cast<size_t>(i)])) << i;
            ASSERT_TRUE(std::isfinite(io.right[static_cast<size_t>(i)])) << i;
        }
    }
    // The measurement started over and found the excess again.
    EXPECT_FLOAT_EQ(st.getBandGainDb()[8], -6.0f);
}

// At 32 kHz the 16 kHz band works at 14.4 kHz (0.45 fs): a tone there is
// measured at the band's peak and cut by exactly the band's correction.
TEST(Stabilizer, TopBandAtThirtyTwoKilohertzWorksAtFourteenPointFourKilohertz)
{
    const double fs = 32000.0;
    const Stereo mix = bandTones(kMixDb, 5.0, fs);
    TonalCurve target = measure(mix, fs);
    target[9] -= 20.0f;

    Stabilizer st;
    st.updateSettings(settingsFor(target, 1.0f));
    st.prepare(fs);
    Stereo io = mix;
    run(st, io);
    const auto gains = st.getBandGainDb();
    ASSERT_FLOAT_EQ(gains[9], -6.0f);
    for (int k = 0; k < 9; ++k)
        ASSERT_LT(std::fabs(gains[static_cast<size_t>(k)]), 0.05f) << "band " << k;

    // Only band 9 is in the path: the 14.4 kHz tone of the last half second
    // comes out 6 dB down, the full cut of a peak section at its centre.
    const double amp = std::pow(10.0, kMixDb[9] / 20.0);
    const int len = 16000;
    const int start = io.size() - len;
    double c = 0.0, s = 0.0;
    for (int i = start; i < io.size(); ++i)
    {
        const double w = 2.0 * kPi * 14400.0 * i / fs + 0.7 * 9;
        c += io.left[static_cast<size_t>(i)] * std::cos(w);
        s += io.left[static_cast<size_t>(i)] * std::sin(w);
    }
    const double outAmp = 2.0 * std::sqrt(c * c + s * s) / len;
    EXPECT_NEAR(20.0 * std::log10(outAmp / amp), -6.0, 0.05);
}

// The module interleaves its analysis and runs its correction as a pipeline;
// it must match a plain sample-by-sample reading of the algorithm bit for bit,
// whatever the block sizes and setting changes.
class ReferenceStabilizer
{
public:
    void prepare(double rate)
    {
        fs = rate;
        for (int k = 0; k < 10; ++k)
            for (Biquad& s : analysis[k])
                designBandPass(s, fs, freq(k), 1.41);
        update(settings);
        reset();
    }
    void update(const StabilizerSettings& s)
    {
        settings = s;
        powerCoef = static_cast<float>(std::exp(-1.0 / (std::max(static_cast<double>(s.stabSpeed), 50.0) * 0.001 * fs)));
    }
    void reset()
    {
        for (int k = 0; k < 10; ++k)
        {
            analysis[k][0].reset();
            analysis[k][1].reset();
            for (Biquad* s : { &a[k], &b[k] })
            {
                s->setIdentity();
                s->reset();
            }
            meanSquare[k] = 0.0;
            target[k] = applied[k] = 0.0f;
        }
        countdown = 0;
    }
    void process(float* l, float* r, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            const float in = (l[i] + r[i]) * 0.5f;
            for (int k = 0; k < 10; ++k)
            {
                const double y = analysis[k][1].process(analysis[k][0].process(in));
                meanSquare[k] = (meanSquare[k] - y * y) * powerCoef + y * y;
            }
            if (--countdown <= 0)
            {
                countdown = 64;
                updateCorrections();
            }
            for (int k = 0; k < 10; ++k)
            {
                if (std::fabs(applied[k]) >= 0.01f)
                {
                    l[i] = a[k].process(l[i]);
                    r[i] = b[k].process(r[i]);
                }
            }
        }
    }
    std::array<float, 10> gains() const
    {
        std::array<float, 10> g {};
        std::copy(target, target + 10, g.begin());
        return g;
    }

private:
    double freq(int k) const { return std::min(static_cast<double>(kTonalBandCentres[static_cast<size_t>(k)]), 0.45 * fs); }
    void updateCorrections()
    {
        double level[10], t[10], mu = 0.0, tau = 0.0;
        for (int k = 0; k < 10; ++k)
        {
            level[k] = 10.0 * std::log10(meanSquare[k] + 1.0e-14);
            t[k] = settings.targetCurve[static_cast<size_t>(k)] + settings.stabTilt * std::log2(kTonalBandCentres[static_cast<size_t>(k)] / 1000.0);
        }
        for (int k = 2; k <= 7; ++k)
        {
            mu += level[k];
            tau += t[k];
        }
        mu /= 6.0;
        tau /= 6.0;
        for (int k = 0; k < 10; ++k)
        {
            double d = 0.0;
            if (mu > -80.0)
            {
                const double rel = level[k] - mu;
                d = std::clamp(-static_cast<double>(settings.stabAmount) * (rel - (t[k] - tau)), -6.0, 4.0);
                if (rel < -40.0 && d > 0.0)
                    d = 0.0;
            }
            target[k] = static_cast<float>(d);
            if (std::fabs(target[k] - applied[k]) > 0.05f)
            {
                if (std::fabs(applied[k]) < 0.01f)
                {
                    a[k].reset();
                    b[k].reset();
                }
                designPeak(a[k], fs, freq(k), 1.0, target[k]);
                designPeak(b[k], fs, freq(k), 1.0, target[k]);
                applied[k] = target[k];
            }
        }
    }

    double fs = 48000.0;
    StabilizerSettings settings;
    Biquad analysis[10][2], a[10], b[10];
    double meanSquare[10] {};
    float target[10] {}, applied[10] {};
    float powerCoef = 0.0f;
    int countdown = 0;
};

TEST(Stabilizer, MatchesASampleBySampleReading)
{
    for (const double fs : { 44100.0, 32000.0 })
    {
        SCOPED_TRACE(fs);
        std::mt19937 rng(11);
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::uniform_int_distribution<int> blockSize(1, 700);

        StabilizerSettings settings = settingsFor(builtInCurve(edm), 0.8f, 0.5f);
        settings.stabSpeed = 120.0f;
        Stabilizer st;
        st.updateSettings(settings);
        st.prepare(fs);
        ReferenceStabilizer ref;
        ref.update(settings);
        ref.prepare(fs);

        // Coloured noise, different on each side, with level jumps and
        // stretches of silence (bands drop out and come back), and setting
        // changes between blocks (amount 0 takes every band out at once).
        double lowL = 0.0, lowR = 0.0;
        int pos = 0;
        const int total = static_cast<int>(fs * 8.0);
        int segment = 0;
        while (pos < total)
        {
            const int n = blockSize(rng);
            if (pos / static_cast<int>(fs) != segment)
            {
                segment = pos / static_cast<int>(fs);
                settings.stabAmount = segment == 3 ? 0.0f : 0.3f + 0.1f * static_cast<float>(segment);
                settings.stabTilt = segment % 2 == 0 ? -1.0f : 0.7f;
                settings.targetCurve = builtInCurve(segment % 8);
                settings.stabSpeed = segment == 5 ? 50.0f : 300.0f;
                st.updateSettings(settings);
                ref.update(settings);
            }
            const float level = segment == 6 ? 0.0f : (segment % 2 == 0 ? 0.2f : 0.02f);
            std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
            {
                lowL = 0.98 * lowL + 0.02 * g(rng);
                lowR = 0.95 * lowR + 0.05 * g(rng);
                l[static_cast<size_t>(i)] = level * (static_cast<float>(4.0 * lowL) + 0.3f * g(rng));
                r[static_cast<size_t>(i)] = level * (static_cast<float>(3.0 * lowR) + 0.1f * g(rng));
            }
            std::vector<float> rl = l, rr = r;
            st.process(l.data(), r.data(), n);
            ref.process(rl.data(), rr.data(), n);
            ASSERT_EQ(l, rl) << "at sample " << pos;
            ASSERT_EQ(r, rr) << "at sample " << pos;
            ASSERT_EQ(st.getBandGainDb(), ref.gains()) << "at sample " << pos;
            pos += n;
        }
        // The run really did correct something.
        float largest = 0.0f;
        for (float v : st.getBandGainDb())
            largest = std::max(largest, std::fabs(v));
        EXPECT_GT(largest, 1.0f);
    }
}

} // namespace
} // namespace kvm
