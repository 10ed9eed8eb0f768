#pragma once

// Plays the song (or, as a mode of its own, the device's input) through the
// app's MasterProcessor on the audio device's thread, as a DAW's track plays
// through the plug-in. Its audio callback allocates nothing and takes no
// lock: the song comes from the SongStream's ring, the transport is atomics.
#include "app/SongStream.h"

#include "core/MasterProcessor.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace kvm::app
{

class SongPlayer final : public juce::AudioIODeviceCallback
{
public:
    SongPlayer(MasterProcessor& processor, SongStream& stream);

    // Message thread.
    void setPlaying(bool shouldPlay) noexcept { playing.store(shouldPlay); }
    bool isPlaying() const noexcept { return playing.load(); }
    // The device's input instead of the song; the song pauses.
    void setLiveInput(bool on) noexcept;
    bool isLiveInput() const noexcept { return liveInput.load(); }
    // Frame of the song that the last block played started at.
    double getPosition() const noexcept { return position.load(); }
    void setPosition(double frame) noexcept { position.store(frame); }
    // The song's last frame has played since the last call.
    bool takeEnded() noexcept { return ended.exchange(false); }
    // Audio callbacks so far: a device that stops calling has gone.
    uint64_t getCallbackCount() const noexcept { return callbacks.load(); }
    bool isPrepared() const noexcept { return prepared.load(); }
    double getDeviceRate() const noexcept { return deviceRate.load(); }
    int getDeviceBlockSize() const noexcept { return deviceBlock.load(); }
    // The device stopped without the app asking (a server shut down, a card
    // unplugged) since the last call.
    bool takeUnexpectedStop() noexcept { return stoppedUnexpectedly.exchange(false); }
    // Set while the app itself closes or changes the device.
    void expectStop(bool expected) noexcept { expectingStop.store(expected); }

    // The device's callbacks.
    void audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                          int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError(const juce::String& message) override;

private:
    MasterProcessor& processor;
    SongStream& stream;
    juce::AudioBuffer<float> work;        // two channels of `capacity` frames, sized before the device starts
    int capacity = 0;                     // frames per processor call
    juce::MidiBuffer midi;                // empty; the processor clears it
    std::atomic<bool> prepared { false }; // the processor is prepared for the running device
    std::atomic<bool> playing { false };
    std::atomic<bool> liveInput { false };
    std::atomic<bool> ended { false };
    std::atomic<bool> expectingStop { false };
    std::atomic<bool> stoppedUnexpectedly { false };
    std::atomic<double> position { 0.0 };
    std::atomic<double> deviceRate { 0.0 };
    std::atomic<int> deviceBlock { 0 };
    std::atomic<uint64_t> callbacks { 0 };
};

} // namespace kvm::app
