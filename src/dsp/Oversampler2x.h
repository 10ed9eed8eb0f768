#pragma once

namespace kvm
{

// 2x up/down sampler with a 31-tap windowed half-band FIR shared by all
// instances. An up/down pair delays the signal by kLatency base-rate samples.
class Oversampler2x
{
public:
    static constexpr int kNumTaps = 31;
    static constexpr int kLatency = 15;

    Oversampler2x() noexcept;

    // One base-rate sample in, two oversampled samples out (zero stuffing, gain 2).
    void up(float x, float& u0, float& u1) noexcept;
    // Two oversampled samples in, one base-rate sample out.
    float down(float d0, float d1) noexcept;
    void reset() noexcept;

    // The shared tap table (normalised to unity DC gain).
    static const float* taps() noexcept;

private:
    static int nextIndex(int i) noexcept { return i + 1 == kNumTaps ? 0 : i + 1; }

    const float* h;                        // shared taps
    float upHistory[2 * kNumTaps] {};      // ring stored twice: newest 31 contiguous
    int upIndex = 0;                       // next write slot of upHistory
    float downHistory[2 * kNumTaps] {};    // ring stored twice for the decimator
    int downIndex = 0;                     // next write slot of downHistory
};

} // namespace kvm
