#pragma once

#include "core/EngineSettings.h"
#include "dsp/Crossovers.h"
#include "dsp/ParamSmoother.h"

#include <array>

namespace kvm
{

// Three-band stereo-linked downward compressor. Each band has its own soft-knee
// curve, attack, release and makeup; the processed bands are blended with the
// unprocessed band sum, so dry and wet share the crossovers' phase at any mix.
// Soloed bands are played processed and alone.
class MultibandDynamics
{
public:
    static constexpr int kBands = 3;

    // Prepared for 48 kHz with the default settings, so a standalone instance
    // works before its first prepare.
    MultibandDynamics() noexcept;

    // Designs from the settings held and resets. Allocates nothing.
    void prepare(double fs) noexcept;
    // Redesigns the crossovers and time constants only when their values changed.
    void updateSettings(const DynamicsSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place.
    void process(float* left, float* right, int n) noexcept;

    // Gain reduction per band (low, mid, high) at the end of the last call, dB (positive).
    std::array<float, 3> getGainReductionDb() const noexcept { return publishedGr; }
    const DynamicsSettings& getSettings() const noexcept { return settings; }

private:
    void designCrossovers() noexcept;
    void designTimeConstants(int band, float attackMs, float releaseMs) noexcept;
    void designKneeFloor(int band, float threshold) noexcept;
    template <bool Solo>
    void run(float* left, float* right, int n) noexcept;

    double sampleRate = 48000.0; // current rate
    DynamicsSettings settings;   // the block last handed over

    ThreeBandSplit splits[2]; // left, right

    std::array<float, 3> bandGr {};      // smoothed gain reduction per band, dB
    std::array<float, 3> publishedGr {}; // bandGr as it stood at the end of the last call

    float attackCoef[3] = { 0.0f, 0.0f, 0.0f };  // per-sample envelope coefficient while reduction grows
    float releaseCoef[3] = { 0.0f, 0.0f, 0.0f }; // per-sample envelope coefficient while reduction falls

    ParamSmoother makeup[3]; // linear makeup gain per band, 20 ms
    ParamSmoother mix;       // wet fraction, 20 ms

    float designedLowMid = -1.0f;  // low/mid crossover last designed, -1 when none
    float designedMidHigh = -1.0f; // mid/high crossover last designed, -1 when none

    // Shortcuts that leave every result unchanged.
    float kneeFloor[3] = { 0.0f, 0.0f, 0.0f }; // linear level safely below the knee, per band
    float cachedGr[3] = { 0.0f, 0.0f, 0.0f };  // reduction whose gain is in cachedGain
    float cachedGain[3] = { 1.0f, 1.0f, 1.0f }; // 10^(-cachedGr / 20)
};

} // namespace kvm
