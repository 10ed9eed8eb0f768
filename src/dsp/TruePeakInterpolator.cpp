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
constexpr int kPrototypeTaps = TruePeakInterpolator::kNumPhases * TruePeakInterpolator::kTapsPerPhase;
using PhaseTable = std::array<float, kPrototypeTaps>;

PhaseTable makePhases()
{
    // Windowed sinc with its cut-off at 0.92 of the input Nyquist frequency,
    // sampled on a quarter-sample grid offset by half a step.
    std::array<double, kPrototypeTaps> p {};
    for (int i = 0; i < kPrototypeTaps; ++i)
    {
        const double t = (i - 23.5) * 0.25;
        const double s = std::abs(t) < 1.0e-9 ? 0.92 : std::sin(2.8902652413026098 * t) / (kPi * t);
        const double x = (i + 0.5) / 48.0;
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * x) + 0.08 * std::cos(4.0 * kPi * x);
        p[static_cast<size_t>(i)] = w * s;
    }

    constexpr int phases = TruePeakInterpolator::kNumPhases;
    constexpr int taps = TruePeakInterpolator::kTapsPerPhase;
    PhaseTable table {};
    for (int k = 0; k < phases; ++k)
    {
        double sum = 0.0;
        for (int j = 0; j < taps; ++j)
            sum += p[static_cast<size_t>(k + phases * j)];
        // Reversed so that coefficient 0 meets the oldest history sample.
        for (int j = 0; j < taps; ++j)
        {
            const double v = p[static_cast<size_t>(k + phases * (taps - 1 - j))] / sum;
            table[static_cast<size_t>(k * taps + j)] = static_cast<float>(v);
        }
    }
    return table;
}

} // namespace

const float* TruePeakInterpolator::phases() noexcept
{
    static const PhaseTable shared = makePhases();
    return shared.data();
}

namespace
{

#if defined(__GNUC__)
// One lane per phase: lane k accumulates phase k's sum, term by term in the
// same order as a scalar loop, so the lanes round exactly like four scalar sums.
using Lanes = float __attribute__((vector_size(16)));

// The phase table transposed: entry j holds tap j of all four phases.
struct LaneTable
{
    Lanes taps[TruePeakInterpolator::kTapsPerPhase];
};

LaneTable makeLaneTable()
{
    const float* p = TruePeakInterpolator::phases();
    LaneTable t {};
    for (int j = 0; j < TruePeakInterpolator::kTapsPerPhase; ++j)
        for (int k = 0; k < TruePeakInterpolator::kNumPhases; ++k)
            t.taps[j][k] = p[k * TruePeakInterpolator::kTapsPerPhase + j];
    return t;
}

const LaneTable& laneTable()
{
    static const LaneTable shared = makeLaneTable();
    return shared;
}

// The block form turns the lanes round: one lane per output sample, one
// accumulator per phase, each still summed tap by tap from the oldest sample.
struct SplatTable
{
    Lanes taps[TruePeakInterpolator::kNumPhases][TruePeakInterpolator::kTapsPerPhase]; // tap j of phase k in every lane
};

SplatTable makeSplatTable()
{
    const float* p = TruePeakInterpolator::phases();
    SplatTable t {};
    for (int k = 0; k < TruePeakInterpolator::kNumPhases; ++k)
        for (int j = 0; j < TruePeakInterpolator::kTapsPerPhase; ++j)
        {
            const float v = p[k * TruePeakInterpolator::kTapsPerPhase + j];
            t.taps[k][j] = Lanes { v, v, v, v };
        }
    return t;
}

const SplatTable& splatTable()
{
    static const SplatTable shared = makeSplatTable();
    return shared;
}

inline Lanes loadLanes(const float* p) noexcept
{
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// std::max(peak, |y|) in every lane: |y| replaces peak only when larger.
inline Lanes maxOfMagnitude(Lanes peak, Lanes y) noexcept
{
    using Bits = int __attribute__((vector_size(16)));
    Bits bits;
    std::memcpy(&bits, &y, sizeof bits);
    bits &= 0x7fffffff;
    Lanes magnitude;
    std::memcpy(&magnitude, &bits, sizeof magnitude);
    return peak < magnitude ? magnitude : peak;
}
#endif

} // namespace

#if defined(__GNUC__)
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()), lanes(&laneTable()), splat(&splatTable()) {}
#else
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()) {}
#endif

void TruePeakInterpolator::makeRoom() noexcept
{
    std::memcpy(history, history + end - kPast, sizeof(float) * kPast);
    end = kPast;
}

float TruePeakInterpolator::push(float x) noexcept
{
    if (end == kCapacity)
        makeRoom();
    history[end] = x;

    // window[0 .. 11] runs oldest to newest. The four phases are summed side
    // by side (independent chains), each in that same order.
    const float* window = history + end - kPast;
    ++end;
#if defined(__GNUC__)
    const Lanes* c = static_cast<const LaneTable*>(lanes)->taps;
    Lanes y = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (int j = 0; j < kTapsPerPhase; ++j)
        y += c[j] * window[j];
    const float y0 = y[0], y1 = y[1], y2 = y[2], y3 = y[3];
#else
    const float* c0 = table;
    const float* c1 = table + kTapsPerPhase;
    const float* c2 = table + 2 * kTapsPerPhase;
    const float* c3 = table + 3 * kTapsPerPhase;
    float y0 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
    float y3 = 0.0f;
    for (int j = 0; j < kTapsPerPhase; ++j)
    {
        const float v = window[j];
        y0 += c0[j] * v;
        y1 += c1[j] * v;
        y2 += c2[j] * v;
        y3 += c3[j] * v;
    }
#endif
    float peak = 0.0f;
    peak = std::max(peak, std::abs(y0));
    peak = std::max(peak, std::abs(y1));
    peak = std::max(peak, std::abs(y2));
    peak = std::max(peak, std::abs(y3));
    return peak;
}

void TruePeakInterpolator::push(const float* x, float* peaks, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        if (end == kCapacity)
            makeRoom();
        const int m = std::min(n - done, kCapacity - end);
        std::memcpy(history + end, x + done, sizeof(float) * static_cast<size_t>(m));
        // Output i reads window[i .. i + 11].
        const float* window = history + end - kPast;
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
                for (int k = 0; k < kNumPhases; ++k)
                {
                    a[k] += taps[k][j] * v0;
                    b[k] += taps[k][j] * v1;
                }
            }
            Lanes pa {};
            Lanes pb {};
            for (int k = 0; k < kNumPhases; ++k)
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
            float peak = 0.0f;
            for (int k = 0; k < kNumPhases; ++k)
            {
                const float* c = table + k * kTapsPerPhase;
                float y = 0.0f;
                for (int j = 0; j < kTapsPerPhase; ++j)
                    y += c[j] * window[i + j];
                peak = std::max(peak, std::abs(y));
            }
            out[i] = peak;
        }
        end += m;
        done += m;
    }
}

void TruePeakInterpolator::skip(const float* x, int n) noexcept
{
    for (int done = 0; done < n;)
    {
        if (end == kCapacity)
            makeRoom();
        const int m = std::min(n - done, kCapacity - end);
        std::memcpy(history + end, x + done, sizeof(float) * static_cast<size_t>(m));
        end += m;
        done += m;
    }
}

float TruePeakInterpolator::estimateBound() noexcept
{
    static const float bound = [] {
        const float* p = phases();
        double largest = 0.0;
        for (int k = 0; k < kNumPhases; ++k)
        {
            double sum = 0.0;
            for (int j = 0; j < kTapsPerPhase; ++j)
                sum += std::fabs(static_cast<double>(p[k * kTapsPerPhase + j]));
            largest = std::max(largest, sum);
        }
        // Twelve float products and sums are off by less than 1e-6 relative;
        // the margin is far larger, and the bound is rounded up.
        return std::nextafter(static_cast<float>(largest * 1.0001), 2.0f);
    }();
    return bound;
}

void TruePeakInterpolator::reset() noexcept
{
    std::fill(std::begin(history), std::end(history), 0.0f);
    end = kPast;
}

} // namespace kvm
