/*
 * Measures a stream of left and right samples: loudness, true peak, sample peak, RMS and, on
 * request, octave bands. prepare resets the running values and must come first, process adds one
 * block at a time, and finish brings out the last true peaks. measureFile runs this whole sequence
 * over an opened file, always with the bands on.
 */
#include "render/StreamMeasure.h"

#include "dsp/Levels.h"

#include <algorithm>
#include <cmath>

namespace kvm::render
{

void StreamMeasure::prepare(double sampleRate, bool bands_, bool oneChannel_)
{
    withBands = bands_;
    oneChannel = oneChannel_;
    squares = 0.0;
    squaresCount = 0;
    meter.prepare(sampleRate);
    if (withBands)
        bands.prepare(sampleRate);
    tpLeft.reset();
    tpRight.reset();
    truePeak = samplePeak = 0.0f;
    momentaryMax = shortTermMax = -100.0f;
    // The list belongs to the caller and is emptied here, so it holds the steps of one stream
    // only.
    if (steps != nullptr)
        steps->clear();
}

void StreamMeasure::process(const float* left, const float* right, int numSamples)
{
    if (withBands)
        bands.process(left, right, numSamples);
    // Scratch space that both channels use in turn, so the left peaks must be read before the
    // right ones are pushed.
    peaks.resize(static_cast<size_t>(std::max(numSamples, 0)));
    float peak = truePeak, sample = samplePeak;
    tpLeft.push(left, peaks.data(), numSamples);
    for (int i = 0; i < numSamples; ++i)
        peak = std::max(peak, peaks[static_cast<size_t>(i)]), sample = std::max(sample, std::abs(left[i]));
    tpRight.push(right, peaks.data(), numSamples);
    for (int i = 0; i < numSamples; ++i)
        peak = std::max(peak, peaks[static_cast<size_t>(i)]), sample = std::max(sample, std::abs(right[i]));
    truePeak = peak;
    samplePeak = sample;
    double sum = 0.0;
    for (int i = 0; i < numSamples; ++i)
        sum += static_cast<double>(left[i]) * left[i];
    if (! oneChannel)
        for (int i = 0; i < numSamples; ++i)
            sum += static_cast<double>(right[i]) * right[i];
    squares += sum;
    // Counts samples, not frames: 4096 frames add 8192 for two channels and 4096 for one. The same
    // signal passed twice therefore has the same RMS as one channel.
    squaresCount += static_cast<int64_t>(numSamples) * (oneChannel ? 1 : 2);

    // Feed the meter step by step so that every momentary value is seen.
    int done = 0;
    while (done < numSamples)
    {
        // Cutting at the meter's next step matters because a block can span several: 8192 frames
        // at 48 kHz last about 171 ms, more than one 100 ms step.
        const int n = std::min(numSamples - done, meter.samplesToNextStep());
        if (meter.process(left + done, oneChannel ? nullptr : right + done, n))
        {
            momentaryMax = std::max(momentaryMax, meter.momentary);
            // The provisional values of the first 3 s cover less than a window.
            if (meter.shortTermComplete())
                shortTermMax = std::max(shortTermMax, meter.shortTerm);
            if (steps != nullptr)
                steps->push_back(meter.momentary);
        }
        done += n;
    }
}

void StreamMeasure::finish()
{
    // Silence pushes the last real samples through the interpolators, whose peaks would otherwise
    // be missed.
    for (int i = 0; i < 2 * TruePeakInterpolator::kTapsPerPhase; ++i)
        truePeak = std::max({ truePeak, tpLeft.push(0.0f), tpRight.push(0.0f) });
}

float StreamMeasure::truePeakDb() const
{
    // The sample peak is a lower bound, so the result cannot fall below samplePeakDb.
    return static_cast<float>(gainToDb(static_cast<double>(std::max(truePeak, samplePeak))));
}

float StreamMeasure::rmsDb() const
{
    // Avoids a division by zero and the logarithm of zero for empty or silent streams. A mean
    // square of 0.25 gives about -6.0 dB.
    if (squaresCount <= 0 || squares <= 0.0)
        return -120.0f;
    return static_cast<float>(std::max(-120.0, 10.0 * std::log10(squares / static_cast<double>(squaresCount))));
}

float StreamMeasure::samplePeakDb() const
{
    return static_cast<float>(gainToDb(static_cast<double>(samplePeak)));
}

bool measureFile(InputFile& in, StreamMeasure& measure, bool oneChannel, const std::function<void(double)>& done,
                 const std::atomic<bool>* cancel)
{
    constexpr int block = 8192;
    juce::AudioBuffer<float> buffer(in.channels, block);
    measure.prepare(in.rate, true, oneChannel && in.channels == 1);
    for (int64_t pos = 0; pos < in.length; pos += block)
    {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
            return false;
        // The last block may be short: 20000 frames are read as 8192, 8192 and 3616.
        const int n = static_cast<int>(std::min<int64_t>(block, in.length - pos));
        if (! readInput(in, buffer, n, pos))
            return false;
        measure.process(buffer.getReadPointer(0), buffer.getReadPointer(in.channels - 1), n);
        if (done)
            done(static_cast<double>(n) / in.rate);
    }
    measure.finish();
    return true;
}

} // namespace kvm::render
