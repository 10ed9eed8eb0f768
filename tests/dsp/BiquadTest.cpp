/*
 * Checks second-order filter sections from coefficient design through sample processing to the
 * computed frequency response. Designs are compared with closed-form coefficients at one
 * convenient frequency, and that same table of cases is reused to test the frequency limits.
 * Processing is checked by hand on an impulse, and magnitudeDb is then checked against sine waves
 * that were really filtered. The later tests rely on magnitudeDb alone to verify gains, zeros and
 * cascades. Design calls replace coefficients but leave the delay state, so a section that is
 * reused needs reset() first.
 */
#include "dsp/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kvm
{
namespace
{

constexpr double kFs = 48000.0;
constexpr double kPi = 3.141592653589793;

// At fs = 48 kHz and f = 8 kHz, w = pi/3: cos = 1/2, sin = sqrt(3)/2. With
// Q = sqrt(3)/2 the bandwidth term alpha is exactly 1/2, and a gain of
// 40*log10(2) dB makes A = 2, so every coefficient has a closed form.
const double kRoot3 = std::sqrt(3.0);
const double kQ = kRoot3 / 2.0;
const double kGainA2 = 40.0 * std::log10(2.0);

// Coefficients already divided by a0, which is why a0 has no field. The feedback terms are
// subtracted: y = b0*x + ... - a1*y1 - a2*y2.
struct Coeffs
{
    double b0, b1, b2, a1, a2;
};

// Sample rate and frequency stay open so that the same case can also run at the frequency limits;
// Q, slope and gain are fixed inside the lambda.
struct DesignCase
{
    std::string name;
    std::function<void(Biquad&, double fs, double f)> design;
    Coeffs expected;
};

// Worked example for the high-pass: a0 = 1 + 1/2 = 1.5 and b0 = (1 + 1/2) / 2 / 1.5 = 0.5, while
// a1 = -2 * 1/2 / 1.5 = -2/3 and a2 = (1 - 1/2) / 1.5 = 1/3. The peak has a0 = 1 + 0.5/2 = 1.25,
// so b0 = (1 + 0.5*2) / 1.25 = 1.6.
std::vector<DesignCase> designCases()
{
    // a0 = (A+1) + (A-1)*cos + beta = 3 + 0.5 + sqrt(3); the high shelf subtracts the cosine term
    // and gets 2.5 + sqrt(3).
    const double ls = 3.5 + kRoot3; // low-shelf a0 with A = 2, beta = sqrt(3)
    const double hs = 2.5 + kRoot3; // high-shelf a0
    return {
        { "highPass", [](Biquad& s, double fs, double f) { designHighPass(s, fs, f, kQ); },
          { 0.5, -1.0, 0.5, -2.0 / 3.0, 1.0 / 3.0 } },
        { "lowPass", [](Biquad& s, double fs, double f) { designLowPass(s, fs, f, kQ); },
          { 1.0 / 6.0, 1.0 / 3.0, 1.0 / 6.0, -2.0 / 3.0, 1.0 / 3.0 } },
        { "bandPass", [](Biquad& s, double fs, double f) { designBandPass(s, fs, f, kQ); },
          { 1.0 / 3.0, 0.0, -1.0 / 3.0, -2.0 / 3.0, 1.0 / 3.0 } },
        { "allPass", [](Biquad& s, double fs, double f) { designAllPass(s, fs, f, kQ); },
          { 1.0 / 3.0, -2.0 / 3.0, 1.0, -2.0 / 3.0, 1.0 / 3.0 } },
        { "peak", [](Biquad& s, double fs, double f) { designPeak(s, fs, f, kQ, kGainA2); },
          { 1.6, -0.8, 0.0, -0.8, 0.6 } },
        // Slope 1 makes beta = 2*sin(w) = sqrt(3).
        { "lowShelf", [](Biquad& s, double fs, double f) { designLowShelf(s, fs, f, 1.0, kGainA2); },
          { 2.0 * (2.5 + kRoot3) / ls, -2.0 / ls, 2.0 * (2.5 - kRoot3) / ls, -5.0 / ls, (3.5 - kRoot3) / ls } },
        { "highShelf", [](Biquad& s, double fs, double f) { designHighShelf(s, fs, f, 1.0, kGainA2); },
          { 2.0 * (3.5 + kRoot3) / hs, -10.0 / hs, 2.0 * (3.5 - kRoot3) / hs, -1.0 / hs, (2.5 - kRoot3) / hs } },
    };
}

void expectCoeffs(const Biquad& s, const Coeffs& e, double tol, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_NEAR(s.b0, e.b0, tol);
    EXPECT_NEAR(s.b1, e.b1, tol);
    EXPECT_NEAR(s.b2, e.b2, tol);
    EXPECT_NEAR(s.a1, e.a1, tol);
    EXPECT_NEAR(s.a2, e.a2, tol);
}

// Exact equality is intended: a limited input must run through the same arithmetic as the limit
// itself, so not even the last bit may differ.
void expectSameCoeffs(const Biquad& s, const Biquad& r, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(s.b0, r.b0);
    EXPECT_EQ(s.b1, r.b1);
    EXPECT_EQ(s.b2, r.b2);
    EXPECT_EQ(s.a1, r.a1);
    EXPECT_EQ(s.a2, r.a2);
}

TEST(BiquadDesign, CoefficientsMatchClosedForms)
{
    for (const auto& c : designCases())
    {
        Biquad s;
        c.design(s, kFs, 8000.0);
        expectCoeffs(s, c.expected, 1e-12, c.name);
    }
}

TEST(BiquadDesign, FrequencyIsLimitedToTenHertzAndFortyNinePercentOfFs)
{
    // 3 Hz must act like 10 Hz, and 30000 Hz like 0.49 * 48000 = 23520 Hz.
    for (const auto& c : designCases())
    {
        Biquad low, atTen, high, atLimit;
        c.design(low, kFs, 3.0);
        c.design(atTen, kFs, 10.0);
        c.design(high, kFs, 30000.0);
        c.design(atLimit, kFs, 23520.0);
        expectSameCoeffs(low, atTen, c.name + " below 10 Hz");
        expectSameCoeffs(high, atLimit, c.name + " above 0.49 fs");

        // Sanity: the limit values are real designs, not a constant fallback.
        Biquad other;
        c.design(other, kFs, 20.0);
        EXPECT_NE(other.a1, atTen.a1) << c.name;
    }
}

TEST(BiquadDesign, DesignKeepsStateAndResetKeepsCoefficients)
{
    Biquad s;
    // Non-zero state shows whether a design call clears it. Keeping it lets coefficients change in
    // the middle of a signal without dropping the filter's memory.
    s.z1 = 0.25;
    s.z2 = -0.5;
    designPeak(s, kFs, 1000.0, 1.0, 6.0);
    EXPECT_EQ(s.z1, 0.25);
    EXPECT_EQ(s.z2, -0.5);

    const Biquad designed = s;
    s.reset();
    EXPECT_EQ(s.z1, 0.0);
    EXPECT_EQ(s.z2, 0.0);
    expectSameCoeffs(s, designed, "after reset");

    // The exact pass-through below also needs the zero state left by reset(), since z1 and z2 feed
    // into the output.
    s.setIdentity();
    expectCoeffs(s, { 1.0, 0.0, 0.0, 0.0, 0.0 }, 0.0, "identity");
    for (float x : { 0.3f, -1.0f, 0.125f })
        EXPECT_EQ(s.process(x), x);
}

TEST(BiquadShelf, SlopeIsLimitedToPointThreeAndOnePointFive)
{
    using ShelfDesign = void (*)(Biquad&, double, double, double, double);
    for (ShelfDesign design : { &designLowShelf, &designHighShelf })
    {
        // 0.2 must act like 0.3 and 4.0 like 1.5. The slope 0.7 lies inside the range and must
        // differ from both ends, which rules out a slope that is ignored.
        Biquad steep, atMin, shallow, atMax, mid;
        design(steep, kFs, 2000.0, 0.2, 6.0);
        design(atMin, kFs, 2000.0, 0.3, 6.0);
        design(shallow, kFs, 2000.0, 4.0, 6.0);
        design(atMax, kFs, 2000.0, 1.5, 6.0);
        design(mid, kFs, 2000.0, 0.7, 6.0);
        expectSameCoeffs(steep, atMin, "slope 0.2");
        expectSameCoeffs(shallow, atMax, "slope 4");
        EXPECT_NE(mid.b0, atMin.b0);
        EXPECT_NE(mid.b0, atMax.b0);
    }
}

// The values are 0.5, 0.5, 0 and -0.125. All of them are exact in binary, so the comparison needs
// no tolerance.
TEST(BiquadProcess, ImpulseResponseFollowsTransposedDirectForm)
{
    Biquad s;
    s.b0 = 0.5;
    s.b1 = 0.25;
    s.b2 = -0.125;
    s.a1 = -0.5;
    s.a2 = 0.25;
    // y0 = b0; y1 = b1 - a1*y0; y2 = b2 - a1*y1 - a2*y0; y3 = -a1*y2 - a2*y1.
    const double y0 = 0.5;
    const double y1 = 0.25 + 0.5 * y0;
    const double y2 = -0.125 + 0.5 * y1 - 0.25 * y0;
    const double y3 = 0.5 * y2 - 0.25 * y1;
    EXPECT_EQ(s.process(1.0f), static_cast<float>(y0));
    // With zero input from here on, the output comes from the stored state alone.
    EXPECT_EQ(s.process(0.0f), static_cast<float>(y1));
    EXPECT_EQ(s.process(0.0f), static_cast<float>(y2));
    EXPECT_EQ(s.process(0.0f), static_cast<float>(y3));
}

// Amplitude of a steady sine after the section, against magnitudeDb.
TEST(BiquadMagnitude, AgreesWithMeasuredSineGain)
{
    Biquad peak, shelf, hp;
    designPeak(peak, kFs, 1000.0, 2.0, -9.0);
    designHighShelf(shelf, kFs, 4000.0, 0.8, 5.0);
    designHighPass(hp, kFs, 200.0, 0.7);
    for (Biquad* s : { &peak, &shelf, &hp })
    {
        for (double f : { 100.0, 700.0, 1000.0, 3000.0, 12000.0 })
        {
            // Settle, then correlate one second with sine and cosine (whole periods).
            s->reset();
            double re = 0.0, im = 0.0;
            // The first second lets the transient die away and only the second one is summed.
            // Every test frequency is a whole number of hertz, so that second holds complete
            // periods and the correlation has no leftover.
            for (int n = 0; n < 2 * 48000; ++n)
            {
                const double ph = 2.0 * kPi * f * n / kFs;
                const float y = s->process(static_cast<float>(std::sin(ph)));
                if (n >= 48000)
                {
                    re += y * std::sin(ph);
                    im += y * std::cos(ph);
                }
            }
            // A sine of amplitude A correlates to A * 48000 / 2, hence the factor 2 / 48000.
            // Combining both sums with hypot removes the effect of the filter's phase shift.
            const double amplitude = 2.0 * std::hypot(re, im) / 48000.0;
            EXPECT_NEAR(20.0 * std::log10(amplitude), magnitudeDb(*s, kFs, f), 0.001) << f;
        }
    }
}

TEST(BiquadMagnitude, PeakAndShelvesReachTheirGain)
{
    // A shelf has half its gain in dB at its corner frequency, so 15 dB gives 7.5 there. A peak
    // has its full gain at the centre and none at 0 Hz.
    for (double gain : { -12.0, -3.0, 4.5, 15.0 })
    {
        Biquad peak, low, high;
        designPeak(peak, kFs, 1500.0, 1.4, gain);
        designLowShelf(low, kFs, 300.0, 1.0, gain);
        designHighShelf(high, kFs, 6000.0, 1.0, gain);
        EXPECT_NEAR(magnitudeDb(peak, kFs, 1500.0), gain, 1e-9);
        EXPECT_NEAR(magnitudeDb(peak, kFs, 0.0), 0.0, 1e-9);
        EXPECT_NEAR(magnitudeDb(low, kFs, 0.0), gain, 1e-9);
        EXPECT_NEAR(magnitudeDb(low, kFs, kFs / 2.0), 0.0, 1e-9);
        EXPECT_NEAR(magnitudeDb(low, kFs, 300.0), gain / 2.0, 1e-9);
        EXPECT_NEAR(magnitudeDb(high, kFs, kFs / 2.0), gain, 1e-9);
        EXPECT_NEAR(magnitudeDb(high, kFs, 0.0), 0.0, 1e-9);
        EXPECT_NEAR(magnitudeDb(high, kFs, 6000.0), gain / 2.0, 1e-9);
    }
}

TEST(BiquadMagnitude, HasNoFrequencyLimitAndFloorsAtMinus200)
{
    Biquad lp;
    designLowPass(lp, kFs, 1000.0, 0.7071);
    // The low-pass numerator vanishes exactly at Nyquist.
    EXPECT_NEAR(magnitudeDb(lp, kFs, kFs / 2.0), -200.0, 1e-6);
    // Both points lie close to Nyquist and the response must still be falling between them, so the
    // floor is not reached early.
    EXPECT_LT(magnitudeDb(lp, kFs, 0.49 * kFs), magnitudeDb(lp, kFs, 20000.0));

    Biquad bp;
    designBandPass(bp, kFs, 2000.0, 3.0);
    EXPECT_NEAR(magnitudeDb(bp, kFs, 2000.0), 0.0, 1e-9);
    // The numerator is zero at 0 Hz, where a plain logarithm would give minus infinity; the floor
    // turns that into -200.
    EXPECT_NEAR(magnitudeDb(bp, kFs, 0.0), -200.0, 1e-6);

    Biquad ap;
    designAllPass(ap, kFs, 500.0, 0.9);
    for (double f : { 0.0, 50.0, 500.0, 9000.0, 24000.0 })
        EXPECT_NEAR(magnitudeDb(ap, kFs, f), 0.0, 1e-9) << f;
}

TEST(BiquadButterworth, CascadeIsThreeDecibelsDownAtCutoff)
{
    for (double fc : { 30.0, 1000.0, 15000.0 })
    {
        Biquad h1, h2, l1, l2, ref;
        designButterworthHighPass(h1, h2, kFs, fc);
        designButterworthLowPass(l1, l2, kFs, fc);
        // The two Q values multiply to about 0.7071. A stage's gain at cutoff equals its Q, so the
        // stages give about -5.33 dB and +2.32 dB, which add up to -3.01 dB.
        designHighPass(ref, kFs, fc, 0.5411961);
        expectSameCoeffs(h1, ref, "high-pass stage 1");
        designLowPass(ref, kFs, fc, 1.30656296);
        expectSameCoeffs(l2, ref, "low-pass stage 2");

        // Gains in dB add up across stages in series, so the sum is the response of the whole
        // cascade.
        const double hp = magnitudeDb(h1, kFs, fc) + magnitudeDb(h2, kFs, fc);
        const double lp = magnitudeDb(l1, kFs, fc) + magnitudeDb(l2, kFs, fc);
        EXPECT_NEAR(hp, -3.0103, 1e-3) << fc;
        EXPECT_NEAR(lp, -3.0103, 1e-3) << fc;
        // Maximally flat: no bump in the pass band.
        EXPECT_LT(magnitudeDb(h1, kFs, 2.0 * fc) + magnitudeDb(h2, kFs, 2.0 * fc), 0.0);
    }
}

} // namespace
} // namespace kvm
