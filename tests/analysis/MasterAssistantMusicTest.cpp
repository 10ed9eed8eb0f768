// The assistant's proposal on real songs: played through a fresh chain, the
// loudest 30 s must land on the target loudness, and the summary must predict
// what the chain actually delivers.
#include "analysis/LoudnessMeter.h"
#include "analysis/MasterAssistant.h"
#include "analysis/TargetStyles.h"
#include "dsp/MasterChain.h"
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

// The 30 s (or the whole song if shorter) with the most energy, in 1 s steps.
kvmtest::StereoAudio loudest30Seconds(const kvmtest::StereoAudio& song)
{
    const auto second = static_cast<size_t>(song.rate);
    const size_t length = std::min(song.size(), 30 * second);
    size_t best = 0;
    double bestEnergy = -1.0;
    for (size_t start = 0; start + length <= song.size(); start += second)
    {
        double energy = 0.0;
        for (size_t i = start; i < start + length; ++i)
            energy += static_cast<double>(song.left[i]) * song.left[i] + static_cast<double>(song.right[i]) * song.right[i];
        if (energy > bestEnergy)
        {
            bestEnergy = energy;
            best = start;
        }
    }
    kvmtest::StereoAudio part;
    part.rate = song.rate;
    part.left.assign(song.left.begin() + static_cast<long>(best), song.left.begin() + static_cast<long>(best + length));
    part.right.assign(song.right.begin() + static_cast<long>(best), song.right.begin() + static_cast<long>(best + length));
    return part;
}

// Integrated loudness of the passage played through the chain with these settings.
float renderedLoudness(const kvmtest::StereoAudio& audio, const kvm::EngineSettings& settings)
{
    auto chain = std::make_unique<kvm::MasterChain>();
    chain->updateSettings(settings);
    chain->prepare(audio.rate, 2048);
    std::vector<float> left = audio.left, right = audio.right;
    kvm::LoudnessMeter meter;
    meter.prepare(audio.rate);
    const int n = static_cast<int>(left.size());
    for (int start = 0; start < n; start += 2048)
    {
        const int len = std::min(2048, n - start);
        float* channels[2] = { left.data() + start, right.data() + start };
        chain->process(channels, 2, len, nullptr);
        meter.process(channels[0], channels[1], len);
    }
    return meter.integrated;
}

float statedLoudness(const std::string& text)
{
    const auto pos = text.find(" -> ");
    EXPECT_NE(pos, std::string::npos) << text;
    return pos == std::string::npos ? 0.0f : std::strtof(text.c_str() + pos + 4, nullptr);
}

} // namespace

TEST(MasterAssistantOnMusic, ProposalLandsOnTheTargetLoudness)
{
    const auto files = kvmtest::musicFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files)
    {
        const auto song = kvmtest::decodeOgg(file);
        ASSERT_GT(song.size(), static_cast<size_t>(10.0 * song.rate)) << "could not decode " << file;
        const auto passage = loudest30Seconds(song);

        for (const float target : { -14.0f, -9.0f })
        {
            SCOPED_TRACE(testing::Message() << file << ", target " << target);
            const kvm::AssistantResult r = kvm::runAssistant(passage.left.data(), passage.right.data(),
                                                             static_cast<int>(passage.size()), passage.rate,
                                                             kvm::EngineSettings {}, kvm::builtInCurve(kvm::balanced), target);
            ASSERT_TRUE(r.ok) << r.text;
            const float measured = renderedLoudness(passage, r.settings);
            EXPECT_NEAR(measured, target, 1.0f) << r.text;
            EXPECT_NEAR(statedLoudness(r.text), measured, 0.5f) << r.text;
        }
    }
}
