// The app's audio path allocates nothing and takes no lock: the device's
// callback plays the song from the decode-ahead ring through the real
// MasterProcessor while the message thread seeks, loops, pauses and switches
// to live input and back, and the reader thread decodes beside it. Counted on
// the callback's thread through the replaced operator new, malloc and
// pthread entry points.
#include "AppTestSupport.h"

#include "app/SongPlayer.h"

#include "support/AllocationCounter.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kvm;

namespace
{

// A device that is only its numbers: the test calls the callback itself.
class FakeDevice final : public juce::AudioIODevice
{
public:
    FakeDevice(double r, int b) : juce::AudioIODevice("fake", "test"), rate(r), block(b) {}
    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return { "L", "R" }; }
    juce::Array<double> getAvailableSampleRates() override { return { rate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { block }; }
    int getDefaultBufferSize() override { return block; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return true; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return block; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 3; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    double rate;
    int block;
};

} // namespace

TEST(PlayerAudioPath, CallbackAllocatesNothingAndTakesNoLockWhileTheTransportMoves)
{
    const auto folder = kvmtest::makeUniqueTempFolder("kvm-player");
    struct Cleanup { juce::File f; ~Cleanup() { f.deleteRecursively(); } } cleanup { folder };
    // Real music at 44.1 kHz, played on a 48 kHz device: the reader converts.
    const auto song = folder.getChildFile("song.flac");
    ASSERT_TRUE(apptest::cutMusic(song, 30.0, 12.0));

    MasterProcessor processor;
    app::SongStream stream;
    app::SongPlayer player(processor, stream);
    FakeDevice device(48000.0, 480);
    player.audioDeviceAboutToStart(&device);
    io::ReadLimits limits;
    io::ReadError error;
    stream.setSource(io::AudioFileReader::open(song.getFullPathName().toStdString(), limits, error), 0);
    player.setPlaying(true);

    // The message thread's side: the transport in every state, over and over.
    std::atomic<bool> stop { false };
    std::thread transport([&] {
        for (int round = 0; ! stop; ++round)
        {
            switch (round % 6)
            {
                case 0: stream.seek(44100 * (round % 9)); break;
                case 1: stream.setLoop(44100, 3 * 44100, round % 4 == 1); break;
                case 2: player.setPlaying(false); break;
                case 3: player.setPlaying(true); break;
                case 4: player.setLiveInput(round % 12 == 4); break;
                default: player.setLiveInput(false), player.setPlaying(true); break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
    });

    std::vector<float> inL(480, 0.1f), inR(480, -0.1f), outL(480), outR(480);
    const float* inputs[2] = { inL.data(), inR.data() };
    float* outputs[2] = { outL.data(), outR.data() };
    size_t allocations = 0, locks = 0, loud = 0;
    for (int block = 0; block < 1500; ++block)
    {
        // Odd sizes too: the device may call with less than it announced.
        const int n = block % 7 == 3 ? 129 : 480;
        {
            kvmtest::AllocationScope allocationScope;
            kvmtest::LockScope lockScope;
            player.audioDeviceIOCallbackWithContext(inputs, 2, outputs, 2, n, {});
            allocations += allocationScope.count();
            locks += lockScope.count();
        }
        for (int i = 0; i < n; ++i)
            loud += std::abs(outL[static_cast<size_t>(i)]) > 1.0e-3f ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    stop = true;
    transport.join();

    EXPECT_EQ(allocations, 0u);
    if (kvmtest::countsLocks())
        EXPECT_EQ(locks, 0u);
    // It did play: the song came through the chain.
    EXPECT_GT(loud, 48000u);
}
