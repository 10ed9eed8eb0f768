/*
 * Tests a six-band equaliser with low and high cuts, partly by measuring sine gains and partly by
 * exact comparison of samples. Settings go in through prepared, run pushes both channels through
 * in uneven blocks, and measure turns the settled output into a gain per channel. Expected gains
 * come from the biquad design functions, evaluated with magnitudeDb. Where a stage must be off, or
 * state must be clear, the tests demand identical bits, because a tolerance could hide a small
 * leftover effect.
 */
#include "dsp/Equaliser.h"

#include "dsp/Biquad.h"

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

constexpr double kPi = 3.141592653589793;

// The generator wraps modulo 2^32, so a seed gives the same noise on each run. The upper 24 bits
// fit a float exactly, which puts the values in [-1, 1).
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

// Runs the pair through the equaliser in blocks of varying length.
void run(Equaliser& eq, std::vector<float>& left, std::vector<float>& right)
{
    // The length comes from the left channel alone, so the right one must hold at least as many
    // samples. Both are overwritten in place.
    const int n = static_cast<int>(left.size());
    // The mix of a single sample, odd lengths and larger blocks makes state carried between calls
    // matter. The last block is shortened to what remains.
    static constexpr int sizes[] = { 512, 1, 37, 256, 511 };
    int pos = 0;
    for (int b = 0; pos < n; ++b)
    {
        const int len = std::min(sizes[b % 5], n - pos);
        eq.process(left.data() + pos, right.data() + pos, len);
        pos += len;
    }
}

// Settings are handed over before the sample rate, so prepare already sees them when it sets up
// the filters.
Equaliser prepared(const EqualiserSettings& s, double fs)
{
    Equaliser eq;
    eq.updateSettings(s);
    eq.prepare(fs);
    return eq;
}

// Amplitude of the component at an integer frequency over one second from start.
double amplitudeAt(const std::vector<float>& y, double freq, int start, double fs)
{
    // One second holds a whole number of periods of any whole frequency in Hz, so other such
    // components cancel out of the sum. The caller must supply start + fs samples.
    const int len = static_cast<int>(fs);
    std::complex<double> acc = 0.0;
    for (int i = 0; i < len; ++i)
        acc += static_cast<double>(y[static_cast<size_t>(start + i)]) * std::polar(1.0, -2.0 * kPi * freq * i / fs);
    return 2.0 * std::abs(acc) / len;
}

struct Gains
{
    double left;
    double right;
};

// Steady-state gain in dB of each channel for a sine of the given amplitudes
// (an amplitude of 0 reports 0 dB for that channel).
Gains measure(Equaliser& eq, double fs, double freq, float leftAmp, float rightAmp)
{
    // The first half second is discarded so that the switch-on transient does not count. At 48 kHz
    // that is 24000 samples, followed by 48000 measured ones.
    const int settle = static_cast<int>(fs / 2);
    const int n = settle + static_cast<int>(fs);
    std::vector<float> inL(static_cast<size_t>(n)), inR(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        const float s = static_cast<float>(std::sin(2.0 * kPi * freq * i / fs));
        inL[static_cast<size_t>(i)] = leftAmp * s;
        inR[static_cast<size_t>(i)] = rightAmp * s;
    }
    std::vector<float> outL = inL, outR = inR;
    // Clears what the previous probe left behind, so one prepared equaliser can serve a whole
    // series of frequencies.
    eq.reset();
    run(eq, outL, outR);
    auto db = [&](const std::vector<float>& out, const std::vector<float>& in, float amp) {
        // Dividing by the measured input amplitude cancels the rounding of the float sine and the
        // sign of amp. A silent channel is caught first, as its ratio would be 0 / 0.
        return amp == 0.0f ? 0.0 : 20.0 * std::log10(amplitudeAt(out, freq, settle, fs) / amplitudeAt(in, freq, settle, fs));
    };
    return { db(outL, inL, leftAmp), db(outR, inR, rightAmp) };
}

// Frequencies around f, whole Hz, inside the audible band and under 0.45 * fs.
std::vector<double> probesAround(double f, double fs)
{
    std::vector<double> probes;
    for (double m : { 0.25, 0.5, 0.8, 1.0, 1.25, 2.0, 4.0 })
    {
        // Rounding keeps the probes usable for amplitudeAt. For 10000 Hz at 48 kHz the limit is
        // 21600 Hz, so 20000 stays and 40000 is dropped.
        const double p = std::round(f * m);
        if (p >= 5.0 && p < 0.45 * fs)
            probes.push_back(p);
    }
    return probes;
}

// Every configuration here is neutral: the output is the input, bit for bit.
TEST(Equaliser, NeutralSettingsPassTheSignalUnchanged)
{
    struct Case
    {
        double fs;
        float hpf, lpf, gain;
        int mode;
    };
    const Case cases[] = {
        { 48000.0, 10.0f, 22000.0f, 0.0f, 0 },
        { 48000.0, 10.5f, 21500.0f, 0.01f, 1 },  // limits of the off ranges
        { 48000.0, 10.5f, 21999.0f, -0.01f, 2 },
        { 44100.0, 10.0f, 20000.0f, 0.0f, 0 },   // 20000 is not below 0.45 * 44100
        { 96000.0, 10.0f, 21500.0f, 0.005f, 1 },
    };
    for (const Case& c : cases)
    {
        EqualiserSettings s;
        s.eqHpf = c.hpf;
        s.eqLpf = c.lpf;
        s.eqGain.fill(c.gain);
        s.eqMode.fill(c.mode);
        // Some of these values lie outside the Q and slope limits; with the gain in its off range
        // they must not matter.
        s.eqQ = { 6.0f, 0.2f, 3.0f, 0.5f, 1.0f, 0.3f };
        Equaliser eq = prepared(s, c.fs);

        const std::vector<float> inL = noise(4000, 3u), inR = noise(4000, 4u);
        std::vector<float> outL = inL, outR = inR;
        run(eq, outL, outR);
        // Equality is exact because a band of 0.01 dB that still filtered would pass the 0.05 dB
        // tolerance used for measured gains.
        EXPECT_EQ(outL, inL) << "fs " << c.fs << " lpf " << c.lpf;
        EXPECT_EQ(outR, inR) << "fs " << c.fs << " lpf " << c.lpf;
    }
}

// Measured with sines, each band follows its own design; the reference is made
// from the primitives with the slope/Q limits applied by hand.
TEST(Equaliser, BandResponsesMatchTheirDesigns)
{
    enum Kind { lowShelf, peak, highShelf };
    struct Case
    {
        double fs;
        int band;
        float freq, gain, q;
        Kind kind;
        double limitedQ; // slope for shelves; 0 where q is in range
    };
    // Band 0 is the low shelf, bands 1 to 4 are peaks and band 5 is the high shelf, with values
    // inside and outside the limits.
    const Case cases[] = {
        { 48000.0, 0, 100.0f, 6.0f, 0.7f, lowShelf, 0.0 },
        { 48000.0, 0, 200.0f, -9.0f, 6.0f, lowShelf, 1.5 }, // slope limited to 1.5
        { 48000.0, 1, 250.0f, 8.0f, 2.0f, peak, 0.0 },
        { 48000.0, 2, 1000.0f, -12.0f, 0.05f, peak, 0.1 },   // Q limited to 0.1
        { 48000.0, 3, 3000.0f, 4.0f, 6.0f, peak, 0.0 },
        { 44100.0, 4, 8000.0f, -6.0f, 0.8f, peak, 0.0 },
        { 48000.0, 5, 10000.0f, 5.0f, 0.2f, highShelf, 0.3 }, // slope limited to 0.3
        { 44100.0, 5, 3000.0f, -12.0f, 1.0f, highShelf, 0.0 },
    };
    for (const Case& c : cases)
    {
        const double q = c.limitedQ > 0.0 ? c.limitedQ : static_cast<double>(c.q);
        Biquad reference;
        if (c.kind == lowShelf)
            designLowShelf(reference, c.fs, c.freq, q, c.gain);
        else if (c.kind == highShelf)
            designHighShelf(reference, c.fs, c.freq, q, c.gain);
        else
            designPeak(reference, c.fs, c.freq, q, c.gain);

        // The stand-alone design the display uses is the same filter.
        Biquad offered;
        Equaliser::designBand(offered, c.fs, c.band, c.freq, c.gain, c.q);
        EXPECT_DOUBLE_EQ(offered.b0, reference.b0);
        EXPECT_DOUBLE_EQ(offered.b1, reference.b1);
        EXPECT_DOUBLE_EQ(offered.a1, reference.a1);
        EXPECT_DOUBLE_EQ(offered.a2, reference.a2);

        // Only one band is changed. The measurement relies on the default settings leaving the
        // other bands and both cuts without effect.
        EqualiserSettings s;
        const auto k = static_cast<size_t>(c.band);
        s.eqFreq[k] = c.freq;
        s.eqGain[k] = c.gain;
        s.eqQ[k] = c.q;
        Equaliser eq = prepared(s, c.fs);
        for (double f : probesAround(c.freq, c.fs))
        {
            // The channels differ in level and sign, so both mid and side carry signal. Swapped
            // channels would show up as an error of 6 dB.
            const Gains g = measure(eq, c.fs, f, 0.25f, -0.125f);
            const double expected = magnitudeDb(reference, c.fs, f);
            EXPECT_NEAR(g.left, expected, 0.05) << "band " << c.band << " at " << f << " Hz";
            EXPECT_NEAR(g.right, expected, 0.05) << "band " << c.band << " at " << f << " Hz";
        }
    }
}

TEST(Equaliser, AllSixBandsCascade)
{
    const double fs = 48000.0;
    EqualiserSettings s;
    s.eqGain = { 4.0f, -3.0f, 6.0f, -5.0f, 2.5f, -7.0f };
    s.eqQ = { 0.9f, 1.5f, 0.7f, 3.0f, 1.1f, 0.6f };
    Equaliser eq = prepared(s, fs);

    for (double f : { 40.0, 180.0, 700.0, 1800.0, 4000.0, 9000.0, 16000.0 })
    {
        // Filters in series multiply their gains, so their decibel values add up.
        double expected = 0.0;
        for (int k = 0; k < 6; ++k)
        {
            const auto i = static_cast<size_t>(k);
            Biquad b;
            Equaliser::designBand(b, fs, k, s.eqFreq[i], s.eqGain[i], s.eqQ[i]);
            expected += magnitudeDb(b, fs, f);
        }
        const Gains g = measure(eq, fs, f, 0.2f, 0.1f);
        EXPECT_NEAR(g.left, expected, 0.05) << f;
        EXPECT_NEAR(g.right, expected, 0.05) << f;
    }
}

// A Mid band leaves anti-phase signals alone and a Side band leaves mono alone,
// bit for bit; the other component gets the band's response on both channels.
TEST(Equaliser, MidAndSideBandsWorkOnTheirComponentOnly)
{
    const double fs = 48000.0;
    for (int mode : { 1, 2 })
    {
        EqualiserSettings s;
        s.eqFreq[2] = 1000.0f;
        s.eqGain[2] = 6.0f;
        s.eqQ[2] = 1.0f;
        s.eqMode[2] = mode;
        Equaliser eq = prepared(s, fs);

        // Untouched component: exact.
        const std::vector<float> in = noise(3000, 11u);
        std::vector<float> left = in, right = in;
        // Mode 1 is Mid: negating the right channel makes l + r exactly zero, so the mid filter
        // sees pure silence. For mode 2, Side, equal channels do the same to l - r.
        if (mode == 1)
            for (auto& v : right)
                v = -v;
        const std::vector<float> inR = right;
        run(eq, left, right);
        EXPECT_EQ(left, in) << "mode " << mode;
        EXPECT_EQ(right, inR) << "mode " << mode;

        // Filtered component: the band's design on both channels.
        Biquad reference;
        Equaliser::designBand(reference, fs, 2, 1000.0, 6.0, 1.0);
        // Now the signal lies wholly in the filtered component: mono for Mid, antiphase for Side.
        // Both channels must therefore show the full band response.
        const float rightSign = mode == 1 ? 1.0f : -1.0f;
        for (double f : { 300.0, 1000.0, 2500.0 })
        {
            const Gains g = measure(eq, fs, f, 0.25f, 0.25f * rightSign);
            EXPECT_NEAR(g.left, magnitudeDb(reference, fs, f), 0.05) << "mode " << mode << " at " << f;
            EXPECT_NEAR(g.right, magnitudeDb(reference, fs, f), 0.05) << "mode " << mode << " at " << f;
        }
    }
}

// The cuts engage only inside their ranges, and then are fourth-order
// Butterworth sections at the set frequency (-3 dB there).
TEST(Equaliser, CutFiltersEngageAtTheirThresholds)
{
    struct Case
    {
        double fs;
        float hpf, lpf;
        bool lowOn, highOn;
    };
    // The low cut works above 10.5 Hz; the high cut works below both 21500 Hz and 0.45 * fs. The
    // limits themselves count as off. At 44.1 kHz the second bound is 19845 Hz, so 19000 engages
    // and 20000 does not.
    const Case cases[] = {
        { 48000.0, 11.0f, 22000.0f, true, false },
        { 48000.0, 120.0f, 21000.0f, true, true }, // 21000 is below 21500 and 0.45 * fs
        { 44100.0, 10.0f, 19000.0f, false, true },
        { 44100.0, 10.5f, 20000.0f, false, false },
        { 48000.0, 10.0f, 21500.0f, false, false },
    };
    for (const Case& c : cases)
    {
        EqualiserSettings s;
        s.eqHpf = c.hpf;
        s.eqLpf = c.lpf;
        // Prepared at another rate first: the second prepare must redesign.
        Equaliser eq = prepared(s, 96000.0);
        // The rate also decides whether a cut is on: 20000 Hz is in range at 96 kHz but not at
        // 44.1 kHz, so that case must switch its high cut off here.
        eq.prepare(c.fs);

        Biquad hp1, hp2, lp1, lp2;
        designButterworthHighPass(hp1, hp2, c.fs, c.hpf);
        designButterworthLowPass(lp1, lp2, c.fs, c.lpf);
        // A cut that is off adds nothing, so the expectation is 0 dB if both are off. One that is
        // on adds its two sections.
        auto expected = [&](double f) {
            double db = 0.0;
            if (c.lowOn)
                db += magnitudeDb(hp1, c.fs, f) + magnitudeDb(hp2, c.fs, f);
            if (c.highOn)
                db += magnitudeDb(lp1, c.fs, f) + magnitudeDb(lp2, c.fs, f);
            return db;
        };

        // The probes are both corners, an octave inside each, and 1000 Hz. They are rounded to
        // whole Hz for amplitudeAt, so 10.5 becomes 11.
        std::vector<double> probes { std::round(c.hpf), std::round(2.0 * c.hpf), 1000.0, std::round(c.lpf * 0.5), std::round(c.lpf) };
        probes.erase(std::remove_if(probes.begin(), probes.end(), [&](double f) { return f >= 0.49 * c.fs; }), probes.end());
        for (double f : probes)
        {
            const Gains g = measure(eq, c.fs, f, 0.25f, 0.125f);
            EXPECT_NEAR(g.left, expected(f), 0.05) << "fs " << c.fs << " hpf " << c.hpf << " lpf " << c.lpf << " at " << f;
            EXPECT_NEAR(g.right, expected(f), 0.05) << "fs " << c.fs << " hpf " << c.hpf << " lpf " << c.lpf << " at " << f;
        }
        // This checks the reference itself: a Butterworth filter has a gain of 0.7071 at its
        // corner, which is -3.01 dB, whatever its order.
        if (c.lowOn)
            EXPECT_NEAR(expected(std::round(c.hpf)), -3.01, 0.05);
        if (c.highOn)
            EXPECT_NEAR(expected(c.lpf), -3.01, 0.05);
    }
}

// A cut that was off keeps the state of its last use; switching it back on
// must start from silence, exactly like a freshly prepared module.
TEST(Equaliser, CutFiltersSwitchOnFromClearState)
{
    const double fs = 48000.0;
    EqualiserSettings on;
    on.eqHpf = 200.0f;
    on.eqLpf = 2000.0f;
    EqualiserSettings off;

    // With 200 Hz the low cut returns at its old frequency, with 150 Hz it needs new coefficients.
    // State has to be cleared either way, so clearing cannot depend on a frequency change.
    for (float reenabledHpf : { 200.0f, 150.0f })
    {
        Equaliser eq = prepared(on, fs);
        std::vector<float> l = noise(1000, 21u), r = noise(1000, 22u);
        run(eq, l, r);

        // The cuts go off with the tail of the first noise still in their delays. If that state
        // came back later, it would leak into the comparison.
        eq.updateSettings(off);
        l = noise(500, 23u);
        r = noise(500, 24u);
        run(eq, l, r);

        EqualiserSettings again = on;
        again.eqHpf = reenabledHpf;
        eq.updateSettings(again);
        // Gets the same settings but has processed nothing, so a difference in the output can only
        // come from old state.
        Equaliser fresh = prepared(again, fs);

        std::vector<float> a = noise(800, 25u), b = noise(800, 26u);
        std::vector<float> fa = a, fb = b;
        run(eq, a, b);
        run(fresh, fa, fb);
        EXPECT_EQ(a, fa) << reenabledHpf;
        EXPECT_EQ(b, fb) << reenabledHpf;
    }
}

// Sample by sample from the primitives: low cut, bands 1 to 6 (stereo pairs or
// the single-precision mid/side split), high cut. The module must produce the
// same bits however it organises the work.
TEST(Equaliser, MatchesThePerSampleSignalFlowBitForBit)
{
    const double fs = 48000.0;
    EqualiserSettings s;
    s.eqHpf = 35.0f;
    s.eqLpf = 16000.0f;
    // Band index 2 has zero gain and must be skipped, while the others cover all three modes. Both
    // cuts are inside their working ranges.
    s.eqGain = { 3.0f, -4.0f, 0.0f, 5.5f, -2.0f, 6.0f };
    s.eqQ = { 1.2f, 0.6f, 2.0f, 4.0f, 0.9f, 0.5f };
    s.eqMode = { 1, 0, 2, 2, 1, 0 };
    Equaliser eq = prepared(s, fs);

    // Stereo bands need a section per channel because each holds its own state. A mid or side band
    // filters one signal and uses only the first.
    Biquad bands[6][2], lowCut[2][2], highCut[2][2];
    for (int k = 0; k < 6; ++k)
        for (auto& section : bands[k])
            Equaliser::designBand(section, fs, k, s.eqFreq[static_cast<size_t>(k)], s.eqGain[static_cast<size_t>(k)], s.eqQ[static_cast<size_t>(k)]);
    for (int ch = 0; ch < 2; ++ch)
    {
        designButterworthHighPass(lowCut[ch][0], lowCut[ch][1], fs, s.eqHpf);
        designButterworthLowPass(highCut[ch][0], highCut[ch][1], fs, s.eqLpf);
    }

    const std::vector<float> inL = noise(3000, 41u), inR = noise(3000, 42u);
    std::vector<float> outL = inL, outR = inR;
    run(eq, outL, outR);
    for (size_t i = 0; i < inL.size(); ++i)
    {
        // Section 0 runs before section 1. In exact arithmetic the order would not matter, but
        // rounding makes it count when bits are compared.
        float l = lowCut[0][1].process(lowCut[0][0].process(inL[i]));
        float r = lowCut[1][1].process(lowCut[1][0].process(inR[i]));
        for (int k = 0; k < 6; ++k)
        {
            const int mode = s.eqMode[static_cast<size_t>(k)];
            // Testing for exactly zero is enough, since the other gains are far outside the 0.01
            // dB off range.
            if (s.eqGain[static_cast<size_t>(k)] == 0.0f)
                continue;
            if (mode == 0)
            {
                l = bands[k][0].process(l);
                r = bands[k][1].process(r);
                continue;
            }
            // Halving here means that the plain sum and difference below restore the level. For l
            // = 0.6 and r = 0.2, m is 0.4 and d is 0.2, which give 0.6 and 0.2 again. The float
            // operations and their order are part of what is compared.
            float m = (l + r) * 0.5f;
            float d = (l - r) * 0.5f;
            if (mode == 1)
                m = bands[k][0].process(m);
            else
                d = bands[k][0].process(d);
            l = m + d;
            r = m - d;
        }
        l = highCut[0][1].process(highCut[0][0].process(l));
        r = highCut[1][1].process(highCut[1][0].process(r));
        ASSERT_EQ(outL[i], l) << i;
        ASSERT_EQ(outR[i], r) << i;
    }
}

TEST(Equaliser, ResetClearsStateAndKeepsCoefficients)
{
    const double fs = 44100.0;
    EqualiserSettings s;
    s.eqHpf = 40.0f;
    s.eqLpf = 15000.0f;
    s.eqGain = { 3.0f, -2.0f, 0.0f, 5.0f, -4.0f, 2.0f };
    s.eqMode = { 0, 1, 0, 2, 0, 1 };
    Equaliser eq = prepared(s, fs);
    std::vector<float> l = noise(2000, 31u), r = noise(2000, 32u);
    run(eq, l, r);
    // No settings or sample rate follow this call, so the coefficients must survive it. With bands
    // in all three modes and both cuts running, each kind of stage has state to clear.
    eq.reset();

    Equaliser fresh = prepared(s, fs);
    std::vector<float> a = noise(1500, 33u), b = noise(1500, 34u);
    std::vector<float> fa = a, fb = b;
    run(eq, a, b);
    run(fresh, fa, fb);
    // Old state left in any stage, or a lost coefficient, would make these outputs differ from
    // those of the unused module.
    EXPECT_EQ(a, fa);
    EXPECT_EQ(b, fb);
}

} // namespace
} // namespace kvm
