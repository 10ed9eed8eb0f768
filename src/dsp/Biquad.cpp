/*
 * Turns musical parameters (frequency, Q, slope, gain) into coefficients for one second-order
 * section, and reads a section's response back in dB. Every design takes the sine and cosine of
 * the limited frequency from designAngle, derives a bandwidth term, and passes six raw
 * coefficients to assign for normalising. The functions share no state. Q is used as a plain
 * divisor, so callers must pass a value above zero.
 */
#include "dsp/Biquad.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// Shared preamble of every design: the limited frequency gives w, sin(w), cos(w).
struct Angle
{
    double sinW;
    double cosW;
};

Angle designAngle(double fs, double f) noexcept
{
    // Written as a negated test so that a NaN frequency also lands on 10 Hz.
    if (!(f >= 10.0))
        f = 10.0;
    // Applied after the floor, so the ceiling wins if the two conflict. Staying below fs / 2 keeps
    // sin(w), and with it alpha, positive: 30000 Hz at 48 kHz becomes 23520 Hz, w = 3.079.
    f = std::min(f, 0.49 * fs);
    const double w = kTwoPi * f / fs;
    return { std::sin(w), std::cos(w) };
}

// The divisor a0 comes first and must not be zero; the feed-forward terms come before the feedback
// terms.
void assign(Biquad& s, double a0, double b0, double b1, double b2, double a1, double a2) noexcept
{
    s.b0 = b0 / a0;
    s.b1 = b1 / a0;
    s.b2 = b2 / a0;
    s.a1 = a1 / a0;
    s.a2 = a2 / a0;
}

// A and beta of the shelf designs.
struct Shelf
{
    double a;
    double beta;
};

Shelf shelfTerms(const Angle& an, double slope, double gainDb) noexcept
{
    const double s = std::clamp(slope, 0.3, 1.5);
    // The divisor is 40 because the finished filter reaches a squared: 12 dB gives a = 1.995 and a
    // * a = 3.98, which is 12 dB again.
    const double a = std::pow(10.0, gainDb / 40.0);
    // At slope 1 the (1 / s - 1) term vanishes and beta is sinW * sqrt(2a).
    const double beta = 2.0 * std::sqrt(a) * (an.sinW / 2.0) * std::sqrt((a + 1.0 / a) * (1.0 / s - 1.0) + 2.0);
    return { a, beta };
}

} // namespace

void designHighPass(Biquad& s, double fs, double f, double q) noexcept
{
    const Angle an = designAngle(fs, f);
    const double alpha = an.sinW / (2.0 * q);
    const double c = an.cosW;
    assign(s, 1.0 + alpha, (1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, -2.0 * c, 1.0 - alpha);
}

void designLowPass(Biquad& s, double fs, double f, double q) noexcept
{
    const Angle an = designAngle(fs, f);
    const double alpha = an.sinW / (2.0 * q);
    const double c = an.cosW;
    assign(s, 1.0 + alpha, (1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, -2.0 * c, 1.0 - alpha);
}

void designBandPass(Biquad& s, double fs, double f, double q) noexcept
{
    const Angle an = designAngle(fs, f);
    const double alpha = an.sinW / (2.0 * q);
    const double c = an.cosW;
    assign(s, 1.0 + alpha, alpha, 0.0, -alpha, -2.0 * c, 1.0 - alpha);
}

// The numerator is the denominator in reverse order, so the magnitude is 1 at every frequency and
// only the phase turns.
void designAllPass(Biquad& s, double fs, double f, double q) noexcept
{
    const Angle an = designAngle(fs, f);
    const double alpha = an.sinW / (2.0 * q);
    const double c = an.cosW;
    assign(s, 1.0 + alpha, 1.0 - alpha, -2.0 * c, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// At f the gain is a / (1 / a), the full gainDb. Negating gainDb swaps numerator and denominator,
// so a cut exactly undoes the matching boost; 0 dB makes them equal.
void designPeak(Biquad& s, double fs, double f, double q, double gainDb) noexcept
{
    const Angle an = designAngle(fs, f);
    const double alpha = an.sinW / (2.0 * q);
    const double c = an.cosW;
    const double a = std::pow(10.0, gainDb / 40.0);
    assign(s, 1.0 + alpha / a, 1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, -2.0 * c, 1.0 - alpha / a);
}

// The gain is a * a at 0 Hz and 1 at fs / 2.
void designLowShelf(Biquad& s, double fs, double f, double slope, double gainDb) noexcept
{
    const Angle an = designAngle(fs, f);
    const Shelf sh = shelfTerms(an, slope, gainDb);
    const double a = sh.a;
    const double c = an.cosW;
    const double beta = sh.beta;
    assign(s,
           (a + 1.0) + (a - 1.0) * c + beta,
           a * ((a + 1.0) - (a - 1.0) * c + beta),
           2.0 * a * ((a - 1.0) - (a + 1.0) * c),
           a * ((a + 1.0) - (a - 1.0) * c - beta),
           -2.0 * ((a - 1.0) + (a + 1.0) * c),
           (a + 1.0) + (a - 1.0) * c - beta);
}

// Mirror of the low shelf: the sign of c is flipped and b1 and a1 are negated, which moves the
// boosted end to fs / 2.
void designHighShelf(Biquad& s, double fs, double f, double slope, double gainDb) noexcept
{
    const Angle an = designAngle(fs, f);
    const Shelf sh = shelfTerms(an, slope, gainDb);
    const double a = sh.a;
    const double c = an.cosW;
    const double beta = sh.beta;
    assign(s,
           (a + 1.0) - (a - 1.0) * c + beta,
           a * ((a + 1.0) + (a - 1.0) * c + beta),
           -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
           a * ((a + 1.0) + (a - 1.0) * c - beta),
           2.0 * ((a - 1.0) - (a + 1.0) * c),
           (a + 1.0) - (a - 1.0) * c - beta);
}

double magnitudeDb(const Biquad& s, double fs, double f) noexcept
{
    const double w = kTwoPi * f / fs;
    const double c1 = std::cos(w);
    // Negative because a delay of one sample is cos(w) - j sin(w).
    const double s1 = -std::sin(w);
    const double c2 = std::cos(2.0 * w);
    const double s2 = -std::sin(2.0 * w);

    const double nRe = s.b0 + s.b1 * c1 + s.b2 * c2;
    const double nIm = s.b1 * s1 + s.b2 * s2;
    const double dRe = 1.0 + s.a1 * c1 + s.a2 * c2;
    const double dIm = s.a1 * s1 + s.a2 * s2;

    // The floors avoid a division by zero and log10(0); a complete null reads -200 dB.
    const double h2 = (nRe * nRe + nIm * nIm) / std::max(dRe * dRe + dIm * dIm, 1.0e-20);
    return 10.0 * std::log10(std::max(h2, 1.0e-20));
}

void designButterworthHighPass(Biquad& s1, Biquad& s2, double fs, double f) noexcept
{
    designHighPass(s1, fs, f, kButterworthQ1);
    designHighPass(s2, fs, f, kButterworthQ2);
}

// Each section's gain at f equals its Q, so the pair gives 0.5412 * 1.3066 = 0.7071, or -3 dB.
void designButterworthLowPass(Biquad& s1, Biquad& s2, double fs, double f) noexcept
{
    designLowPass(s1, fs, f, kButterworthQ1);
    designLowPass(s2, fs, f, kButterworthQ2);
}

} // namespace kvm
