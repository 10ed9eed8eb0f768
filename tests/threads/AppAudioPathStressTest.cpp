// The app's audio path with every thread at once, built with
// ThreadSanitizer: a device thread plays the song through the processor
// from the decode-ahead ring, the message thread seeks, loops, pauses,
// switches songs and device rates, and the reader thread decodes and
// converts beside them. Any data race ends the run with a report; the checks
// catch frames that a race-free program could still mix up.
#include "app/SongPlayer.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace kvm;

namespace
{

class StressDevice final : public juce::AudioIODevice
{
public:
    explicit StressDevice(double r) : juce::AudioIODevice("stress", "test"), rate(r) {}
    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 256 }; }
    int getDefaultBufferSize() override { return 256; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return 256; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    double rate;
};

std::unique_ptr<io::AudioFileReader> open(const std::string& path)
{
    io::ReadLimits limits;
    limits.exactLength = false;
    io::ReadError error;
    return io::AudioFileReader::open(path, limits, error);
}

} // namespace

TEST(AppAudioPathStress, DeviceReaderAndMessageThreadsTogether)
{
    const auto songs = kvmtest::musicFiles();
    MasterProcessor processor;
    app::SongStream stream;
    app::SongPlayer player(processor, stream);
    StressDevice device44(44100.0), device48(48000.0);
    player.audioDeviceAboutToStart(&device44);
    stream.setSource(open(songs[0]), 0);
    player.setPlaying(true);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> pauseDevice { false }, devicePaused { false };
    std::thread deviceThread([&] {
        std::vector<float> l(256), r(256);
        float* outputs[2] = { l.data(), r.data() };
        while (! stop)
        {
            if (pauseDevice)
            {
                devicePaused = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            devicePaused = false;
            player.audioDeviceIOCallbackWithContext(nullptr, 0, outputs, 2, 256, {});
            for (const float x : l)
                ASSERT_TRUE(std::isfinite(x));
            ++blocks;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    // At least 4 s and a thousand device blocks: a sanitizer build processes
    // a block many times slower, so the count, not the clock, ends the run
    // there (the cap only stops a device thread that no longer runs).
    const auto start = std::chrono::steady_clock::now();
    const auto busy = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::minutes(5) && (elapsed < std::chrono::seconds(4) || blocks.load() <= 1000);
    };
    for (int round = 0; busy(); ++round)
    {
        switch (round % 8)
        {
            case 0: stream.seek(44100 * (round % 11)); break;
            case 1: stream.setLoop(22050, 88200 + 100 * round, round % 3 != 0); break;
            case 2: player.setPlaying(! player.isPlaying()); break;
            case 3: stream.setSource(open(songs[static_cast<size_t>(round / 8) % songs.size()]), 44100 * (round % 5)); break;
            case 4:
            {
                // A new device rate: the device stops, the player prepares, it runs again.
                pauseDevice = true;
                while (! devicePaused)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                player.audioDeviceStopped();
                player.audioDeviceAboutToStart(round % 16 == 4 ? &device48 : &device44);
                pauseDevice = false;
                break;
            }
            case 5: (void) player.getPosition(), (void) player.takeEnded(); break;
            case 6: player.setLiveInput(round % 24 == 6); break;
            default: player.setLiveInput(false), player.setPlaying(true); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    stop = true;
    deviceThread.join();
    EXPECT_GT(blocks.load(), 1000);
}
