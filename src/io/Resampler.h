#pragma once

// Sample-rate conversion for deliveries (a 96 kHz master as a 44.1 kHz CD
// file) over libsoxr at its very-high-quality setting. Streaming, stereo or
// mono float; plain C++.

#include <cstdint>
#include <memory>
#include <string>

namespace kvm::io
{

class Resampler
{
public:
    // Null with `error` set when libsoxr refuses the rates.
    static std::unique_ptr<Resampler> create(double inputRate, double outputRate, int channels, std::string& error);
    virtual ~Resampler() = default;

    // Feeds `numFrames` input frames (null arrays and 0 frames at the end, to
    // flush) and returns how many output frames were written to `output`,
    // at most `maxOutput` per call; call again with 0 input frames while it
    // returns `maxOutput`.
    virtual int process(const float* const* input, int numFrames, float* const* output, int maxOutput) = 0;

    // Output frames for `inputFrames` of input: the length of the delivered
    // file for an input of that length, round(inputFrames * out / in). The
    // converter's delay is removed: output frame k is the input signal at
    // time k / outputRate, and after the flush exactly this many frames
    // have come out in all (a short tail is padded with silence, any excess
    // cut).
    virtual int64_t outputLength(int64_t inputFrames) const noexcept = 0;
};

} // namespace kvm::io
