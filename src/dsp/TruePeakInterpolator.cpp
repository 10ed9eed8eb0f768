#include "dsp/TruePeakInterpolator.h"

#include <algorithm>
#include <array>
#include <cmath>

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
#endif

} // namespace

#if defined(__GNUC__)
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()), lanes(&laneTable()) {}
#else
TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()) {}
#endif

float TruePeakInterpolator::push(float x) noexcept
{
    history[index] = x;
    history[index + kTapsPerPhase] = x;
    index = index + 1 == kTapsPerPhase ? 0 : index + 1;

    // history[index .. index + 11] runs oldest to newest. The four phases are
    // summed side by side (independent chains), each in that same order.
    const float* window = history + index;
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

void TruePeakInterpolator::reset() noexcept
{
    for (float& v : history)
        v = 0.0f;
    index = 0;
}

} // namespace kvm
