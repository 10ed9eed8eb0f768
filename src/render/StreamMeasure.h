#pragma once

#include "render/InputFile.h"

#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "dsp/TruePeakInterpolator.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace kvm::render
{

// Loudness, peaks and (when asked for) tonal balance of a stream, fed block
// by block.
class StreamMeasure
{
public:
    // withBands: also the octave-band analysis behind curve(). oneChannel:
    // loudness and RMS of the left channel alone (a mono file measured as
    // one channel, as BS.1770 does), else of both.
    void prepare(double sampleRate, bool withBands = false, bool oneChannel = false);
    // Pass the same pointer twice for mono.
    void process(const float* left, const float* right, int numSamples);
    // Flushes the true-peak interpolators; call once at the end.
    void finish();

    float integrated() const noexcept { return meter.integrated; }
    float range() const noexcept { return meter.range; }
    float momentaryMax = -100.0f;  // LUFS
    float shortTermMax = -100.0f;  // LUFS, over complete 3 s windows only
    float truePeakDb() const;
    float rmsDb() const;           // unweighted RMS of the whole stream, dBFS
    float samplePeakDb() const;
    TonalCurve curve() const noexcept { return bands.bandLevels(true); }
    const LoudnessMeter& loudness() const noexcept { return meter; }

    // When set, receives the momentary loudness at every 100 ms step (LUFS,
    // -100 before the first value).
    std::vector<float>* steps = nullptr;

private:
    LoudnessMeter meter;
    OctaveBandAnalyser bands;
    bool withBands = false;
    bool oneChannel = false;
    double squares = 0.0;      // sum of the squared samples measured
    int64_t squaresCount = 0;  // how many
    TruePeakInterpolator tpLeft, tpRight;
    std::vector<float> peaks;  // scratch for the block form of the interpolators
    float truePeak = 0.0f;   // linear
    float samplePeak = 0.0f; // linear
};

// Measures a whole opened file, with its tonal balance (a mono file as one
// channel when `oneChannel`); false on a read error or when `cancel` is set.
// `done` hears the seconds of audio measured.
bool measureFile(InputFile& in, StreamMeasure& measure, bool oneChannel, const std::function<void(double)>& done,
                 const std::atomic<bool>* cancel = nullptr);

} // namespace kvm::render
