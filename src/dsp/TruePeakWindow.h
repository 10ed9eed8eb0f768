#pragma once

// What the true-peak estimators share: their input history, the kernel's
// phase table and the four-lane vector helpers of their GCC/Clang paths.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>

namespace kvm::truepeak
{

// Inputs kept oldest first in one flat buffer, so every window over the last
// Past inputs and the new ones is contiguous; the live history moves back to
// the front only when the buffer is full.
template <int Past, int Span>
struct InputHistory
{
    static constexpr int kCapacity = Past + Span;

    float samples[static_cast<size_t>(kCapacity)] {}; // inputs, oldest first; the Past before end are the live history
    int end = Past;              // one past the newest input

    // Copies up to n inputs in behind the history (moving it to the front
    // first when the buffer is full) and returns how many it took. Output i
    // of those reads window()[i .. i + Past]; advance() then keeps them.
    int take(const float* x, int n) noexcept
    {
        if (end == kCapacity)
        {
            std::memcpy(samples, samples + end - Past, sizeof(float) * Past);
            end = Past;
        }
        const int m = std::min(n, kCapacity - end);
        std::memcpy(samples + end, x, sizeof(float) * static_cast<size_t>(m));
        return m;
    }

    const float* window() const noexcept { return samples + end - Past; }
    void advance(int m) noexcept { end += m; }

    void skip(const float* x, int n) noexcept
    {
        for (int done = 0; done < n;)
        {
            const int m = take(x + done, n - done);
            advance(m);
            done += m;
        }
    }

    void reset() noexcept
    {
        std::fill(std::begin(samples), std::end(samples), 0.0f);
        end = Past;
    }
};

// Phases rows of Taps of the kernel: tap j of row k weighs the input j
// places from the oldest, for the point k / Phases of a sample after the
// input at Centre.
template <int Phases, int Taps, int Centre>
std::array<float, static_cast<size_t>(Phases * Taps)> kernelPhases(double (*kernel)(double) noexcept)
{
    std::array<float, static_cast<size_t>(Phases * Taps)> table {};
    for (int k = 0; k < Phases; ++k)
        for (int j = 0; j < Taps; ++j)
        {
            const double t = static_cast<double>(k) / Phases + (Centre - j);
            table[static_cast<size_t>(k * Taps + j)] = static_cast<float>(kernel(t));
        }
    return table;
}

#if defined(__GNUC__)
// Lanes round exactly like scalar sums when each is summed term by term in
// the scalar order, so vector and scalar paths agree bit for bit.
using Lanes = float __attribute__((vector_size(16)));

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

} // namespace kvm::truepeak
