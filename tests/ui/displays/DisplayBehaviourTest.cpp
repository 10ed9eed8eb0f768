// What the loudness panel, the history, the scope and the meters show for the
// cases that matter: readings against target and ceiling, the history's
// lines and axis limits, the scope fed by the running processor, the meters'
// holds and colour zones.
#include "DisplayFixtures.h"
#include "core/MasterProcessor.h"
#include "ui/Style.h"
#include "ui/UiSupport.h"
#include "ui/displays/LevelMeters.h"
#include "ui/displays/LoudnessHistory.h"
#include "ui/displays/LoudnessPanel.h"
#include "ui/displays/SpectrumDisplay.h"
#include "ui/displays/StereoScope.h"

#include <gtest/gtest.h>

using namespace kvm;
using namespace kvmtest;

TEST(LoudnessPanel, ColoursTheReadingsAgainstTargetAndCeiling)
{
    struct Case
    {
        float integrated, target;
        juce::Colour expected;
    };
    const Case cases[] { { -13.0f, -14.0f, Palette::teal },   // exactly 1 LU above: on target
                         { -12.95f, -14.0f, Palette::orange }, // 1.05 above
                         { -15.0f, -14.0f, Palette::teal },   // exactly 1 LU below
                         { -15.2f, -14.0f, Palette::text },   // below
                         { -99.0f, -14.0f, Palette::textDim }, // nothing measured
                         { -100.0f, -24.0f, Palette::textDim } };
    for (const auto& c : cases)
        EXPECT_EQ(LoudnessPanel::integratedColour(c.integrated, c.target), c.expected) << c.integrated << " vs " << c.target;

    EXPECT_TRUE(LoudnessPanel::truePeakOver(-0.94f, -1.0f));
    EXPECT_FALSE(LoudnessPanel::truePeakOver(-0.96f, -1.0f));
    EXPECT_FALSE(LoudnessPanel::truePeakOver(-100.0f, -3.0f));
}

TEST(LoudnessHistory, AxisLimitsAndLinesThatStopOrBreak)
{
    MasterProcessor processor;
    LoudnessHistory history(processor);
    history.setSize(380, 284);
    const auto geo = history.geometry();
    // The axis is limited to -42..0 LUFS: targets beyond it sit on the edges.
    EXPECT_FLOAT_EQ(geo.yOf(-45.0f), geo.y0 + geo.ph);
    EXPECT_FLOAT_EQ(geo.yOf(3.0f), geo.y0);

    // 60 s of output, the input silent throughout.
    for (int i = 0; i < 600; ++i)
    {
        MeterTick step;
        step.outShortTerm = step.outMomentary = -20.0f;
        step.inShortTerm = -100.0f;
        processor.meterTicks.push(step);
    }
    history.update();
    EXPECT_TRUE(history.getInputShortTermLine().isEmpty()) << "a silent input draws no line along the bottom";

    // Over 120 s the line starts where the data does, 60 s back.
    for (int notch = 0; notch < 10; ++notch)
        history.zoom(false);
    const auto wide = history.geometry();
    const float oldest = wide.xOfStep(599);
    const auto line = history.getOutputShortTermLine().getBounds();
    EXPECT_NEAR(line.getX(), oldest - 1.1f, 0.2f); // the stroke's rounded end reaches half its width further
    EXPECT_NEAR(line.getRight(), wide.x0 + wide.pw + 1.1f, 0.2f);
}

TEST(SpectrumDisplay, TargetLineOnlyWhileTheOutputSounds)
{
    MasterProcessor processor;
    SpectrumDisplay display(processor);
    display.setSize(580, 284);
    display.update();
    EXPECT_FALSE(display.isTargetShown()) << "silent output";

    for (int tick = 0; tick < 12; ++tick)
    {
        const auto noise = pinkNoise(4096, tick, 0.1f);
        processor.outputDisplay.write(noise.data(), 4096);
        display.update();
    }
    EXPECT_TRUE(display.isTargetShown());
}

namespace
{
// Plays a stereo signal through the processor for about a second, so the
// display queues and the published correlation come from the engine.
void play(MasterProcessor& processor, const std::vector<float>& left, const std::vector<float>& right)
{
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (size_t start = 0; start + 512 <= left.size(); start += 512)
    {
        buffer.copyFrom(0, 0, left.data() + start, 512);
        buffer.copyFrom(1, 0, right.data() + start, 512);
        processor.processBlock(buffer, midi);
    }
}

bool isRed(juce::Colour c) { return c.getRed() > 150 && c.getGreen() < 110; }
} // namespace

TEST(StereoScope, CorrelationAndWidthOfMonoUncorrelatedAndInvertedSignals)
{
    struct Case
    {
        const char* name;
        int mode; // 0 mono, 1 uncorrelated, 2 inverted
        float correlation, correlationTolerance, width, widthTolerance;
    };
    const Case cases[] { { "mono", 0, 1.0f, 0.005f, 0.0f, 0.005f },
                         { "uncorrelated", 1, 0.0f, 0.1f, 0.5f, 0.05f },
                         { "inverted", 2, -1.0f, 0.005f, 1.0f, 0.005f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MasterProcessor processor;
        processor.prepareToPlay(48000.0, 512);
        const auto a = whiteNoise(48128, 11, 0.3f), b = whiteNoise(48128, 12, 0.3f);
        std::vector<float> right(a);
        for (size_t i = 0; i < right.size(); ++i)
            right[i] = c.mode == 0 ? a[i] : c.mode == 1 ? b[i] : -a[i];
        play(processor, a, right);

        StereoScope scope(processor);
        scope.setSize(196, 284);
        for (int tick = 0; tick < 24; ++tick)
            scope.update();
        EXPECT_NEAR(scope.getShownCorrelation(), c.correlation, c.correlationTolerance);
        EXPECT_NEAR(scope.getStereoWidth(), c.width, c.widthTolerance);
        if (c.mode != 1)
        {
            EXPECT_EQ(scope.readoutText(), c.mode == 0 ? "CORR 1.00   WIDTH 0%" : "CORR -1.00   WIDTH 100%");
        }

        // The bar runs from the centre: red to the left for negative correlation.
        const auto image = renderComponent(scope);
        const auto barLeftOfCentre = image.getPixelAt(60, 284 - 40 + 10);
        EXPECT_EQ(isRed(barLeftOfCentre), c.mode == 2) << barLeftOfCentre.toDisplayString(false);
    }
}

TEST(StereoScope, QuietMaterialIsMagnifiedNoFurtherThanAt005)
{
    struct Case
    {
        float amplitude, expectedShare; // of the radius that the loudest sample reaches
    };
    for (const auto& c : { Case { 0.01f, 0.19f }, Case { 0.05f, 0.95f }, Case { 0.5f, 0.95f } })
    {
        MasterProcessor processor;
        StereoScope scope(processor);
        scope.setSize(196, 284);
        std::vector<float> left(StereoScope::kRingSize, 0.0f);
        left[10] = c.amplitude;
        processor.leftDisplay.write(left.data(), StereoScope::kRingSize);
        processor.rightDisplay.write(left.data(), StereoScope::kRingSize);
        scope.update();
        EXPECT_NEAR(scope.getScale() * c.amplitude / scope.geometry().radius, c.expectedShare, 1e-4) << c.amplitude;
    }
}

namespace
{
// Whether segment `i` of a column of the 62 x 276 meters is lit, and its colour.
juce::Colour segmentColour(const juce::Image& image, int column, int i, bool growsDown)
{
    const int x = 2 + column * 20 + 9;
    const int y = growsDown ? 2 + 4 * i + 1 : 257 - 4 * i + 1;
    return image.getPixelAt(x, y);
}

bool isLit(juce::Colour c) { return std::max({ c.getRed(), c.getGreen(), c.getBlue() }) > 120; }
bool isOrange(juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 120 && c.getGreen() < 200 && c.getBlue() < 100; }
} // namespace

TEST(LevelMeters, ColourZonesAndTheFullReductionColumn)
{
    LevelMeters meters;
    meters.setSize(62, 276);
    for (int tick = 0; tick < 10; ++tick)
        meters.update(decibelsToGain(-3.0f), decibelsToGain(-10.0f), 30.0f);
    const auto image = renderComponent(meters);

    // 64 segments over -60..0 dBFS: -3 dBFS lights into the red zone (above -6).
    EXPECT_TRUE(isLit(segmentColour(image, 0, 60, false)));
    EXPECT_TRUE(isRed(segmentColour(image, 0, 60, false)));
    EXPECT_FALSE(isLit(segmentColour(image, 0, 62, false)));
    // -10 dBFS reaches the orange zone (-15..-6) and no further.
    EXPECT_TRUE(isOrange(segmentColour(image, 1, 52, false))) << segmentColour(image, 1, 52, false).toDisplayString(false);
    EXPECT_FALSE(isLit(segmentColour(image, 1, 58, false)));
    // 30 dB of reduction fills the whole GR column, down to its last segment.
    EXPECT_TRUE(isRed(segmentColour(image, 2, 63, true)));
}

TEST(LevelMeters, FreshAndIdleMetersShowNothingLit)
{
    LevelMeters meters;
    meters.setSize(62, 276);
    for (int ticks : { 0, 1, 100 })
    {
        for (int t = 0; t < ticks; ++t)
            meters.update(0.0f, 0.0f, 0.0f);
        const auto image = renderComponent(meters);
        for (int column = 0; column < 3; ++column)
            for (int i = 0; i < 64; ++i)
                ASSERT_FALSE(isLit(segmentColour(image, column, i, column == 2))) << "after " << ticks << " ticks, column " << column << " segment " << i;
    }
}

TEST(LevelMeters, APeakHoldsFor61TicksThenFollowsTheLevel)
{
    LevelMeters meters;
    meters.update(decibelsToGain(-6.0f), decibelsToGain(-6.0f), 0.0f);
    for (int tick = 0; tick < 60; ++tick)
        meters.update(decibelsToGain(-30.0f), decibelsToGain(-30.0f), 0.0f);
    EXPECT_NEAR(meters.getInputHold(), -6.0f, 1e-4);
    EXPECT_NEAR(meters.getInputLevel(), -30.0f, 1e-4); // the bar itself fell long ago
    meters.update(decibelsToGain(-30.0f), decibelsToGain(-30.0f), 0.0f);
    EXPECT_NEAR(meters.getInputHold(), -30.0f, 1e-4);
    EXPECT_NEAR(meters.getOutputHold(), -30.0f, 1e-4);

    // A louder peak takes the hold at once; silence reads -100 dB.
    meters.update(decibelsToGain(-1.0f), 0.0f, 0.0f);
    EXPECT_NEAR(meters.getInputHold(), -1.0f, 1e-4);
    EXPECT_NEAR(meters.getOutputLevel(), -31.2f, 1e-4);
}

TEST(LevelMeters, TakesThePeaksOnceAndAddsTheReductions)
{
    PublishedMeters published;
    published.inputPeak.store(0.5f);
    published.outputPeak.store(0.25f);
    published.glueGr.store(2.0f);
    published.maxGr.store(3.0f);
    published.dynamicsGr[0].store(1.0f);
    published.dynamicsGr[2].store(4.0f);
    LevelMeters meters;
    meters.update(published);
    EXPECT_EQ(published.inputPeak.load(), 0.0f);
    EXPECT_EQ(published.outputPeak.load(), 0.0f);
    EXPECT_NEAR(meters.getInputHold(), 20.0f * std::log10(0.5f), 1e-4);
    EXPECT_NEAR(meters.getOutputHold(), 20.0f * std::log10(0.25f), 1e-4);
    EXPECT_NEAR(meters.getReduction(), 9.0f, 1e-5); // glue + maximizer + the largest dynamics band
}
