#pragma once

namespace kvm
{

// 4x polyphase interpolator estimating the inter-sample peak. Each push returns
// the largest magnitude of the four phases (at 1/8, 3/8, 5/8, 7/8 of a sample
// interval). The estimate lags the input by about kLatency samples.
class TruePeakInterpolator
{
public:
    static constexpr int kNumPhases = 4;
    static constexpr int kTapsPerPhase = 12;
    static constexpr int kLatency = 6;

    TruePeakInterpolator() noexcept;

    float push(float x) noexcept;
    void reset() noexcept;

    // The shared phase table: kNumPhases rows of kTapsPerPhase, oldest sample first.
    static const float* phases() noexcept;

private:
    const float* table;                    // shared phase coefficients
    const void* lanes = nullptr;           // the same table transposed, one lane per phase (GCC/Clang path)
    float history[2 * kTapsPerPhase] {};   // ring stored twice: newest 12 contiguous
    int index = 0;                         // next write slot of history
};

} // namespace kvm
