#pragma once

#include "core/EngineSettings.h"
#include "dsp/DelayLine.h"
#include "dsp/Oversampler2x.h"
#include "dsp/ParamSmoother.h"
#include "dsp/TruePeakDetector.h"

#include <cstdint>
#include <vector>

namespace kvm
{

// Minimum of the most recent `window` values: a monotonic queue (values rise
// from head to tail) on a ring, so each push costs amortised constant time.
class SlidingMinimum
{
public:
    // Allocates. The capacity must exceed the window by at least one.
    void prepare(int newWindow, int newCapacity);
    void reset() noexcept;

    float push(float v) noexcept
    {
        ++counter;
        while (head != tail)
        {
            const int back = tail == 0 ? capacity - 1 : tail - 1;
            if (values[static_cast<size_t>(back)] < v)
                break;
            tail = back;
        }
        values[static_cast<size_t>(tail)] = v;
        stamps[static_cast<size_t>(tail)] = counter;
        tail = tail + 1 == capacity ? 0 : tail + 1;
        // The value just stored is always in the window, so this stops.
        while (stamps[static_cast<size_t>(head)] <= counter - window)
            head = head + 1 == capacity ? 0 : head + 1;
        return values[static_cast<size_t>(head)];
    }

    // Same as n calls of push(v[i]) returning out[i]; the queue state stays
    // in locals for the run. out may be v.
    void push(const float* v, float* out, int n) noexcept;

private:
    std::vector<float> values;   // queued values, rising from head to tail
    std::vector<int64_t> stamps; // sample number of each queued value
    int head = 0;                // ring position of the oldest (smallest) entry
    int tail = 0;                // ring position one past the newest entry
    int window = 1;              // samples the minimum looks back over
    int capacity = 2;            // ring length
    int64_t counter = 0;         // samples pushed since reset
};

// Running mean of the released gain over the look-ahead; the ring position is
// kept by the owner because both channels advance together.
struct MovingAverage
{
    std::vector<double> ring; // the last `lookahead` gains, oldest overwritten first
    double sum = 0.0;         // sum of the ring
};

// Final loudness stage: input gain, an optional 2x-oversampled soft clipper
// and a stereo-linkable look-ahead peak limiter holding the output under the
// ceiling (optionally measuring inter-sample peaks, with a detector that errs
// high so that the output's true peak stays under the ceiling too). The
// signal is delayed by getLatency() samples whether the limiter is on or off.
class Maximizer
{
public:
    // Samples added to the look-ahead: oversampling (15) plus the alignment
    // of sample peaks with the true-peak estimate (6).
    static constexpr int kPeakAlignDelay = TruePeakDetector::kLatency;
    static constexpr int kFixedDelay = Oversampler2x::kLatency + kPeakAlignDelay;

    // Prepared for 48 kHz with the default settings, so a standalone instance
    // works before its first prepare.
    Maximizer();

    // Allocates; sizes every ring for the rate and resets.
    void prepare(double fs);
    // Takes the block over; derived values follow at the start of each process call.
    void updateSettings(const MaximizerSettings& newSettings) noexcept;
    void reset() noexcept;
    // In place; runs in every block whatever maxOn says.
    void process(float* left, float* right, int n) noexcept;

    // 2 ms of the rate (nearest integer), at least 8 samples.
    static int lookaheadFor(double fs) noexcept;

    int getLookahead() const noexcept { return lookahead; }
    int getLatency() const noexcept { return lookahead + kFixedDelay; }
    // Gain reduction of the last block in dB (positive).
    float getGainReductionDb() const noexcept { return grDb; }
    const MaximizerSettings& getSettings() const noexcept { return settings; }

private:
    struct BlockValues
    {
        float ceiling;    // c, linear
        float gainTarget; // input gain target, linear
        float clipLevel;  // K, the level the soft clipper tends to
        float kneeStart;  // k, where the soft clipper begins
        float release;    // per-sample release coefficient
        float link;       // 0 independent .. 1 fully linked
    };

    // Oversampler histories and true-peak detectors only matter while
    // clipping or true-peak detection is active, the compensation delays only
    // while not clipping. Otherwise they are left idle and rebuilt from the
    // recent samples when they are needed again, which gives exactly the state
    // they would have had if they had kept running.
    static constexpr int kChunk = 64;        // samples per stage of run(), held on the stack
    static constexpr int kRecent = 32;       // recent samples kept per channel, a power of two
    static constexpr int kReplayLength = 32; // x samples that fully determine both oversampler histories
    static constexpr int kUnclippedToIdle = Oversampler2x::kNumTaps / 2 + 1; // samples until no clipped value is left in the decimator
    static_assert(kReplayLength <= kRecent && TruePeakDetector::kTapsPerPhase <= kRecent, "replays read the recent rings");
    static_assert(Oversampler2x::kLatency < kRecent, "a replay covers the compensation delay");

    BlockValues deriveBlockValues() const noexcept;
    float inputGainTarget() const noexcept;
    void rebuildOversamplers() noexcept;
    void rebuildTruePeaks() noexcept;
    void rebuildCompensation() noexcept;

    // Runs n samples from offset; returns the smallest gain applied.
    template <bool On, bool Clip, bool TruePeak, bool KeepOversamplers>
    float run(float* left, float* right, int offset, int n, const BlockValues& v) noexcept;

    double sampleRate = 48000.0; // current rate
    MaximizerSettings settings;  // the block last handed over

    int lookahead = 96; // look-ahead in samples

    Oversampler2x oversamplers[2];         // left, right; for the soft clipper
    DelayLine compensation[2];             // left, right; aligns the unclipped path with the oversampler
    TruePeakDetector truePeaks[2];         // left, right; inter-sample peak detectors
    DelayLine peakAlign[2];                // left, right; |sample| aligned with the true-peak estimate
    DelayLine lookaheadDelays[2];          // left, right; the audio, delayed by lookahead + 6
    SlidingMinimum minimums[2];            // left, right; smallest required gain over lookahead + 2
    MovingAverage averages[2];             // left, right; attack ramp over the look-ahead
    int averageIndex = 0;                  // ring position shared by both averages
    float heldGain[2] = { 1.0f, 1.0f };    // left, right; released gain, 1 = no reduction

    ParamSmoother inputGain; // linear input gain, 30 ms
    float grDb = 0.0f;       // gain reduction of the last block, dB (positive)

    float recentInput[2][kRecent] {};  // left, right; last samples fed to the oversamplers
    float recentOutput[2][kRecent] {}; // left, right; last samples fed to the true-peak detectors
    int recentIndex = 0;               // next write slot of both recent rings
    bool oversamplersCurrent = true;   // oversampler histories include every sample so far
    bool truePeaksCurrent = true;      // detector histories include every sample so far
    bool compensationCurrent = true;   // compensation delays include every sample so far (not kept while clipping)
    int unclippedRun = 0;              // consecutive latest samples processed without clipping (saturates)
};

} // namespace kvm
