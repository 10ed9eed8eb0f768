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

    // Block forms: the same values, bit for bit, and the same state as n calls
    // of up (u0[i], u1[i] for x[i]) or down (y[i] for d0[i], d1[i]). Several
    // output samples are summed side by side, each in the per-sample order.
    // The outputs must not overlap the inputs.
    void up(const float* x, float* u0, float* u1, int n) noexcept;
    void down(const float* d0, const float* d1, float* y, int n) noexcept;
    void reset() noexcept;

    // The shared tap table (normalised to unity DC gain).
    static const float* taps() noexcept;

private:
    static constexpr int kHalf = kNumTaps / 2; // past samples per phase that the filters read
    static constexpr int kSpan = 256;          // samples appended before the history moves back to the front
    static constexpr int kCapacity = kHalf + kSpan;

    void makeRoomUp() noexcept;
    void makeRoomDown() noexcept;

    // The stuffed zeros are not stored: each history keeps one phase, oldest
    // first, and the kHalf entries before its end are the ones the next
    // output reads. New samples are appended; a full buffer keeps its last
    // kHalf entries and starts again from the front.
    const float* h;                  // shared taps
    const void* lanes = nullptr;     // the taps, each repeated across a vector (GCC/Clang path)
    float upHistory[kCapacity] {};   // doubled inputs of up()
    int upEnd = kHalf;               // one past the newest doubled input
    float downFirst[kCapacity] {};   // first inputs (d0) of down()
    float downSecond[kCapacity] {};  // second inputs (d1) of down()
    int downEnd = kHalf;             // one past the newest pair
};

} // namespace kvm
