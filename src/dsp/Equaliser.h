#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"

namespace kvm
{

// Static six-band equaliser with a 24 dB/octave low cut and high cut. Band 1
// is a low shelf, band 6 a high shelf, bands 2 to 5 are peaks; each band runs
// on both channels, on the mid signal only or on the side signal only.
class Equaliser
{
public:
    enum Mode : int { stereo = 0, mid = 1, side = 2 };

    static constexpr int kNumBands = 6;

    // The design of band `band` (0..5); the spectrum display draws the same curve.
    static void designBand(Biquad& section, double fs, int band, double freq, double gainDb, double q) noexcept;
    // The low cut and high cut: when each is engaged and the two sections of
    // its cascade (also what the spectrum display draws).
    static bool lowCutEngaged(float eqHpf) noexcept;
    static bool highCutEngaged(float eqLpf, double fs) noexcept;
    static void designLowCut(Biquad& stage1, Biquad& stage2, double fs, float eqHpf) noexcept;
    static void designHighCut(Biquad& stage1, Biquad& stage2, double fs, float eqLpf) noexcept;

    // Designs from the settings held, then clears every filter state.
    void prepare(double fs) noexcept;
    // Redesigns only the bands and cuts whose controlling values changed.
    void updateSettings(const EqualiserSettings& newSettings) noexcept;
    // Clears all filter states; coefficients stay.
    void reset() noexcept;
    // In place.
    void process(float* left, float* right, int n) noexcept;

private:
    double sampleRate = 48000.0; // current rate
    bool forceDesign = true;     // redesign everything at the next update (set by prepare)
    EqualiserSettings designed;  // the block the coefficients were last designed for

    Biquad bands[kNumBands][2];        // per band: section A (left, or mid/side), section B (right)
    bool bandActive[kNumBands] {};     // gain beyond +-0.01 dB
    Biquad lowCut[2][2];               // per channel: Butterworth high-pass stages 1 and 2
    Biquad highCut[2][2];              // per channel: Butterworth low-pass stages 1 and 2
    bool lowCutActive = false;         // eqHpf above 10.5 Hz
    bool highCutActive = false;        // eqLpf below 21500 Hz and below 0.45 * fs
};

} // namespace kvm
