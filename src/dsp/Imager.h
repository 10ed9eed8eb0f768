#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"
#include "dsp/Crossovers.h"
#include "dsp/ParamSmoother.h"

#include <vector>

namespace kvm
{

// Three-band mid/side width control. "Mono Bass" replaces the side signal by
// its Linkwitz-Riley high-pass below a chosen frequency and gives the mid the
// matching all-pass, so the low end turns mono without smearing the mid.
// "Stereoize" feeds a ~9 ms old, 300 Hz high-passed copy of the mid into the
// side to widen narrow material.
class Imager
{
public:
    // Allocates; designs from the settings held and resets.
    void prepare(double fs);
    // Redesigns the crossovers or the mono-bass sections only when their frequency changed.
    void updateSettings(const ImagerSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place; the engine calls it only while imgOn is set.
    void process(float* left, float* right, int n) noexcept;

private:
    void designCrossovers() noexcept;
    void designMonoBass() noexcept;
    template <bool MonoBass>
    void run(float* left, float* right, int n) noexcept;

    double sampleRate = 48000.0; // current rate
    ImagerSettings settings;     // the block last handed over

    ThreeBandSplit splits[2]; // left, right

    ParamSmoother widthSmoothers[3]; // side gain per band, shared by both channels
    ParamSmoother stereoizeSmoother; // stereoize amount

    Biquad monoBassLowPass[2]; // side low-pass, two sections in cascade (LR4)
    Biquad midAllPass;         // mid phase match at the mono-bass frequency
    Biquad sideAllPass;        // side all-pass the low-pass is subtracted from

    std::vector<float> ring;  // recent mid samples for stereoize, power-of-two length
    int ringMask = 0;         // ring length - 1
    int writeIndex = 0;       // next ring slot to write
    int stereoizeDelay = 1;   // integer part of 9 ms; the tap is this far behind the next write slot
    Biquad stereoizeHighPass; // 300 Hz high-pass on the delayed mid

    float designedLowMid = -1.0f;   // crossover pair last designed, -1 when none
    float designedMidHigh = -1.0f;
    float designedMonoBass = -1.0f; // mono-bass frequency last designed, -1 when none
};

} // namespace kvm
