#pragma once

#include <array>

namespace kvm
{

// One 100 ms output-meter step, handed to the listener.
struct MeterTick
{
    float outMomentary = -100.0f;
    float outShortTerm = -100.0f;
    float inShortTerm = -100.0f;
    float maxGr = 0.0f;        // maximizer gain reduction, dB (positive)
    float truePeakDb = -100.0f; // true peak of the step, dB (-120 for silence)
};

// Receives every meter step on the audio thread; must not block or allocate.
class LoudnessListener
{
public:
    virtual ~LoudnessListener() = default;
    virtual void meterTick(const MeterTick& tick) = 0;
};

// What one engine call measured; copied out by the owner after process().
struct ChainReadouts
{
    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float outMomentary = -100.0f;
    float outShortTerm = -100.0f;
    float outIntegrated = -100.0f;
    float outRange = 0.0f;
    float inShortTerm = -100.0f;
    float inIntegrated = -100.0f;
    float truePeakMaxDb = -100.0f;
    float glueGr = 0.0f;
    float maxGr = 0.0f;
    std::array<float, 3> dynamicsGr {};
    std::array<float, 4> dynEqGain {};
    std::array<float, 10> stabGain {};
    float correlation = 1.0f;
    float gainMatchDb = 0.0f;
};

} // namespace kvm
