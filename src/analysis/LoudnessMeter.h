#pragma once

#include "dsp/Biquad.h"

#include <array>
#include <cstdint>

namespace kvm
{

// Stereo loudness after ITU-R BS.1770 / EBU R128: momentary (400 ms),
// short-term (3 s), gated integrated loudness and loudness range. Works in
// 100 ms steps; long-term statistics live in fixed 0.1 LU histograms, so
// memory stays constant for any programme length. Nothing is allocated.
class LoudnessMeter
{
public:
    static constexpr int kRingBlocks = 30;     // 3 s of 100 ms blocks
    static constexpr int kHistogramBins = 900; // -70 .. +20 LUFS in 0.1 LU

    // K-weighting of one channel: BS.1770 high shelf, then its high pass.
    struct KWeighting
    {
        Biquad shelf;    // stage 1
        Biquad highPass; // stage 2
    };

    // Designs the filters for the rate, then resets.
    void prepare(double sampleRate);

    // Clears everything: filters, blocks, histograms and readings.
    void reset() noexcept;

    // Restarts the long-term measurement (integrated and range) only; the
    // momentary and short-term readings run on without a gap.
    void restartIntegrated() noexcept;

    // Feeds samples of both channels. A mono source played on two loudspeakers
    // passes the same pointer twice; a null channel2 measures channel1 alone,
    // as BS.1770 measures a one-channel programme (3.01 LU lower).
    // Returns true if at least one 100 ms step completed during the call.
    bool process(const float* channel1, const float* channel2, int numSamples) noexcept;

    // Whether shortTerm covers a whole 3 s window; before that it is a
    // provisional value over the blocks seen so far.
    bool shortTermComplete() const noexcept { return blockCount >= kRingBlocks; }

    // Samples still needed to complete the current 100 ms step (at least 1).
    int samplesToNextStep() const noexcept { return blockSize - samplesInBlock; }

    // Adds the other meter's long-term statistics to this one's and updates
    // integrated and range, so that separately measured programmes (the tracks
    // of an album) read as one. Momentary and short-term stay as they are.
    void addLongTermOf(const LoudnessMeter& other) noexcept;

private:
    void filterPiece(const float* channel1, const float* channel2, int n) noexcept;
    void filterOne(const float* channel, int n) noexcept;
    void completeBlock() noexcept;
    double meanOfLast(int n) const noexcept;
    void updateIntegratedAndRange() noexcept;

    KWeighting kLeft;                   // channel 1 filters
    KWeighting kRight;                  // channel 2 filters
    int32_t blockSize = 4800;           // samples per 100 ms block
    int32_t samplesInBlock = 0;         // samples accumulated in the current block
    double blockEnergy = 0.0;           // sum of squared weighted samples, both channels
    double ring[kRingBlocks] {};        // mean squares of the last 30 completed blocks
    int32_t ringIndex = 0;              // slot the next completed block overwrites
    int64_t blockCount = 0;             // completed blocks since the last full reset
    std::array<double, kHistogramBins> gateEnergy {}; // per bin: summed mean squares of momentary values
    std::array<uint64_t, kHistogramBins> gateCount {}; // per bin: number of momentary values
    std::array<int64_t, kHistogramBins> rangeCount {}; // per bin: number of short-term values
    int64_t rangeTotal = 0;             // short-term values entered in rangeCount

public:
    // Readings, updated at every completed step; plain fields for the owner to copy.
    float momentary = -100.0f;  // LUFS, -100 = no value
    float shortTerm = -100.0f;  // LUFS, -100 = no value
    float integrated = -100.0f; // LUFS, -100 = no value
    float range = 0.0f;         // LU, 0 = no value
};

} // namespace kvm
