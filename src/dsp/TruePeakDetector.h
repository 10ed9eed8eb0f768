#pragma once

#include "dsp/TruePeakWindow.h"

#include "dsp/TruePeakInterpolator.h"

namespace kvm
{

// The maximizer's inter-sample peak detector: an estimate meant to stay at or
// above the true peak, so that limiting to it holds a ceiling in true peak.
// It reads the same 12 samples as the meter (TruePeakInterpolator) and lags by
// the same kLatency samples, and returns
//   the largest magnitude among the sample and the points k/8 (k = 1..7) of the
//   way to the next one, interpolated with the meter's kernel (the even points
//   are the meter's own phases),
// plus a margin for what no short interpolator follows closely: the largest
// magnitude of the signal's top band (a 9-tap high-pass at 0.4 of the rate)
// on the samples m - 1 .. m + 2 around the interval [m, m + 1) covered.
// With six samples of look-ahead, content near the Nyquist frequency is
// interpolated poorly (the meter's half-sample phase is -1.8 dB at 20 kHz and
// -6.5 dB at 22 kHz of 48 kHz), and clipped or limited material carries much
// of its inter-sample overshoot there. The margin costs level only where the
// top band is strong: a full-scale sine reads about 0.1 dB high at a quarter
// of the rate, 0.6 dB at 0.29 and 2 dB at 0.35 of it; music about 0.02 dB,
// full-band white noise about 1 dB.
class TruePeakDetector
{
public:
    static constexpr int kNumPhases = 8;                                         // phase 0 is the sample itself
    static constexpr int kTapsPerPhase = TruePeakInterpolator::kTapsPerPhase;   // inputs every estimate reads
    static constexpr int kLatency = TruePeakInterpolator::kLatency;
    static constexpr int kHighPassTaps = 9;
    static constexpr int kMarginSamples = 4;                                     // high-band samples the margin looks at
    static constexpr int kNumPairs = kNumPhases / 2;                             // phases k and 8 - k, computed together

    TruePeakDetector() noexcept;

    float push(float x) noexcept;
    // Block form of push: peaks[i] is, bit for bit, what push(x[i]) would
    // return in a run of n calls, and the history ends up the same. peaks
    // must not overlap x.
    void push(const float* x, float* peaks, int n) noexcept;
    // Takes n inputs into the history without estimating; later pushes see
    // the same history.
    void skip(const float* x, int n) noexcept;
    void reset() noexcept;

    // No estimate exceeds this factor times the largest input magnitude among
    // the kTapsPerPhase samples it reads (the largest estimate any such window
    // can give, with a margin for single-precision rounding).
    static float estimateBound() noexcept;

    // Shared tables, oldest sample first. phases(): kNumPhases rows of
    // kTapsPerPhase (row 0 is the unit impulse on the covered sample), the
    // design. pairs(): what the estimate computes with, since phase 8 - k is
    // phase k reversed in time: for k = 1..kNumPairs a row of six a_j, then
    // six b_j; with s_j and d_j the sum and difference of window samples j
    // and 11 - j, A = sum a_j s_j and B = sum b_j d_j (each summed from j = 0),
    // phase k is A + B and phase 8 - k is A - B (the half phase, k = 4, has
    // b = 0). highPass(): the kHighPassTaps taps of the top-band filter.
    static const float* phases() noexcept;
    static const float* pairs() noexcept;
    static const float* highPass() noexcept;

private:
    static constexpr int kPast = kTapsPerPhase - 1; // earlier inputs that each output reads
    static constexpr int kSpan = 256;               // inputs appended before the history moves back to the front

    const float* table;             // shared pair coefficients
    const float* hp;                // shared high-pass coefficients
    const void* vectors = nullptr;  // the coefficients laid out for vector arithmetic (GCC/Clang path)
    truepeak::InputHistory<kPast, kSpan> history; // inputs, oldest first
};

} // namespace kvm
