#pragma once

#include "core/EngineSettings.h"
#include "dsp/Biquad.h"
#include "dsp/ChainTypes.h"
#include "dsp/DelayLine.h"
#include "dsp/Dither.h"
#include "dsp/DynamicEq.h"
#include "dsp/Equaliser.h"
#include "dsp/Exciter.h"
#include "dsp/GlueCompressor.h"
#include "dsp/Imager.h"
#include "dsp/Maximizer.h"
#include "dsp/MultibandDynamics.h"
#include "dsp/Stabilizer.h"
#include "dsp/ParamSmoother.h"
#include "dsp/TruePeakInterpolator.h"
#include "analysis/LoudnessMeter.h"

#include <vector>

namespace kvm
{

// The real-time mastering chain: input stage, the reorderable modules, the
// maximizer, output gain, metering, the latency-aligned dry path for compare
// and delta, dither and monitoring. Works in place on one or two channels.
class MasterChain
{
public:
    MasterChain();

    // Allocates; not real-time safe.
    void prepare(double sampleRate, int blockSize);
    void updateSettings(const EngineSettings& newSettings) noexcept;
    void reset() noexcept;

    // Processes min(numSamples, maxBlock) samples in place. With one channel
    // the result is written back as the mid of the processed pair.
    void process(float* const* channels, int numChannels, int numSamples, LoudnessListener* listener) noexcept;

    // Restarts integrated loudness, range and the true-peak maximum.
    void resetLoudness() noexcept;

    int getLatency() const noexcept { return latency; }
    int getMaxBlock() const noexcept { return maxBlock; }
    double getSampleRate() const noexcept { return sampleRate; }
    const ChainReadouts& getReadouts() const noexcept { return readouts; }
    const EngineSettings& getSettings() const noexcept { return settings; }

    // Display copies of the last call (valid for the processed sample count).
    const float* getInputMono() const noexcept { return inputMono.data(); }
    const float* getOutputMid() const noexcept { return outputMid.data(); }
    const float* getOutputLeft() const noexcept { return outputLeft.data(); }
    const float* getOutputRight() const noexcept { return outputRight.data(); }

private:
    void designSubsonic() noexcept;
    void handModuleSettings() noexcept;
    void processInputStage(const float* left, const float* right, int n) noexcept;
    void runModule(int code, int n) noexcept;
    void applyOutputGain(int n) noexcept;
    void meter(int n, LoudnessListener* listener) noexcept;
    void meterStepCompleted(LoudnessListener* listener) noexcept;
    void processCompareAndDelta(int n) noexcept;
    void writeBack(float* left, float* right, int numChannels, int n) noexcept;
    void writeReadouts() noexcept;

    double sampleRate = 48000.0; // current rate
    int maxBlock = 512;          // largest sub-block, never below 16
    EngineSettings settings;     // the engine's own copy, taken once per host block

    Biquad subsonicFilters[4];       // left stage 1, left stage 2, right stage 1, right stage 2
    float subsonicDesignedHz = -1.0f; // frequency the cascade was designed for, -1 when none

    ParamSmoother inputGain;       // linear input gain, 20 ms
    ParamSmoother balanceSmoother; // balance -1..+1, 25 ms
    ParamSmoother outputGain;      // linear output gain, 20 ms
    ParamSmoother bypassFader;     // 0 = processed, 1 = compare, 25 ms
    ParamSmoother deltaFader;      // 0 = normal, 1 = delta, 25 ms
    ParamSmoother matchGain;       // linear gain-match gain, 20 ms

    Equaliser equaliser;
    Stabilizer stabilizer;
    DynamicEq dynamicEq;
    GlueCompressor glue;
    MultibandDynamics dynamics;
    Exciter exciter;
    Imager imager;
    Maximizer maximizer;
    Dither dither;

    LoudnessMeter inputMeter;  // raw input loudness
    LoudnessMeter outputMeter; // processed output loudness

    TruePeakInterpolator truePeakLeft;  // output true-peak estimate, left
    TruePeakInterpolator truePeakRight; // output true-peak estimate, right
    float truePeakHold = 0.0f;          // largest estimate since the last meter step (linear)

    double sumLR = 0.0; // correlation sums since the last meter step
    double sumLL = 0.0;
    double sumRR = 0.0;
    float gainMatchDb = 0.0f; // smoothed output-minus-input short-term loudness

    float inputPeakOfCall = 0.0f;  // largest raw input sample of the current call
    float outputPeakOfCall = 0.0f; // largest output sample of the current call

    std::vector<float> rawLeft, rawRight;       // untouched input for the input meter
    std::vector<float> workLeft, workRight;     // the signal being processed
    std::vector<float> dryLeft, dryRight;       // raw input delayed by the latency
    std::vector<float> inputMono, outputMid;    // display copies
    std::vector<float> outputLeft, outputRight; // display copies

    DelayLine dryDelayLeft;  // aligns the dry path with the processed signal
    DelayLine dryDelayRight;
    int latency = 0; // processed-signal delay in samples

    ChainReadouts readouts;
};

} // namespace kvm
