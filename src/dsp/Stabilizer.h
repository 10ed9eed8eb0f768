#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"

#include <array>

namespace kvm
{

// Slow automatic ten-band equaliser: measures the octave-band balance of the
// mono sum and pulls it toward the target curve (tilted by stabTilt) with peak
// sections, limited to -6..+4 dB per band. Corrections are re-derived every
// 64 samples and a band is redesigned only when its gain moves by more than
// 0.05 dB.
class Stabilizer
{
public:
    static constexpr int kNumBands = kNumTonalBands;
    static constexpr int kUpdateInterval = 64;       // samples between correction updates
    static constexpr float kMaxCutDb = -6.0f;
    static constexpr float kMaxBoostDb = 4.0f;
    static constexpr float kNoBoostBelowDb = -40.0f;  // bands this far under the mid mean are never boosted
    static constexpr float kSilenceDb = -80.0f;       // mid mean at or below this corrects nothing
    static constexpr float kRedesignStepDb = 0.05f;   // smallest gain change that redesigns a band
    static constexpr float kActiveDb = 0.01f;         // smaller applied gains skip the band's sections

    // Designed for 48 kHz, so a standalone instance works before its first prepare.
    Stabilizer() noexcept { prepare(48000.0); }

    // Designs the analysis bands for the rate and resets. Allocates nothing.
    void prepare(double fs) noexcept;
    // Takes the block over; curve, amount and tilt apply at the next update.
    void updateSettings(const StabilizerSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place.
    void process(float* left, float* right, int n) noexcept;

    // The correction section of a band at a gain; the spectrum display draws the same curve.
    static void designCorrection(Biquad& section, double fs, int band, float gainDb) noexcept;

    // Current correction per band (dB, signed): the stabGain readout.
    std::array<float, kNumBands> getBandGainDb() const noexcept { return targetGain; }

private:
    // n is at most kUpdateInterval.
    void analyse(const float* left, const float* right, int n) noexcept;
    template <int Pairs>
    void analysePairs(int firstPair, const double* mono, int n) noexcept;
    void correct(float* left, float* right, int n) noexcept;
    // The correction update: sets targetGain and returns a mask of the bands
    // whose gain moved far enough to be redesigned.
    unsigned updateTargets() noexcept;
    void redesign(unsigned bands) noexcept;
    void setCorrection(int band, const Biquad& design) noexcept;
    void clearFilterStates() noexcept;
    bool statesFinite() const noexcept;
    static double bandFrequency(int band, double fs) noexcept;

    double sampleRate = 48000.0;  // current rate
    StabilizerSettings settings;  // the block last handed over

    // Per band two identical band-pass sections on the mono sum, stored band
    // by band (structure of arrays) so that the ten bands run side by side.
    struct AnalysisBank
    {
        alignas(16) double b0[kNumBands]; // coefficients, shared by both sections
        alignas(16) double b1[kNumBands];
        alignas(16) double b2[kNumBands];
        alignas(16) double a1[kNumBands];
        alignas(16) double a2[kNumBands];
        alignas(16) double z1[2][kNumBands]; // first state of section 1 and section 2
        alignas(16) double z2[2][kNumBands]; // second state of section 1 and section 2
    };

    AnalysisBank analysis {};              // the analysis filters
    // Per band peak section A (left) and B (right). Both are always designed
    // alike, so they share coefficients, kept once per channel so that the
    // two channels run as one pair; states are stored side by side.
    enum Coefficient { cb0 = 0, cb1, cb2, ca1, ca2, kNumCoefficients };
    struct CorrectionBank
    {
        alignas(16) double coef[kNumBands][kNumCoefficients][2]; // b0, b1, b2, a1, a2 for A and B
        alignas(16) double z1[kNumBands][2];                     // first state of A and B
        alignas(16) double z2[kNumBands][2];                     // second state of A and B
    };

    CorrectionBank correction {};          // the correction sections
    int activeBands[kNumBands] {};         // bands whose applied gain reaches kActiveDb, in band order
    int numActive = 0;                     // entries of activeBands in use
    alignas(16) double meanSquare[kNumBands] {}; // smoothed band powers
    std::array<float, kNumBands> targetGain {}; // dB, the latest correction per band
    float appliedGain[kNumBands] {};       // dB, the gains the correction sections are designed for
    float powerCoef = 0.0f;                // per-sample decay of the band powers
    int updateCountdown = 0;               // samples until the next correction update
};

} // namespace kvm
