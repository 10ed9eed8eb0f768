#pragma once

namespace kvm
{

// One second-order section in transposed direct form II. Coefficients and
// state are double; the output is rounded to float so that cascades see the
// same precision as the audio buffers.
struct Biquad
{
    double b0 = 1.0; // feed-forward coefficients (already divided by a0)
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0; // feedback coefficients (a0 = 1 implied)
    double a2 = 0.0;
    double z1 = 0.0; // first state variable
    double z2 = 0.0; // second state variable

    float process(float x) noexcept
    {
        const double in = static_cast<double>(x);
        const double y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        return static_cast<float>(y);
    }

    // Clears the state, keeps the coefficients.
    void reset() noexcept { z1 = z2 = 0.0; }

    // Turns the section into a pass-through; the state is left alone.
    void setIdentity() noexcept
    {
        b0 = 1.0;
        b1 = b2 = a1 = a2 = 0.0;
    }
};

// Designs write b0..a2 only and never touch z1/z2, so they can run while audio
// flows. The frequency is limited to 10 Hz .. 0.49 * fs.
void designHighPass(Biquad& s, double fs, double f, double q) noexcept;
void designLowPass(Biquad& s, double fs, double f, double q) noexcept;
void designBandPass(Biquad& s, double fs, double f, double q) noexcept; // 0 dB at f
void designAllPass(Biquad& s, double fs, double f, double q) noexcept;
void designPeak(Biquad& s, double fs, double f, double q, double gainDb) noexcept;
// The slope is limited to 0.3 .. 1.5.
void designLowShelf(Biquad& s, double fs, double f, double slope, double gainDb) noexcept;
void designHighShelf(Biquad& s, double fs, double f, double slope, double gainDb) noexcept;

// Magnitude response in dB at any frequency (no limit applied to f).
double magnitudeDb(const Biquad& s, double fs, double f) noexcept;

// Fourth-order Butterworth as two sections of the same type and frequency,
// run in this order.
constexpr double kButterworthQ1 = 0.5411961;
constexpr double kButterworthQ2 = 1.30656296;

void designButterworthHighPass(Biquad& s1, Biquad& s2, double fs, double f) noexcept;
void designButterworthLowPass(Biquad& s1, Biquad& s2, double fs, double f) noexcept;

} // namespace kvm
