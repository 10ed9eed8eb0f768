#pragma once

#include "core/EditorExchange.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

namespace kvm
{

// The FFT engine, work buffer and window that the analysers of one display
// share. Built (and allocated) once with the display.
struct SpectrumFft
{
    static constexpr int kOrder = 12;
    static constexpr int kSize = 1 << kOrder; // 4096 points

    SpectrumFft();

    juce::dsp::FFT fft { kOrder };           // real forward transform
    std::vector<float> work;                 // 2 * kSize floats, the transform's in/out buffer
    std::array<float, kSize> window {};      // symmetric Hann, single precision
};

// Smoothed magnitude spectrum of one display stream: pulls the newest samples
// from its queue and analyses the most recent 4096 on every editor tick.
class SpectrumAnalyser
{
public:
    static constexpr int kHistory = SpectrumFft::kSize;
    static constexpr int kBins = SpectrumFft::kSize / 2;
    static constexpr float kFloorDb = -140.0f;

    SpectrumAnalyser() noexcept;

    // Drains the queue into the history; only the newest 4096 samples survive.
    void pull(DisplayQueue& queue) noexcept;
    // One frame of the history into the levels (fast rise, slow fall).
    void compute(SpectrumFft& shared) noexcept;
    // Level for drawing at frequency f: power mean over about a twelfth of an
    // octave either side, tilted +3 dB per octave about 1 kHz so pink noise is flat.
    float levelAt(float frequency, double sampleRate) const noexcept;

    const std::array<float, kBins>& getLevels() const noexcept { return levels; }

private:
    std::array<float, kHistory> history {}; // ring of the most recent samples
    int writeIndex = 0;                     // next ring slot to write
    std::array<float, kBins> levels;        // smoothed bin levels, dB
    std::array<float, kBins> powers;        // 10^(level / 10) of each bin, for levelAt
};

} // namespace kvm
