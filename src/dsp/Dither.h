#pragma once

#include <cstdint>

namespace kvm
{

// TPDF dither to 24 or 16 bits, optionally noise-shaped. Both channels draw
// from one shared xorshift state, left block first, then right.
class Dither
{
public:
    enum Code : int { off = 0, bits24 = 1, bits16 = 2, bits16Shaped = 3 };

    // Clears the shaping error history; the random state keeps running.
    void reset() noexcept;

    void process(float* left, float* right, int numSamples, int code) noexcept;

private:
    void processChannel(float* samples, int numSamples, int code, float* errors) noexcept;

    uint32_t noiseState = 2654435769u; // shared random state, never reset
    float errorsLeft[3] {};            // shaping error e0 (newest), e1, e2 of the left channel
    float errorsRight[3] {};           // the same for the right channel
};

} // namespace kvm
