#pragma once

#include "analysis/TargetStyles.h"
#include "core/EngineSettings.h"
#include "dsp/Biquad.h"

#include <cstdint>

namespace kvm
{

// Long-term energy of the mono sum in the ten octave bands of a TonalCurve,
// each band two identical constant-peak band-pass sections (Q 1.41).
class OctaveBandAnalyser
{
public:
    static constexpr double kBandQ = 1.41;

    OctaveBandAnalyser() noexcept { prepare(48000.0); }

    // Designs the bands for the rate and clears everything measured.
    void prepare(double sampleRate) noexcept;
    // Accumulates band energies; pass the same pointer twice for mono.
    void process(const float* left, const float* right, int numSamples) noexcept;
    // Mean band power in dB; normalised, the bands 125 Hz .. 4 kHz average 0.
    TonalCurve bandLevels(bool normalise) const noexcept;

    // The frequency a band is designed at: its centre, kept below 0.45 fs.
    static double bandFrequency(int band, double sampleRate) noexcept;

private:
    double sampleRate = 48000.0;       // rate the filters were designed for
    Biquad bands[kNumTonalBands][2];   // two identical band-pass sections per band
    double energy[kNumTonalBands] {};  // sum of squared band outputs
    int64_t count = 0;                 // samples accumulated
};

// Loudness, true peak and tonal balance of a whole recording.
struct CaptureAnalysis
{
    bool ok = false;            // integrated loudness above -70 LUFS
    float integrated = -100.0f; // LUFS, -100 = none
    float truePeak = -100.0f;   // dBTP, -120 for silence
    float range = 0.0f;         // LU
    TonalCurve curve {};        // normalised tonal curve
    double seconds = 0.0;       // recording length
};

// Measures a stereo recording in one pass; pass the same pointer twice for mono.
// An empty recording or a rate <= 0 gives the "nothing measured" result.
CaptureAnalysis analyseCapture(const float* left, const float* right, int numSamples, double sampleRate) noexcept;

} // namespace kvm
