#pragma once

#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "dsp/TruePeakInterpolator.h"

#include <cstdint>

namespace kvm
{

// The measurement of analyseCapture taken block by block, for recordings
// read as they decode: memory stays a few kilobytes whatever the length.
// Fed the same samples in any block sizes, it gives what analyseCapture gives.
class CaptureAnalyser
{
public:
    // Clears everything and designs the filters for the rate.
    void prepare(double sampleRate);

    // Accumulates a block; pass the same pointer twice for mono.
    void process(const float* left, const float* right, int numSamples) noexcept;

    int64_t samplesProcessed() const noexcept { return count; }

    // The measurement of everything fed since prepare.
    CaptureAnalysis result() const noexcept;

private:
    static constexpr int kTail = TruePeakInterpolator::kLatency;

    double sampleRate = 0.0;
    LoudnessMeter meter;
    OctaveBandAnalyser bands;
    TruePeakInterpolator peakLeft, peakRight;
    float peak = 0.0f;           // largest true-peak estimate so far
    float tail[kTail] {};        // largest |sample| of each of the last kTail frames (ring)
    int64_t count = 0;           // frames fed
};

} // namespace kvm
