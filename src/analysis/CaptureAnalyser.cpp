/*
 * Feeds each block to a loudness meter, a band analyser and two true-peak interpolators, and
 * assembles their readings on request; prepare must come first, since it sets the rate and clears
 * the running state.
 */
#include "analysis/CaptureAnalyser.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

void CaptureAnalyser::prepare(double newSampleRate)
{
    sampleRate = newSampleRate;
    // The fallback rate only gives the filters something valid to be designed for; result() still
    // sees the rejected rate and returns an empty measurement.
    meter.prepare(sampleRate > 0.0 ? sampleRate : 48000.0);
    bands.prepare(sampleRate > 0.0 ? sampleRate : 48000.0);
    peakLeft.reset();
    peakRight.reset();
    peak = 0.0f;
    std::fill(std::begin(tail), std::end(tail), 0.0f);
    count = 0;
}

void CaptureAnalyser::process(const float* left, const float* right, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;
    meter.process(left, right, numSamples);
    bands.process(left, right, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        peak = std::max(peak, std::max(peakLeft.push(left[i]), peakRight.push(right[i])));
        // `count` advances only after the loop, so count + i is the frame's index since prepare
        // and the ring carries on across blocks.
        tail[(count + i) % kTail] = std::max(std::abs(left[i]), std::abs(right[i]));
    }
    count += numSamples;
}

CaptureAnalysis CaptureAnalyser::result() const noexcept
{
    CaptureAnalysis result;
    if (count <= 0 || !(sampleRate > 0.0))
        return result;

    // The estimates lag by a few samples; the last samples count with their
    // sample peak, as a meter that stops there reads them.
    float finalPeak = peak;
    // Recordings shorter than the ring have filled only `count` slots.
    const int last = static_cast<int>(std::min<int64_t>(count, kTail));
    for (int k = 1; k <= last; ++k)
        finalPeak = std::max(finalPeak, tail[(count - k) % kTail]);

    result.integrated = meter.integrated;
    result.range = meter.range;
    // The meter reports -100 when no block has passed its -70 gate, so silence is not ok.
    result.ok = result.integrated > -70.0f;
    result.truePeak = gainToDb(finalPeak);
    result.curve = bands.bandLevels(true);
    result.seconds = static_cast<double>(count) / sampleRate;
    return result;
}

} // namespace kvm
