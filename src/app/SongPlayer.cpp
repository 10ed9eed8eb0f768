/*
 * Turns each device buffer into processed sound: it is cut into chunks that fit `work`, each chunk
 * is filled from the device's input, the stream or silence, run through the processor in place and
 * copied to the outputs. The other methods only set atomics that the callback reads, or that it
 * and the device leave for the app to collect. Until audioDeviceAboutToStart has sized the buffer
 * and prepared the processor, the callback gives silence.
 */
#include "app/SongPlayer.h"

#include <algorithm>

namespace kvm::app
{

SongPlayer::SongPlayer(MasterProcessor& p, SongStream& s) : processor(p), stream(s)
{
}

void SongPlayer::setLiveInput(bool on) noexcept
{
    // Turning live input off doesn't start the song again: `playing` stays false until
    // setPlaying(true).
    if (on)
        playing.store(false);
    liveInput.store(on);
}

void SongPlayer::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                                  int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    callbacks.fetch_add(1, std::memory_order_relaxed);
    // This acquire pairs with the release at the end of audioDeviceAboutToStart, so a callback
    // that sees true also sees the new `work` and `capacity`.
    if (! prepared.load(std::memory_order_acquire))
    {
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                std::fill_n(outputs[ch], numSamples, 0.0f);
        return;
    }

    const bool live = liveInput.load(std::memory_order_relaxed);
    for (int done = 0; done < numSamples;)
    {
        // With a capacity of 512, a buffer of 1200 frames goes through as 512, 512 and 176.
        const int m = std::min(numSamples - done, capacity);
        float* left = work.getWritePointer(0);
        float* right = work.getWritePointer(1);
        if (live)
        {
            const float* inL = numInputs > 0 ? inputs[0] : nullptr;
            // A single input channel feeds both sides.
            const float* inR = numInputs > 1 ? inputs[1] : inL;
            if (inL != nullptr)
                std::copy_n(inL + done, m, left);
            else
                std::fill_n(left, m, 0.0f);
            if (inR != nullptr)
                std::copy_n(inR + done, m, right);
            else
                std::fill_n(right, m, 0.0f);
        }
        else if (playing.load(std::memory_order_relaxed))
        {
            double from = 0.0;
            bool last = false;
            const int got = stream.pull(left, right, m, from, last);
            // When the stream has too little ready, the rest is silence and `playing` stays on, so
            // the song carries on once blocks arrive.
            std::fill(left + got, left + m, 0.0f);
            std::fill(right + got, right + m, 0.0f);
            if (got > 0)
                position.store(from, std::memory_order_relaxed);
            if (last)
            {
                playing.store(false, std::memory_order_relaxed);
                ended.store(true, std::memory_order_release);
            }
        }
        else
        {
            std::fill_n(left, m, 0.0f);
            std::fill_n(right, m, 0.0f);
            // Blocks read before a seek go now, so that play starts at once.
            double unused = 0.0;
            bool last = false;
            stream.pull(left, right, 0, unused, last);
        }

        // This buffer refers to `work`'s own channels, so the processor's result is what `left`
        // and `right` hold afterwards.
        juce::AudioBuffer<float> block(work.getArrayOfWritePointers(), 2, m);
        processor.processBlock(block, midi);

        // One output gets the mean, so equal sides keep their level: 0.8 and 0.8 give 0.8.
        if (numOutputs == 1 && outputs[0] != nullptr)
            for (int i = 0; i < m; ++i)
                outputs[0][done + i] = 0.5f * (left[i] + right[i]);
        else
            for (int ch = 0; ch < numOutputs; ++ch)
                if (outputs[ch] != nullptr)
                {
                    if (ch < 2)
                        std::copy_n(ch == 0 ? left : right, m, outputs[ch] + done);
                    else
                        std::fill_n(outputs[ch] + done, m, 0.0f);
                }
        done += m;
    }
}

void SongPlayer::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    prepared.store(false);
    const double rate = device->getCurrentSampleRate() > 0.0 ? device->getCurrentSampleRate() : 48000.0;
    const int block = std::max(device->getCurrentBufferSizeSamples(), 1);
    // Some devices deliver more than they announce; the callback splits those.
    capacity = std::max(block, 256);
    work.setSize(2, capacity, false, true, false);
    processor.setRateAndBufferSizeDetails(rate, capacity);
    processor.prepareToPlay(rate, capacity);
    stream.setOutputRate(rate);
    deviceRate.store(rate);
    deviceBlock.store(block);
    stoppedUnexpectedly.store(false);
    prepared.store(true, std::memory_order_release);
}

void SongPlayer::audioDeviceStopped()
{
    prepared.store(false);
    // An expected stop must be announced through expectStop before the device closes, or it is
    // reported as unexpected.
    if (! expectingStop.load())
        stoppedUnexpectedly.store(true);
}

void SongPlayer::audioDeviceError(const juce::String&)
{
    stoppedUnexpectedly.store(true);
}

} // namespace kvm::app
