#pragma once

#include "dsp/TruePeakWindow.h"

namespace kvm
{

// 4x polyphase true-peak meter after ITU-R BS.1770: each push returns the
// largest magnitude among the sample itself and the points 1/4, 2/4 and 3/4
// of the way to the next sample, interpolated with kernel(). It reads what a
// BS.1770 meter reads (never less than the sample peak) and lags the input by
// kLatency samples.
class TruePeakInterpolator
{
public:
    static constexpr int kNumPhases = 4;     // phase 0 is the sample itself
    static constexpr int kTapsPerPhase = 12; // inputs every estimate reads
    static constexpr int kLatency = 6;       // the estimate covers the interval from the input kLatency pushes ago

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

    // The interpolation kernel at t samples from the point: a sinc with its
    // cut-off at the input Nyquist frequency, Hann-windowed over +-6 samples
    // (the 49-tap 4x design BS.1770 describes, sampled at any fraction).
    static double kernel(double t) noexcept;

    // The shared phase table: kNumPhases rows of kTapsPerPhase, oldest sample
    // first. Row 0 is the unit impulse on the sample the estimate covers.
    static const float* phases() noexcept;

private:
    static constexpr int kPast = kTapsPerPhase - 1; // earlier inputs that each output reads
    static constexpr int kSpan = 256;               // inputs appended before the history moves back to the front

    const float* table;              // shared phase coefficients
    const void* lanes = nullptr;     // the interpolated phases transposed, one lane per phase (GCC/Clang path)
    const void* splat = nullptr;     // every coefficient repeated across a vector (GCC/Clang path)
    truepeak::InputHistory<kPast, kSpan> history; // inputs, oldest first
};

} // namespace kvm
