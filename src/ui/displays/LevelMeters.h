#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kvm
{

struct PublishedMeters;

// Three segmented bar meters: the input peak and the output peak on a
// -60..0 dBFS scale with peak holds, and the total gain reduction (0..24 dB,
// growing downwards).
class LevelMeters : public juce::Component
{
public:
    static constexpr float kPeakFallDb = 1.2f;      // per tick, about 36 dB per second
    static constexpr float kReductionFallDb = 0.6f; // per tick
    static constexpr int kHoldTicks = 60;           // a hold lasts this many ticks plus one unless exceeded
    static constexpr float kFloorDb = -100.0f;

    LevelMeters();
    ~LevelMeters() override;

    // Every editor tick: the largest input and output samples since the last
    // tick (linear) and the total gain reduction in dB; applies the falls and
    // holds and redraws.
    void update(float inputPeak, float outputPeak, float reductionDb);
    // The same, taking the peaks from the published values (read and reset)
    // and the reduction as Glue + Maximizer + the largest Dynamics band.
    void update(PublishedMeters& published);

    float getInputLevel() const noexcept { return inputLevel; }
    float getOutputLevel() const noexcept { return outputLevel; }
    float getReduction() const noexcept { return reduction; }
    float getInputHold() const noexcept { return inputHold; }
    float getOutputHold() const noexcept { return outputHold; }

    void paint(juce::Graphics&) override;

private:
    // The bars start dark: an editor opened on a stopped transport must not
    // show a full-scale reading it never measured.
    float inputLevel = kFloorDb;  // displayed input peak, dBFS
    float outputLevel = kFloorDb; // displayed output peak, dBFS
    float reduction = 0.0f;      // displayed total gain reduction, dB (positive)
    float inputHold = kFloorDb;  // held input peak, dBFS
    float outputHold = kFloorDb; // held output peak, dBFS
    int inputHoldAge = 0;        // ticks since the input hold was set
    int outputHoldAge = 0;       // ticks since the output hold was set

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LevelMeters)
};

} // namespace kvm
