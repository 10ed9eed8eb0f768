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
    // Block form of push: peaks[i] is, bit for bit, what push(x[i]) would
    // return in a run of n calls, and the history ends up the same. peaks
    // must not overlap x.
    void push(const float* x, float* peaks, int n) noexcept;
    // Takes n inputs into the history without estimating, for runs whose
    // estimates are known not to matter; later pushes see the same history.
    void skip(const float* x, int n) noexcept;
    void reset() noexcept;

    // No estimate exceeds this factor times the largest input magnitude in the
    // 12 samples it reads (the largest absolute phase sum, with a margin that
    // covers single-precision rounding).
    static float estimateBound() noexcept;

    // The shared phase table: kNumPhases rows of kTapsPerPhase, oldest sample first.
    static const float* phases() noexcept;

private:
    static constexpr int kPast = kTapsPerPhase - 1; // earlier inputs that each output reads
    static constexpr int kSpan = 256;               // inputs appended before the history moves back to the front
    static constexpr int kCapacity = kPast + kSpan;

    void makeRoom() noexcept;

    const float* table;              // shared phase coefficients
    const void* lanes = nullptr;     // the same table transposed, one lane per phase (GCC/Clang path)
    const void* splat = nullptr;     // every coefficient repeated across a vector (GCC/Clang path)
    float history[kCapacity] {};     // inputs, oldest first; the kPast before end are the live history
    int end = kPast;                 // one past the newest input
};

} // namespace kvm
