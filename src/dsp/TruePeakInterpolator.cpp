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

TruePeakInterpolator::TruePeakInterpolator() noexcept : table(phases()) {}

float TruePeakInterpolator::push(float x) noexcept
{
    history[index] = x;
    history[index + kTapsPerPhase] = x;
    index = index + 1 == kTapsPerPhase ? 0 : index + 1;

    // history[index .. index + 11] runs oldest to newest.
    const float* window = history + index;
    float peak = 0.0f;
    for (int k = 0; k < kNumPhases; ++k)
    {
        const float* c = table + k * kTapsPerPhase;
        float y = 0.0f;
        for (int j = 0; j < kTapsPerPhase; ++j)
            y += c[j] * window[j];
        peak = std::max(peak, std::abs(y));
    }
    return peak;
}

void TruePeakInterpolator::reset() noexcept
{
    for (float& v : history)
        v = 0.0f;
    index = 0;
}

} // namespace kvm
