/*
 * Rounds audio in place to a 24- or 16-bit grid after adding triangular noise, optionally feeding
 * earlier rounding errors back in. Any other code leaves the buffers alone. Because the noise
 * state runs on from left to right and from call to call, stereo output depends on how the audio
 * is cut into blocks.
 */
#include "dsp/Dither.h"

#include <algorithm>
#include <iterator>
#include <cmath>

namespace kvm
{

namespace
{
// Zero maps to zero, so the state must start non-zero.
inline uint32_t xorshift(uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}
} // namespace

void Dither::reset() noexcept
{
    std::fill(std::begin(errorsLeft), std::end(errorsLeft), 0.0f);
    std::fill(std::begin(errorsRight), std::end(errorsRight), 0.0f);
}

void Dither::process(float* left, float* right, int numSamples, int code) noexcept
{
    if (code != bits24 && code != bits16 && code != bits16Shaped)
        return;
    processChannel(left, numSamples, code, errorsLeft);
    // One buffer passed for both channels is dithered once.
    if (right != left)
        processChannel(right, numSamples, code, errorsRight);
}

void Dither::processChannel(float* samples, int numSamples, int code, float* e) noexcept
{
    const float q = code == bits24 ? 1.0f / 8388608.0f : 1.0f / 32768.0f;
    const float upper = 1.0f - q;

    for (int i = 0; i < numSamples; ++i)
    {
        const uint32_t r1 = xorshift(noiseState);
        const uint32_t r2 = xorshift(r1);
        noiseState = r2;
        // The difference of two 24-bit values lies strictly between -1 and 1, in steps of the
        // target grid.
        const float noise = static_cast<float>(static_cast<int32_t>(r1 >> 8) - static_cast<int32_t>(r2 >> 8)) * (1.0f / 16777216.0f);

        const float x = samples[i];
        if (code == bits16Shaped)
        {
            const float v = x - (1.623f * e[0] - 0.982f * e[1] + 0.109f * e[2]);
            const float y = std::clamp(q * std::round((v + noise * q) / q), -1.0f, upper);
            // Oldest first, or e[1] would be lost.
            e[2] = e[1];
            e[1] = e[0];
            // A non-finite input must not poison the error history for good.
            e[0] = std::isfinite(v) ? std::clamp(y - v, -4.0f * q, 4.0f * q) : 0.0f;
            samples[i] = y;
        }
        else
        {
            // With x = 0.3q and noise 0.4, 0.7 rounds to 1 and gives q. The top is 1 - q, the
            // highest code.
            samples[i] = std::clamp(q * std::round((x + noise * q) / q), -1.0f, upper);
        }
    }
}

} // namespace kvm
