// Real music pushed 12 dB into the maximizer in every character: no sample
// may pass the ceiling, and the true peak, measured independently by
// libebur128, may exceed it by at most 0.1 dB.
#include "dsp/Levels.h"
#include "dsp/Maximizer.h"
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct Ebur128Deleter
{
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

double independentTruePeakDb(const std::vector<float>& left, const std::vector<float>& right, double rate)
{
    std::unique_ptr<ebur128_state, Ebur128Deleter> state(ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_TRUE_PEAK));
    std::vector<float> interleaved(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i)
    {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    ebur128_add_frames_float(state.get(), interleaved.data(), left.size());
    double peak = 0.0;
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        double channelPeak = 0.0;
        ebur128_true_peak(state.get(), ch, &channelPeak);
        peak = std::max(peak, channelPeak);
    }
    return 20.0 * std::log10(std::max(peak, 1e-9));
}
} // namespace

TEST(MaximizerOnMusic, HoldsTheCeilingInEveryCharacter)
{
    const auto files = kvmtest::musicFiles();
    ASSERT_FALSE(files.empty());
    const auto music = kvmtest::decodeOgg(files.front());
    ASSERT_GT(music.size(), static_cast<size_t>(30.0 * music.rate)) << "could not decode " << files.front();

    // 40 s from the middle of the track is plenty and keeps the test quick.
    const size_t length = std::min(music.size(), static_cast<size_t>(40.0 * music.rate));
    const size_t start = (music.size() - length) / 2;

    constexpr float ceilingDb = -1.0f;
    const float ceiling = kvm::dbToGain(ceilingDb);
    const char* names[] = { "Transparent", "Balanced", "Loud", "Clip" };
    for (int mode = 0; mode < 4; ++mode)
    {
        SCOPED_TRACE(names[mode]);
        kvm::Maximizer maximizer;
        kvm::MaximizerSettings settings;
        settings.maxGain = 12.0f;
        settings.maxCeiling = ceilingDb;
        settings.maxMode = mode;
        settings.maxTruePeak = true;
        maximizer.updateSettings(settings);
        maximizer.prepare(music.rate);

        std::vector<float> left(music.left.begin() + static_cast<long>(start), music.left.begin() + static_cast<long>(start + length));
        std::vector<float> right(music.right.begin() + static_cast<long>(start), music.right.begin() + static_cast<long>(start + length));
        for (size_t pos = 0; pos < length; pos += 512)
            maximizer.process(left.data() + pos, right.data() + pos, static_cast<int>(std::min<size_t>(512, length - pos)));

        float samplePeak = 0.0f;
        for (size_t i = 0; i < length; ++i)
            samplePeak = std::max({ samplePeak, std::abs(left[i]), std::abs(right[i]) });
        EXPECT_LE(samplePeak, ceiling);
        // The music must really have been limited, not just passed through.
        EXPECT_GT(kvm::gainToDb(samplePeak), ceilingDb - 0.5f);
        EXPECT_LE(independentTruePeakDb(left, right, music.rate), ceilingDb + 0.1);
    }
}
