// TO TARGET: the maximizer gain follows the measured loudness one to one.
#include "core/MasterProcessor.h"

#include <gtest/gtest.h>

#include <random>

using namespace kvm;

namespace
{
// The tests write the published loudness directly, so most of them need no audio.
struct ToTargetFixture : ::testing::Test
{
    MasterProcessor processor;

    float get(const char* id) { return processor.getParameters().getRawParameterValue(id)->load(); }
    // Takes a real value such as dB or LUFS and converts it, because setValueNotifyingHost expects
    // 0 to 1.
    void set(const char* id, float value)
    {
        auto* p = processor.getParameters().getParameter(id);
        p->setValueNotifyingHost(p->convertTo0to1(value));
    }
};
} // namespace

TEST_F(ToTargetFixture, SetsTheGainThatMovesTheMeasurementToTheTarget)
{
    // The expected gain is gain + target - measured, held within 0 to 24 dB. Row two gives 4 - 14
    // + 16.5 = 6.5; row three gives -4 and ends at 0; row four gives 35 and ends at 24.
    struct Case
    {
        float measured, target, gain, expectedGain;
        const char* notice;
    };
    const Case cases[] = {
        { -20.0f, -14.0f, 0.0f, 6.0f,
          "Maximizer gain 0.0 -> 6.0 dB (measured -20.0 LUFS, target -14.0). Loudness meter restarted" },
        { -16.5f, -14.0f, 4.0f, 6.5f,
          "Maximizer gain 4.0 -> 6.5 dB (measured -16.5 LUFS, target -14.0). Loudness meter restarted" },
        // Louder than the target by more than the current gain: never negative.
        { -8.0f, -14.0f, 2.0f, 0.0f,
          "Maximizer gain 2.0 -> 0.0 dB (measured -8.0 LUFS, target -14.0). Loudness meter restarted" },
        // More than the maximizer can give.
        { -40.0f, -8.0f, 3.0f, 24.0f,
          "Maximizer gain 3.0 -> 24.0 dB (measured -40.0 LUFS, target -8.0). Loudness meter restarted" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.notice);
        set("targetLufs", c.target);
        set("maxGain", c.gain);
        processor.published.outIntegrated.store(c.measured);
        EXPECT_EQ(processor.toTarget(), juce::String(c.notice));
        EXPECT_NEAR(get("maxGain"), c.expectedGain, 1e-4f);
    }
}

TEST_F(ToTargetFixture, SwitchesTheMaximizerOn)
{
    set("maxOn", 0.0f);
    // Target and gain keep their defaults here; the expected 6 dB is the step from -20 to -14
    // LUFS.
    processor.published.outIntegrated.store(-20.0f);
    processor.toTarget();
    EXPECT_EQ(get("maxOn"), 1.0f);
    EXPECT_NEAR(get("maxGain"), 6.0f, 1e-4f);
}

TEST_F(ToTargetFixture, NothingMeasuredOnlyAsksToPlay)
{
    set("maxOn", 0.0f);
    set("maxGain", 3.0f);
    // -100 stands for no measurement, so toTarget must return before it touches the switch or the
    // gain.
    processor.published.outIntegrated.store(-100.0f);
    EXPECT_EQ(processor.toTarget(), "Play the song first so the loudness can be measured");
    EXPECT_EQ(get("maxOn"), 0.0f);
    EXPECT_NEAR(get("maxGain"), 3.0f, 1e-4f);
}

TEST_F(ToTargetFixture, RestartsTheLoudnessMeasurement)
{
    // At 48 kHz a block of 4800 samples lasts 100 ms, so the loop feeds 3 seconds of noise.
    processor.prepareToPlay(48000.0, 4800);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> buffer(2, 4800);
    // The fixed seed makes every run use the same noise.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    // Whole 100 ms steps, so the small block below cannot complete another step.
    for (int block = 0; block < 30; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 4800; ++i)
                buffer.setSample(ch, i, dist(rng));
        processor.processBlock(buffer, midi);
    }
    // Makes sure a loudness was measured; otherwise the final check would hold without any
    // restart.
    ASSERT_GT(processor.published.outIntegrated.load(), -99.0f);

    processor.toTarget();
    // 64 silent samples last about 1.3 ms, so the low reading comes from discarded history and not
    // from new audio.
    juce::AudioBuffer<float> small(2, 64);
    small.clear();
    processor.processBlock(small, midi);
    EXPECT_LE(processor.published.outIntegrated.load(), -99.0f);
}
