#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"

#include <array>

namespace kvm
{

// Four peaking bands whose gain follows the level inside the band: each band
// band-passes its side chain (stereo, mid or side), follows its peak level and
// moves its gain toward the band's range once that level passes the
// threshold. Gains are updated every 16 samples; a band's peak sections are
// redesigned only when its gain moved by more than 0.02 dB.
class DynamicEq
{
public:
    static constexpr int kNumBands = 4;
    static constexpr int kUpdateInterval = 16;

    static constexpr float kMinRangeDb = 0.05f; // a band with a smaller |range| neither detects nor moves

    enum Mode : int { stereo = 0, mid = 1, side = 2 };

    // The gain section of a band at a gain; the spectrum display draws the same curve.
    static void designGainSection(Biquad& section, double fs, float freq, float q, float gainDb) noexcept;

    // Designs from the settings held and resets.
    void prepare(double fs);
    // Redesigns a band's detection filter when its frequency or Q changed.
    void updateSettings(const DynamicEqSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place; the engine calls it only while deqOn is set.
    void process(float* left, float* right, int n) noexcept;

    // Current dynamic gain per band in dB (signed).
    std::array<float, kNumBands> getBandGainDb() const noexcept { return targetGain; }

private:
    void detect(const float* left, const float* right, int from, int to) noexcept;
    void updateGains() noexcept;
    void apply(float* left, float* right, int from, int to) noexcept;

    double sampleRate = 48000.0;  // current rate
    bool forceRedesign = true;    // next updateSettings designs every band
    DynamicEqSettings settings;   // the block last handed over

    Biquad detectA[kNumBands]; // side-chain band-pass: left, or mid / side
    Biquad detectB[kNumBands]; // side-chain band-pass: right (stereo mode)
    Biquad peakA[kNumBands];   // gain section: left, or mid / side
    Biquad peakB[kNumBands];   // gain section: right (stereo mode)

    std::array<float, kNumBands> envelope {};    // linear peak level of each side chain
    std::array<float, kNumBands> targetGain {};  // dB, the gain last computed
    std::array<float, kNumBands> appliedGain {}; // dB, the gain the peak sections hold; 1000 forces a redesign

    float attackCoef = 0.0f;  // envelope coefficient while the level rises
    float releaseCoef = 0.0f; // envelope coefficient while the level falls
    int updateCountdown = 0;  // samples until the next gain update; below 1 updates
};

} // namespace kvm
