// The song as the audio thread takes it from the decode-ahead ring: every
// frame in order and none twice, a seek or a loop heard from exactly the
// frame asked for, and a song at another rate converted as the render
// layer's resampler converts it.
#include "AppTestSupport.h"

#include "app/SongStream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace kvm;

namespace
{

constexpr double kRate = 44100.0;

std::unique_ptr<io::AudioFileReader> openReader(const juce::File& file)
{
    io::ReadLimits limits;
    limits.exactLength = false;
    io::ReadError error;
    auto reader = io::AudioFileReader::open(file.getFullPathName().toStdString(), limits, error);
    EXPECT_NE(reader, nullptr) << error.message;
    return reader;
}

// Pulls `n` frames as the audio thread would, in device blocks; the frames,
// and the song position each block started at.
struct Pulled
{
    std::vector<float> left, right;
    std::vector<double> positions;
    bool ended = false;
};

Pulled pull(app::SongStream& stream, size_t n, int block = 512)
{
    Pulled p;
    std::vector<float> l(static_cast<size_t>(block)), r(static_cast<size_t>(block));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.left.size() < n && ! p.ended && std::chrono::steady_clock::now() < giveUp)
    {
        double position = 0.0;
        const int want = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), n - p.left.size()));
        const int got = stream.pull(l.data(), r.data(), want, position, p.ended);
        if (got == 0 && ! p.ended)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the reader catches up
            continue;
        }
        p.positions.push_back(position);
        p.left.insert(p.left.end(), l.begin(), l.begin() + got);
        p.right.insert(p.right.end(), r.begin(), r.begin() + got);
    }
    return p;
}

class SongStreamTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = kvmtest::makeUniqueTempFolder("kvm-stream");
        apptest::rampSignal(static_cast<size_t>(3.3 * kRate), left, right);
        song = folder.getChildFile("ramp.wav");
        ASSERT_TRUE(apptest::writeFloatWav(song, left, right, kRate));
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder, song;
    std::vector<float> left, right;
};

} // namespace

TEST_F(SongStreamTest, PlaysEveryFrameOnceAndEndsAtTheLast)
{
    app::SongStream stream;
    stream.setOutputRate(kRate);
    stream.setSource(openReader(song), 0);
    const auto p = pull(stream, left.size() + 5000);
    ASSERT_TRUE(p.ended);
    ASSERT_EQ(p.left.size(), left.size());
    EXPECT_EQ(p.left, left);
    EXPECT_EQ(p.right, right);
    // Each device block knows the frame it started at.
    for (size_t k = 0; k < p.positions.size(); ++k)
        EXPECT_DOUBLE_EQ(p.positions[k], 512.0 * static_cast<double>(k));
}

TEST_F(SongStreamTest, SeeksAndLoopsFromExactlyTheFrameAsked)
{
    app::SongStream stream;
    stream.setOutputRate(kRate);
    stream.setSource(openReader(song), 0);
    pull(stream, 20000);

    // A seek drops what was read ahead: the next frame is the one asked for.
    stream.seek(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto p = pull(stream, 3000);
    ASSERT_EQ(p.left.size(), 3000u);
    EXPECT_DOUBLE_EQ(p.positions.front(), 100000.0);
    EXPECT_TRUE(std::equal(p.left.begin(), p.left.end(), left.begin() + 100000));

    // A loop of 7000 frames played three times over, from its start.
    const int64_t loopStart = 50000, loopEnd = 57000;
    stream.setLoop(loopStart, loopEnd, true);
    stream.seek(loopStart);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p = pull(stream, 21000, 333);
    ASSERT_EQ(p.left.size(), 21000u);
    for (size_t i = 0; i < p.left.size(); ++i)
        ASSERT_EQ(p.left[i], left[static_cast<size_t>(loopStart) + i % 7000]) << "frame " << i;

    // Off again: from the playhead on to the song's end, no more rounds.
    stream.setLoop(loopStart, loopEnd, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p = pull(stream, left.size());
    ASSERT_TRUE(p.ended);
    ASSERT_FALSE(p.left.empty());
    const auto first = static_cast<size_t>(p.positions.front());
    EXPECT_EQ(p.left.size(), left.size() - first);
    EXPECT_TRUE(std::equal(p.left.begin(), p.left.end(), left.begin() + static_cast<std::ptrdiff_t>(first)));
}

TEST_F(SongStreamTest, ConvertsToTheDeviceRateAsTheResamplerDoes)
{
    // What the render layer's converter makes of the whole song at once.
    std::string error;
    auto converter = io::Resampler::create(kRate, 48000.0, 2, error);
    ASSERT_NE(converter, nullptr) << error;
    const auto outLength = converter->outputLength(static_cast<int64_t>(left.size()));
    std::vector<float> wantLeft(static_cast<size_t>(outLength) + 4096), wantRight(wantLeft.size());
    const float* in[2] = { left.data(), right.data() };
    float* out[2] = { wantLeft.data(), wantRight.data() };
    int64_t made = converter->process(in, static_cast<int>(left.size()), out, static_cast<int>(wantLeft.size()));
    for (int n = 1; n > 0 && made < outLength;)
    {
        float* rest[2] = { wantLeft.data() + made, wantRight.data() + made };
        n = converter->process(nullptr, 0, rest, static_cast<int>(wantLeft.size() - static_cast<size_t>(made)));
        made += n;
    }
    ASSERT_EQ(made, outLength);

    app::SongStream stream;
    stream.setOutputRate(48000.0);
    stream.setSource(openReader(song), 0);
    const auto p = pull(stream, static_cast<size_t>(outLength) + 5000);
    ASSERT_TRUE(p.ended);
    ASSERT_EQ(static_cast<int64_t>(p.left.size()), outLength);
    float worst = 0.0f;
    for (size_t i = 0; i < p.left.size(); ++i)
        worst = std::max({ worst, std::abs(p.left[i] - wantLeft[i]), std::abs(p.right[i] - wantRight[i]) });
    // The converter fed in blocks gives what it gives in one piece, to float rounding.
    EXPECT_LT(worst, 1.0e-6f);
    // Positions in frames of the song: block k starts at k * 512 device frames.
    EXPECT_NEAR(p.positions[10], 10.0 * 512.0 * kRate / 48000.0, 1.0e-6);
}
