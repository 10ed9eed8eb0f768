#pragma once

#include <cmath>

namespace kvm
{

// One-pole smoother: value = (value - target) * c + target per sample.
struct ParamSmoother
{
    void setTime(double seconds, double fs) noexcept
    {
        const double samples = seconds * fs;
        // A zero or negative time constant jumps straight to the target.
        coefficient = samples > 0.0 ? static_cast<float>(std::exp(-1.0 / samples)) : 0.0f;
    }

    void setCurrent(float v) noexcept { current = v; }

    float next(float target) noexcept
    {
        // In float the step shrinks below half an ulp a few 1e-5 short of the
        // target and the value would stall there for good (a balance at 100 %
        // would leave the far channel at -90 dB): land on the target instead.
        const float moved = (current - target) * coefficient + target;
        current = moved == current ? target : moved;
        return current;
    }

    float current = 0.0f;     // smoothed value
    float coefficient = 0.0f; // per-sample decay, exp(-1 / (tau * fs))
};

} // namespace kvm
