#include "dsp/TruePeakInterpolator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kvm
{

namespace
{

constexpr double kPi = 3.141592653589793;
constexpr double kKernelHalfWidth = 6.0; // samples on each side of the point

constexpr int kPhases = TruePeakInterpolator::kNumPhases;
constexpr int kTaps = TruePeakInterpolator::kTapsPerPhase;
constexpr int kCentre = kTaps - 1 - TruePeakInterpolator::kLatency; // history index of the sample the estimate covers
using PhaseTable = std::array<float, kPhases * kTaps>;

} // namespace

double TruePeakInterpolator::kernel(double t) noexcept
{
    const double a = std::fabs(t);
    if (a >= kKernelHalfWidth)
        return 0.0;
    // Exact at whole samples: the sinc's zeros, and 1 on the sample itself.
    if (a == std::floor(a))
        return a == 0.0 ? 1.0 : 0.0;
    const double window = 0.5 + 0.5 * std::cos(kPi * t / kKernelHalfWidth);
    return window * std::sin(kPi * t) / (kPi * t);
}

const float* TruePeakInterpolator::phases() noexcept
{
    static const PhaseTable shared = truepeak::kernelPhases<kPhases, kTaps, kCentre>(&TruePeakInterpolator::kernel);
    return shared.data();
}

namespace
{

#if defined(__GNUC__)
// One lane per phase: lane k accumulates phase k's sum, term by term in the
// same order as a scalar loop, so the lanes round exactly like scalar sums.
// Lane 0 (the sample itself) is not summed; it is read straight from the history.
using truepeak::Lanes;
using truepeak::loadLanes;
using truepeak::maxOfMagnitude;

// The phase table transposed: entry j holds tap j of all four phases (lane 0 zero).
struct LaneTable
{
    Lanes taps[kTaps];
};

LaneTable makeLaneTable()
{
    const float* p = TruePeakInterpolator::phases();
    LaneTable t {};
    for (int j = 0; j < kTaps; ++j)
        for (int k = 1; k < kPhases; ++k)
            t.taps[j][k] = p[k * kTaps + j];
    return t;
}

const LaneTable& laneTable()
{
    static const LaneTable shared = makeLaneTable();
    return shared;
}

// The block form turns the lanes round: one lane per output sample, one
// accumulator per interpolated phase, each still summed tap by tap from the oldest sample.
struct SplatTable
{
    Lanes taps[kPhases][kTaps]; // tap j of phase k in every lane
};

SplatTable makeSplatTable()
{
    const float* p = TruePeakInterpolator::phases();
    SplatTable t {};
    for (int k = 0; k < kPhases; ++k)
        for (int j = 0; j < kTaps; ++j)
        {
            const float v = p[k * kTaps + j];
            t.taps[k][j] = Lanes { v, v, v, v };
        }
    return t;
}

const SplatTable& splatTable()
{
    static const SplatTable shared = makeSplatTable();
    return shared;
}
#endif

} // namespace

#if defined(__GNUC__)
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()), lanes(&laneTable()), splat(&splatTable()) {}
#else
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()) {}
#endif

float TruePeakInterpolator::push(float x) noexcept
{
    history.take(&x, 1);

    // window[0 .. 11] runs oldest to newest. The interpolated phases are
    // summed side by side (independent chains), each in that same order.
    const float* window = history.window();
    history.advance(1);
    float peak = std::max(0.0f, std::abs(window[kCentre]));
#if defined(__GNUC__)
    const Lanes* c = static_cast<const LaneTable*>(lanes)->taps;
    Lanes y = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (int j = 0; j < kTapsPerPhase; ++j)
        y += c[j] * window[j];
    for (int k = 1; k < kNumPhases; ++k)
        peak = std::max(peak, std::abs(y[k]));
#else
    for (int k = 1; k < kNumPhases; ++k)
    {
        const float* ck = table + k * kTapsPerPhase;
        float y = 0.0f;
        for (int j = 0; j < kTapsPerPhase; ++j)
            y += ck[j] * window[j];
        peak = std::max(peak, std::abs(y));
    }
#endif
    return peak;
}

void TruePeakInterpolator::push(const float* x, float* peaks, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        const int m = history.take(x + done, n - done);
        // Output i reads window[i .. i + 11].
        const float* window = history.window();
        float* out = peaks + done;
        int i = 0;
#if defined(__GNUC__)
        const auto& taps = static_cast<const SplatTable*>(splat)->taps;
        for (; i + 8 <= m; i += 8)
        {
            Lanes a[kNumPhases] {};
            Lanes b[kNumPhases] {};
            for (int j = 0; j < kTapsPerPhase; ++j)
            {
                const Lanes v0 = loadLanes(window + i + j);
                const Lanes v1 = loadLanes(window + i + 4 + j);
                for (int k = 1; k < kNumPhases; ++k)
                {
                    a[k] += taps[k][j] * v0;
                    b[k] += taps[k][j] * v1;
                }
            }
            Lanes pa = maxOfMagnitude(Lanes {}, loadLanes(window + i + kCentre));
            Lanes pb = maxOfMagnitude(Lanes {}, loadLanes(window + i + 4 + kCentre));
            for (int k = 1; k < kNumPhases; ++k)
            {
                pa = maxOfMagnitude(pa, a[k]);
                pb = maxOfMagnitude(pb, b[k]);
            }
            std::memcpy(out + i, &pa, sizeof pa);
            std::memcpy(out + i + 4, &pb, sizeof pb);
        }
#endif
        for (; i < m; ++i)
        {
            float peak = std::max(0.0f, std::abs(window[i + kCentre]));
            for (int k = 1; k < kNumPhases; ++k)
            {
                const float* c = table + k * kTapsPerPhase;
                float y = 0.0f;
                for (int j = 0; j < kTapsPerPhase; ++j)
                    y += c[j] * window[i + j];
                peak = std::max(peak, std::abs(y));
            }
            out[i] = peak;
        }
        history.advance(m);
        done += m;
    }
}

void TruePeakInterpolator::skip(const float* x, int n) noexcept
{
    history.skip(x, n);
}

void TruePeakInterpolator::reset() noexcept
{
    history.reset();
}

} // namespace kvm
