#include "analysis/OctaveBandAnalyser.h"

#include "analysis/LoudnessMeter.h"
#include "dsp/Levels.h"
#include "dsp/TruePeakInterpolator.h"

#include <algorithm>
#include <cmath>

namespace kvm
{

double OctaveBandAnalyser::bandFrequency(int band, double fs) noexcept
{
    // The design itself keeps the frequency within 10 Hz .. 0.49 fs.
    return std::min(static_cast<double>(kTonalBandCentres[static_cast<size_t>(band)]), 0.45 * fs);
}

void OctaveBandAnalyser::prepare(double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    for (int b = 0; b < kNumTonalBands; ++b)
    {
        for (Biquad& s : bands[b])
        {
            designBandPass(s, sampleRate, bandFrequency(b, sampleRate), kBandQ);
            s.reset();
        }
        energy[b] = 0.0;
    }
    count = 0;
}

void OctaveBandAnalyser::process(const float* left, const float* right, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Sample-major so that the ten independent band recursions overlap.
    for (int i = 0; i < numSamples; ++i)
    {
        const float m = (left[i] + right[i]) * 0.5f;
        for (int b = 0; b < kNumTonalBands; ++b)
        {
            const double y = static_cast<double>(bands[b][1].process(bands[b][0].process(m)));
            energy[b] += y * y;
        }
    }
    count += numSamples;
}

TonalCurve OctaveBandAnalyser::bandLevels(bool normalise) const noexcept
{
    const double n = static_cast<double>(std::max<int64_t>(count, 1));
    TonalCurve levels {};
    for (int b = 0; b < kNumTonalBands; ++b)
        levels[static_cast<size_t>(b)] = static_cast<float>(10.0 * std::log10(energy[b] / n + 1.0e-14));
    if (normalise)
        normaliseCurve(levels);
    return levels;
}

CaptureAnalysis analyseCapture(const float* left, const float* right, int numSamples, double sampleRate) noexcept
{
    CaptureAnalysis result;
    if (numSamples <= 0 || !(sampleRate > 0.0))
        return result;

    LoudnessMeter meter;
    meter.prepare(sampleRate);
    OctaveBandAnalyser bands;
    bands.prepare(sampleRate);
    TruePeakInterpolator peakLeft;
    TruePeakInterpolator peakRight;

    constexpr int kChunk = 4096;
    float peak = 0.0f;
    for (int start = 0; start < numSamples; start += kChunk)
    {
        const int len = std::min(kChunk, numSamples - start);
        meter.process(left + start, right + start, len);
        bands.process(left + start, right + start, len);
        for (int i = start; i < start + len; ++i)
            peak = std::max(peak, std::max(peakLeft.push(left[i]), peakRight.push(right[i])));
    }
    // The estimates lag by a few samples; the last samples count with their
    // sample peak, as a meter that stops there reads them.
    for (int i = std::max(numSamples - TruePeakInterpolator::kLatency, 0); i < numSamples; ++i)
        peak = std::max(peak, std::max(std::abs(left[i]), std::abs(right[i])));

    result.integrated = meter.integrated;
    result.range = meter.range;
    result.ok = result.integrated > -70.0f;
    result.truePeak = gainToDb(peak);
    result.curve = bands.bandLevels(true);
    result.seconds = static_cast<double>(numSamples) / sampleRate;
    return result;
}

} // namespace kvm
