#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"
#include "dsp/Crossovers.h"
#include "dsp/DelayLine.h"
#include "dsp/Oversampler2x.h"
#include "dsp/ParamSmoother.h"

namespace kvm
{

// Three-band harmonic saturator at twice the sample rate. Each band is driven
// into a waveshaping curve, divided back by the drive (quiet material keeps its
// level) and blended with the clean band. When switched off it passes its input
// delayed by the oversampling latency, so the chain's delay never changes.
class Exciter
{
public:
    enum Mode : int { tape = 0, tube = 1, warm = 2, triode = 3, retro = 4 };

    // Delay of both the processed and the bypassed path, in base-rate samples.
    static constexpr int kLatency = Oversampler2x::kLatency;

    // Allocates; designs from the settings held and resets.
    void prepare(double fs);
    // Redesigns the crossovers only when a crossover frequency changed.
    void updateSettings(const ExciterSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place; runs in every block whatever excOn says.
    void process(float* left, float* right, int n) noexcept;

private:
    void designCrossovers() noexcept;
    template <int M>
    void processOn(float* left, float* right, int n) noexcept;
    void processOff(float* left, float* right, int n) noexcept;

    double sampleRate = 48000.0; // base rate; the bands run at twice this
    ExciterSettings settings;    // the block last handed over

    Oversampler2x oversamplers[2]; // left, right
    ThreeBandSplit splits[2];      // left, right; designed at 2 * sampleRate
    DelayLine dryDelays[2];        // left, right; bypass path aligned with the oversampling
    Biquad dcBlockers[2];          // left, right; 10 Hz high-pass after the curves

    ParamSmoother driveSmoothers[3]; // linear drive per band, shared by both channels
    ParamSmoother mixSmoothers[3];   // wet fraction per band, shared by both channels

    float designedLowMid = -1.0f;  // crossover pair last designed, -1 when none
    float designedMidHigh = -1.0f;
};

} // namespace kvm
