// The Master Assistant as the processor drives it: capture under a running
// audio thread, the job thread, collecting and applying the result.
#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

using namespace kvm;

namespace
{
constexpr const char* kNotEnough = "Assistant: not enough audio - play the loudest part of the song for 10-30 s";

std::array<float, kNumParams> snapshot(MasterProcessor& processor)
{
    std::array<float, kNumParams> values {};
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = processor.getRawValues()[i]->load();
    return values;
}

// Polls as the editor's timer would until the job reports; "" on timeout.
juce::String waitForNotice(MasterProcessor& processor, double timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < end)
    {
        const auto notice = processor.pollAssistant();
        if (notice.isNotEmpty())
            return notice;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// Feeds a stretch of a stereo file in blocks of a fixed size.
void play(MasterProcessor& processor, const kvmtest::StereoAudio& audio, size_t start, size_t count, int block)
{
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, block);
    for (size_t pos = start; pos + static_cast<size_t>(block) <= start + count; pos += static_cast<size_t>(block))
    {
        std::copy_n(audio.left.data() + pos, block, buffer.getWritePointer(0));
        std::copy_n(audio.right.data() + pos, block, buffer.getWritePointer(1));
        processor.processBlock(buffer, midi);
    }
}

void setParameter(MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    p->setValueNotifyingHost(p->convertTo0to1(value));
}
} // namespace

TEST(AssistantProtocol, CaptureUnderARunningAudioThreadIsOneContiguousRun)
{
    MasterProcessor processor;
    processor.prepareToPlay(48000.0, 512);

    // Every input sample carries its position exactly (k / 2^24 is exact in float).
    std::atomic<bool> running { true };
    std::thread audio([&] {
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer(2, 2048);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> sizes(1, 2048);
        uint32_t counter = 0;
        while (running.load())
        {
            const int n = sizes(rng);
            juce::AudioBuffer<float> block(buffer.getArrayOfWritePointers(), 2, n);
            for (int i = 0; i < n; ++i, ++counter)
            {
                const float v = static_cast<float>(counter % (1u << 24)) / static_cast<float>(1u << 24);
                block.setSample(0, i, v);
                block.setSample(1, i, -v);
            }
            processor.processBlock(block, midi);
        }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    processor.startCapture();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    processor.finishCapture();
    const int captured = processor.getCapturedSampleCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running.store(false);
    audio.join();

    EXPECT_EQ(processor.getCaptureState(), CaptureState::idle);
    ASSERT_GT(captured, 1000);
    EXPECT_EQ(processor.getCapturedSampleCount(), captured); // nothing appended after the stop
    const auto& left = processor.getCaptureLeft();
    const auto& right = processor.getCaptureRight();
    const float step = 1.0f / static_cast<float>(1u << 24);
    for (int i = 1; i < captured; ++i)
    {
        ASSERT_EQ(left[i] - left[i - 1], step) << i;
        ASSERT_EQ(right[i], -left[i]) << i;
    }
    EXPECT_NEAR(processor.getCapturedSeconds(), captured / 48000.0, 0.05);
}

TEST(AssistantProtocol, TooShortACaptureChangesNothing)
{
    MasterProcessor processor;
    processor.prepareToPlay(48000.0, 4800);
    const auto before = snapshot(processor);

    processor.startCapture();
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 4800);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    for (int block = 0; block < 15; ++block) // 1.5 s
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 4800; ++i)
                buffer.setSample(ch, i, dist(rng));
        processor.processBlock(buffer, midi);
    }

    processor.stopAndAnalyse(); // no audio thread answers: the stop times out
    EXPECT_TRUE(processor.isAssistantBusy());
    processor.startCapture(); // ignored while busy
    EXPECT_EQ(processor.getCaptureState(), CaptureState::idle);
    processor.stopAndAnalyse(); // nothing to stop

    EXPECT_EQ(waitForNotice(processor, 60.0), kNotEnough);
    EXPECT_FALSE(processor.isAssistantBusy());
    EXPECT_EQ(processor.getCaptureLeft().size(), 0);
    EXPECT_EQ(processor.getCaptureRight().size(), 0);
    EXPECT_EQ(snapshot(processor), before);
    EXPECT_EQ(processor.pollAssistant(), "");

    // Collected: a new capture may start.
    processor.startCapture();
    EXPECT_EQ(processor.getCaptureState(), CaptureState::capturing);
}

TEST(AssistantProtocol, ResultOnMusicChangesOnlyTheListedParameters)
{
    const auto audio = kvmtest::decodeOgg(kvmtest::musicFiles()[0]);
    ASSERT_GT(audio.size(), static_cast<size_t>(audio.rate * 25.0));

    MasterProcessor processor;
    const int step = static_cast<int>(audio.rate / 10.0); // one loudness step per block
    processor.prepareToPlay(audio.rate, step);
    // Values the proposal must not touch, away from their defaults.
    for (const auto& [id, value] : { std::pair { "balance", 0.2f }, { "outGain", -1.0f }, { "excOn", 1.0f },
                                     { "img1Width", 80.0f }, { "deqOn", 1.0f }, { "mb2Solo", 1.0f } })
        setParameter(processor, id, value);
    setParameter(processor, "maxOn", 0.0f);
    const auto before = snapshot(processor);

    processor.startCapture();
    play(processor, audio, static_cast<size_t>(audio.rate * 3.0), static_cast<size_t>(audio.rate * 20.0), step);
    ASSERT_GT(processor.published.outIntegrated.load(), -99.0f);
    processor.stopAndAnalyse();

    const auto notice = waitForNotice(processor, 300.0);
    ASSERT_TRUE(notice.startsWith("Assistant: ")) << notice;
    EXPECT_FALSE(notice.endsWith("10-30 s")) << notice;

    // The subsonic filter too: this song carries infrasonic energy (a tenth
    // of its power lies below 15 Hz), for which the Assistant switches it on.
    const std::set<std::string> listed {
        "inGain", "subsonic", "eqOn", "stabOn", "stabAmount", "stabSpeed", "stabTilt", "glueOn", "glueThreshold",
        "glueRatio", "glueAttack", "glueRelease", "glueMakeup", "glueScHpf", "glueMix", "mbOn", "mbMix",
        "imgOn", "imgMonoBass", "maxOn", "maxGain", "maxCeiling", "maxRelease", "maxMode", "maxTruePeak", "maxLink"
    };
    const auto after = snapshot(processor);
    for (size_t i = 0; i < after.size(); ++i)
    {
        const std::string id = kParamIds[i];
        const bool band = (id.rfind("eq", 0) == 0 && id.size() > 2 && std::isdigit(static_cast<unsigned char>(id[2])))
                          || (id.rfind("mb", 0) == 0 && id.size() > 2 && std::isdigit(static_cast<unsigned char>(id[2])));
        if (listed.count(id) == 0 && ! band)
        {
            EXPECT_EQ(after[i], before[i]) << id;
        }
    }
    EXPECT_EQ(after[static_cast<size_t>(index(ParamIndex::maxOn))], 1.0f);
    EXPECT_EQ(after[static_cast<size_t>(index(ParamIndex::mb2Solo))], 0.0f);

    // The loudness measurement starts over at the next block.
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> small(2, 64);
    small.clear();
    processor.processBlock(small, midi);
    EXPECT_LE(processor.published.outIntegrated.load(), -99.0f);
}

TEST(AssistantProtocol, DestroyingWhileTheJobRunsWaitsForIt)
{
    const auto audio = kvmtest::decodeOgg(kvmtest::musicFiles()[0]);
    ASSERT_GT(audio.size(), static_cast<size_t>(audio.rate * 15.0));

    auto processor = std::make_unique<MasterProcessor>();
    processor->prepareToPlay(audio.rate, 1024);
    processor->startCapture();
    play(*processor, audio, 0, static_cast<size_t>(audio.rate * 12.0), 1024);
    processor->stopAndAnalyse();
    ASSERT_TRUE(processor->isAssistantBusy());
    processor.reset(); // joins the job; the sanitizer build checks for leaks and races
    SUCCEED();
}

// A proposal that switched the subsonic filter on (the Assistant heard DC or
// infrasonic energy) sets it; otherwise, or where the user's filter already
// sits higher, the user's setting stays.
TEST(AssistantProtocol, ApplyingAProposalRaisesTheSubsonicFilterOnlyWhenItWasSwitchedOn)
{
    MasterProcessor processor;
    AssistantResult result;
    result.ok = true;
    fillSettings(processor.getRawValues(), result.settings);
    const auto subsonic = [&] { return processor.getRawValues()[static_cast<size_t>(index(ParamIndex::subsonic))]->load(); };

    processor.applyResult(result);
    EXPECT_EQ(subsonic(), 10.0f);

    result.settings.input.subsonic = 20.0f;
    processor.applyResult(result);
    EXPECT_EQ(subsonic(), 20.0f);

    setParameter(processor, "subsonic", 30.0f);
    processor.applyResult(result);
    EXPECT_EQ(subsonic(), 30.0f);
}
