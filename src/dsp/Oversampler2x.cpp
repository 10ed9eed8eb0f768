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

// Each sum keeps its oldest-to-newest term order so results match a plain FIR.
void Oversampler2x::up(float x, float& u0, float& u1) noexcept
{
    const int i0 = upIndex;
    const int i1 = nextIndex(i0);
    upHistory[i0] = upHistory[i0 + kNumTaps] = 2.0f * x;

    // Windows run oldest to newest. u0's window ends on the new sample, so its
    // odd positions hold stuffed zeros; u1's ends on the stuffed zero, so its
    // even positions do. A zero product added to a sum that starts at +0
    // never changes it, so only the other half of each sum is computed.
    const float* w0 = upHistory + i0 + 1;
    const float* w1 = upHistory + i1 + 1;
    float y0 = 0.0f;
    float y1 = 0.0f;
    for (int k = 0; k < kNumTaps - 1; k += 2)
    {
        y0 += h[k] * w0[k];
        y1 += h[k + 1] * w1[k + 1];
    }
    y0 += h[kNumTaps - 1] * w0[kNumTaps - 1];

    // The stuffed zero goes in last: its slot is still u0's oldest sample.
    upHistory[i1] = upHistory[i1 + kNumTaps] = 0.0f;
    upIndex = nextIndex(i1);
    u0 = y0;
    u1 = y1;
}

float Oversampler2x::down(float d0, float d1) noexcept
{
    const int i0 = downIndex;
    downHistory[i0] = downHistory[i0 + kNumTaps] = d0;
    const float* w = downHistory + i0 + 1;
    float y = 0.0f;
    for (int k = 0; k < kNumTaps; ++k)
        y += h[k] * w[k];

    // The second phase's output is discarded; only its sample is stored
    // (after the sum, since it overwrites the window's oldest slot).
    const int i1 = nextIndex(i0);
    downHistory[i1] = downHistory[i1 + kNumTaps] = d1;
    downIndex = nextIndex(i1);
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
