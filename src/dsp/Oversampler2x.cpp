#include "dsp/Oversampler2x.h"

#include <array>
#include <cmath>

namespace kvm
{

namespace
{

constexpr double kPi = 3.141592653589793;

std::array<float, Oversampler2x::kNumTaps> makeTaps()
{
    constexpr int n = Oversampler2x::kNumTaps;
    constexpr int centre = n / 2;
    std::array<double, n> h {};
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const int k = i - centre;
        const double s = k == 0 ? 0.5 : std::sin(k * kPi / 2.0) / (k * kPi);
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / 30.0) + 0.08 * std::cos(4.0 * kPi * i / 30.0);
        h[static_cast<size_t>(i)] = w * s;
        sum += w * s;
    }
    std::array<float, n> out {};
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<float>(h[i] / sum);
    return out;
}

} // namespace

const float* Oversampler2x::taps() noexcept
{
    static const std::array<float, kNumTaps> shared = makeTaps();
    return shared.data();
}

Oversampler2x::Oversampler2x() noexcept : h(taps()) {}

float Oversampler2x::step(const float* coeffs, float* history, int& index, float x) noexcept
{
    history[index] = x;
    history[index + kNumTaps] = x;
    // After the write, history[index + 1 .. index + 31] runs oldest to newest.
    const float* window = history + index + 1;
    float y = 0.0f;
    for (int k = 0; k < kNumTaps; ++k)
        y += coeffs[k] * window[k];
    index = index + 1 == kNumTaps ? 0 : index + 1;
    return y;
}

void Oversampler2x::up(float x, float& u0, float& u1) noexcept
{
    u0 = step(h, upHistory, upIndex, 2.0f * x);
    u1 = step(h, upHistory, upIndex, 0.0f);
}

float Oversampler2x::down(float d0, float d1) noexcept
{
    const float y = step(h, downHistory, downIndex, d0);
    step(h, downHistory, downIndex, d1);
    return y;
}

void Oversampler2x::reset() noexcept
{
    for (float& v : upHistory)
        v = 0.0f;
    for (float& v : downHistory)
        v = 0.0f;
    upIndex = 0;
    downIndex = 0;
}

} // namespace kvm
