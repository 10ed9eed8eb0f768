// Each analysis display drawn from fixed inputs, against golden images
// (bound: kGoldenTolerance levels per channel and pixel). The inputs go in
// the way the processor hands them over: display queues, meter steps,
// published values and parameters.
#include "DisplayFixtures.h"
#include "core/MasterProcessor.h"
#include "dsp/Equaliser.h"
#include "ui/UiSupport.h"
#include "ui/displays/LevelMeters.h"
#include "ui/displays/LoudnessHistory.h"
#include "ui/displays/LoudnessPanel.h"
#include "ui/displays/SpectrumDisplay.h"
#include "ui/displays/StereoScope.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvm;
using namespace kvmtest;

namespace
{
constexpr int kTicks = 24;       // enough ticks for every smoothed value to settle
constexpr int kTickSamples = 4096;
} // namespace

TEST(DisplayGolden, SpectrumOfPinkNoiseThroughAKnownEq)
{
    MasterProcessor processor;
    // The EQ: low cut at 30 Hz, +4 dB at 180 Hz, -5 dB at 1.8 kHz (Q 2), a +3 dB high shelf.
    setParameter(processor, "eqHpf", 30.0f);
    setParameter(processor, "eq2Gain", 4.0f);
    setParameter(processor, "eq4Gain", -5.0f);
    setParameter(processor, "eq4Q", 2.0f);
    setParameter(processor, "eq6Gain", 3.0f);
    // Stabilizer and dynamic EQ at work, band D1 without a range (dimmed), target "Pop".
    setParameter(processor, "stabOn", 1.0f);
    setParameter(processor, "deqOn", 1.0f);
    setParameter(processor, "deq3Range", -6.0f);
    setParameter(processor, "deq4Range", 4.0f);
    setParameter(processor, "targetStyle", 1.0f);
    const float stabGains[] { 1.5f, 1.0f, 0.5f, 0.0f, -0.5f, -1.0f, 0.5f, 1.0f, -1.5f, -2.0f };
    for (size_t k = 0; k < 10; ++k)
        processor.published.stabGain[k].store(stabGains[k]);
    processor.published.dynEqGain[2].store(-3.5f);
    processor.published.dynEqGain[3].store(1.5f);

    // The output is the input through the engine's own equaliser.
    EngineSettings settings;
    fillSettings(processor.getRawValues(), settings);
    Equaliser eq;
    eq.prepare(48000.0);
    eq.updateSettings(settings.eq);

    SpectrumDisplay display(processor);
    display.setSize(580, 284);
    display.setSelectedEqBand(3);
    for (int tick = 0; tick < kTicks; ++tick)
    {
        auto input = pinkNoise(kTickSamples, 100 + tick);
        auto left = input, right = input;
        eq.process(left.data(), right.data(), kTickSamples);
        processor.inputDisplay.write(input.data(), kTickSamples);
        processor.outputDisplay.write(left.data(), kTickSamples);
        display.update();
    }
    EXPECT_TRUE(display.isTargetShown());
    EXPECT_TRUE(matchesGolden("display-spectrum", renderComponent(display)));
}

TEST(DisplayGolden, LoudnessHistoryOfAKnownRamp)
{
    MasterProcessor processor;
    LoudnessHistory history(processor);
    history.setSize(380, 284);

    // 60 s: the output rises from -36 to -9 LUFS, the momentary wobbles
    // around it, the input rises from -24 to -18 and both are silent from
    // 20 s to 26 s; the Maximizer starts reducing at 30 s, up to 8 dB.
    for (int i = 0; i < 600; ++i)
    {
        const float t = static_cast<float>(i) / 600.0f;
        MeterTick step;
        const bool silent = i >= 200 && i < 260;
        step.outShortTerm = silent ? -100.0f : -36.0f + 27.0f * t;
        step.outMomentary = silent ? -100.0f : step.outShortTerm + 2.5f * std::sin(static_cast<float>(i) * 0.4f);
        step.inShortTerm = silent ? -100.0f : -24.0f + 6.0f * t;
        step.maxGr = std::max(0.0f, (t - 0.5f) * 16.0f);
        step.truePeakDb = -3.0f;
        processor.meterTicks.push(step);
    }
    history.update();
    EXPECT_EQ(history.getWritten(), 600);
    EXPECT_TRUE(matchesGolden("display-history-30s", renderComponent(history)));

    // All 120 s: the lines stop where the data ends, 60 s back.
    for (int notch = 0; notch < 10; ++notch)
        history.zoom(false);
    EXPECT_DOUBLE_EQ(history.getSpanSeconds(), 120.0);
    EXPECT_TRUE(matchesGolden("display-history-120s", renderComponent(history)));
}

TEST(DisplayGolden, ScopeOfMonoUncorrelatedAndPolarityInvertedSignals)
{
    struct Case
    {
        const char* name;
        float correlation; // what the engine publishes for such a signal
        int mode;          // 0 mono, 1 uncorrelated, 2 inverted
    };
    for (const auto& c : { Case { "display-scope-mono", 1.0f, 0 }, Case { "display-scope-uncorrelated", 0.0f, 1 },
                           Case { "display-scope-inverted", -1.0f, 2 } })
    {
        SCOPED_TRACE(c.name);
        MasterProcessor processor;
        StereoScope scope(processor);
        scope.setSize(196, 284);
        const auto a = whiteNoise(StereoScope::kRingSize, 7, 0.4f);
        const auto b = whiteNoise(StereoScope::kRingSize, 8, 0.4f);
        std::vector<float> left(a), right(a);
        for (size_t i = 0; i < right.size(); ++i)
            right[i] = c.mode == 0 ? a[i] : c.mode == 1 ? b[i] : -a[i];
        processor.leftDisplay.write(left.data(), static_cast<int>(left.size()));
        processor.rightDisplay.write(right.data(), static_cast<int>(right.size()));
        processor.published.correlation.store(c.correlation);
        for (int tick = 0; tick < kTicks; ++tick)
            scope.update();
        EXPECT_TRUE(matchesGolden(c.name, renderComponent(scope)));
    }
}

TEST(DisplayGolden, MetersAtMinus3AndMinus10DbfsWithAHeldPeak)
{
    LevelMeters meters;
    meters.setSize(62, 276);
    // The output peaked at -4 dBFS once and has played at -10 since; the
    // input plays at -3; 6 dB of gain reduction.
    meters.update(decibelsToGain(-3.0f), decibelsToGain(-4.0f), 6.0f);
    for (int tick = 0; tick < 12; ++tick)
        meters.update(decibelsToGain(-3.0f), decibelsToGain(-10.0f), 6.0f);
    EXPECT_NEAR(meters.getInputLevel(), -3.0f, 1e-4);
    EXPECT_NEAR(meters.getOutputLevel(), -10.0f, 1e-4);
    EXPECT_NEAR(meters.getOutputHold(), -4.0f, 1e-4);
    EXPECT_TRUE(matchesGolden("display-meters", renderComponent(meters)));
}

TEST(DisplayGolden, LoudnessPanelMeasuredAndEmpty)
{
    MasterProcessor processor;
    LoudnessPanel panel(processor);
    panel.setSize(166, 284);
    panel.update();
    EXPECT_TRUE(matchesGolden("display-loudness-empty", renderComponent(panel)));

    // On target within 1 LU (teal); a true peak over the -1 dB ceiling (red).
    auto& published = processor.published;
    published.outIntegrated.store(-13.6f);
    published.outShortTerm.store(-12.8f);
    published.outMomentary.store(-11.9f);
    published.outRange.store(5.4f);
    published.truePeakMaxDb.store(-0.8f);
    published.inIntegrated.store(-21.3f);
    panel.update();
    EXPECT_TRUE(matchesGolden("display-loudness-measured", renderComponent(panel)));
}
