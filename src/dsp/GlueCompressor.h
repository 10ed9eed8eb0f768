#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"
#include "dsp/ParamSmoother.h"

namespace kvm
{

// Stereo-linked wide-band bus compressor: peak detection on a high-passed side
// chain, a 6 dB soft knee, attack/release smoothing of the reduction in dB, an
// optional program-dependent release, makeup gain and a parallel mix.
class GlueCompressor
{
public:
    // Designed for 48 kHz with the default settings, so a standalone instance
    // works before its first prepare.
    GlueCompressor() noexcept;

    // Designs from the settings held and resets.
    void prepare(double fs) noexcept;
    // Recomputes the time constants and the side-chain filter only when they change.
    void updateSettings(const GlueSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place.
    void process(float* left, float* right, int n) noexcept;

    // Reduction applied to the last sample processed, dB (positive).
    float getGainReductionDb() const noexcept { return currentGr; }

private:
    void designSideChain() noexcept;
    void computeTimeConstants() noexcept;
    void computeKneeStart() noexcept;

    template <bool Filter, bool Auto, bool Compress>
    void run(float* left, float* right, int n) noexcept;

    double sampleRate = 48000.0; // current rate
    GlueSettings settings;       // the block last handed over

    Biquad sideChain[2]; // left, right; high-pass in front of the detector

    float fastGr = 0.0f;    // smoothed reduction, dB (positive = reduction)
    float slowGr = 0.0f;    // slow envelope of fastGr for the Auto release, dB
    float currentGr = 0.0f; // reduction applied to the last sample, dB

    float attackCoef = 0.0f;   // per-sample coefficient while the reduction grows
    float releaseCoef = 0.0f;  // per-sample coefficient while it shrinks
    float autoRiseCoef = 0.0f; // slow envelope rising, 0.4 s
    float autoFallCoef = 0.0f; // slow envelope falling, 1.5 s

    ParamSmoother makeup; // linear makeup gain, 20 ms
    ParamSmoother mix;    // wet fraction, 20 ms

    // Detector peaks clearly below this linear level lie under the knee, so
    // their level in dB need not be computed; 0 when that shortcut is unsafe.
    double kneeStartLinear = 0.0;
};

} // namespace kvm
