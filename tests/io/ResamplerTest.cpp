#include "io/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using kvm::io::Resampler;

constexpr double pi = 3.14159265358979323846;

struct RateCase
{
    double from, to;
    int inputBlock, outputBlock;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase>
{
};

// A 1 kHz sine (cosine on the right channel) comes out as the same sine at
// the new rate: same phase, same amplitude, and exactly outputLength frames,
// whatever the block sizes. The first and last 20 ms are left out of the
// comparison: there the sine starts and stops abruptly and the filter rings.
TEST_P(ResamplerRates, SineStaysInPhaseAndLengthIsExact)
{
    const auto c = GetParam();
    std::string error;
    auto resampler = Resampler::create(c.from, c.to, 2, error);
    ASSERT_NE(resampler, nullptr) << error;

    const double frequency = 1000.0, amplitude = 0.5;
    const int inputFrames = static_cast<int>(c.from * 3.0) + 17; // an odd length
    std::vector<float> left(static_cast<size_t>(inputFrames)), right(left.size());
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = static_cast<float>(amplitude * std::sin(2.0 * pi * frequency * static_cast<double>(i) / c.from));
        right[i] = static_cast<float>(amplitude * std::cos(2.0 * pi * frequency * static_cast<double>(i) / c.from));
    }

    std::vector<float> outLeft, outRight;
    std::vector<float> blockLeft(static_cast<size_t>(c.outputBlock)), blockRight(blockLeft.size());
    float* outputs[2] = { blockLeft.data(), blockRight.data() };
    auto collect = [&](int n) {
        outLeft.insert(outLeft.end(), blockLeft.begin(), blockLeft.begin() + n);
        outRight.insert(outRight.end(), blockRight.begin(), blockRight.begin() + n);
    };
    for (int at = 0; at < inputFrames; at += c.inputBlock)
    {
        const float* inputs[2] = { left.data() + at, right.data() + at };
        int n = resampler->process(inputs, std::min(c.inputBlock, inputFrames - at), outputs, c.outputBlock);
        collect(n);
        while (n == c.outputBlock)
            collect(n = resampler->process(inputs, 0, outputs, c.outputBlock));
    }
    int n = 0;
    do
        collect(n = resampler->process(nullptr, 0, outputs, c.outputBlock));
    while (n == c.outputBlock);

    ASSERT_EQ(static_cast<int64_t>(outLeft.size()), resampler->outputLength(inputFrames));
    EXPECT_EQ(resampler->outputLength(inputFrames), std::llround(inputFrames * c.to / c.from));

    // Bound: 1e-4 of full scale (-80 dB), far above libsoxr's very-high-quality
    // error and far below what a sample of misalignment would cause (0.07 at 1 kHz).
    const size_t skip = static_cast<size_t>(0.02 * c.to);
    double worst = 0.0;
    for (size_t i = skip; i + skip < outLeft.size(); ++i)
    {
        const double t = static_cast<double>(i) / c.to;
        worst = std::max(worst, std::abs(outLeft[i] - amplitude * std::sin(2.0 * pi * frequency * t)));
        worst = std::max(worst, std::abs(outRight[i] - amplitude * std::cos(2.0 * pi * frequency * t)));
    }
    EXPECT_LT(worst, 1e-4) << c.from << " -> " << c.to;
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RateCase { 96000, 44100, 4096, 1024 }, RateCase { 96000, 44100, 333, 4096 },
                                           RateCase { 44100, 48000, 1000, 700 }, RateCase { 48000, 96000, 512, 512 },
                                           RateCase { 88200, 48000, 2048, 100 }));

TEST(Resampler, RefusesWhatItCannotConvert)
{
    std::string error;
    EXPECT_EQ(Resampler::create(48000, 44100, 3, error), nullptr);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(Resampler::create(0, 44100, 2, error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(Resampler, EmptyInputGivesNoOutput)
{
    std::string error;
    auto resampler = Resampler::create(96000, 44100, 1, error);
    ASSERT_NE(resampler, nullptr) << error;
    float block[64];
    float* outputs[1] = { block };
    EXPECT_EQ(resampler->process(nullptr, 0, outputs, 64), 0);
    EXPECT_EQ(resampler->outputLength(0), 0);
}

} // namespace
