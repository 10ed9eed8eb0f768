// The chain strip: tiles and their value texts, clicks on tiles and dots, and
// reordering by dragging, through real mouse events on the editor's window.
#include "analysis/TargetStyles.h"
#include "ui/EditorWindow.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kvm;
using namespace kvmtest;

namespace
{
void setReal(MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    p->setValueNotifyingHost(p->getNormalisableRange().convertTo0to1(value));
}

juce::StringArray labels(const ChainStrip& strip)
{
    juce::StringArray result;
    for (const auto& item : strip.getItems())
        result.add(item.label);
    return result;
}

ChainOrder order(std::initializer_list<int> codes)
{
    ChainOrder result {};
    std::copy(codes.begin(), codes.end(), result.begin());
    return result;
}

// Two seconds of a bass-heavy two-tone signal through the processor from a
// fresh start; the output's left channel.
std::vector<float> render(MasterProcessor& processor)
{
    constexpr int block = 512, blocks = 188;
    processor.prepareToPlay(48000.0, block);
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < block; ++i)
        {
            const double t = (b * block + i) / 48000.0;
            const auto x = static_cast<float>(0.5 * std::sin(2.0 * juce::MathConstants<double>::pi * 80.0 * t)
                                              + 0.2 * std::sin(2.0 * juce::MathConstants<double>::pi * 3000.0 * t));
            buffer.setSample(0, i, x);
            buffer.setSample(1, i, x);
        }
        processor.processBlock(buffer, midi);
        out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + block);
    }
    return out;
}

// EQ boosts the bass by 12 dB and Glue compresses hard: their order is audible.
void setUpOrderSensitiveChain(MasterProcessor& processor)
{
    setReal(processor, "eqOn", 1.0f);
    setReal(processor, "eq1Gain", 12.0f);
    setReal(processor, "glueOn", 1.0f);
    setReal(processor, "glueThreshold", -30.0f);
}
} // namespace

TEST(ChainStripTiles, TenTilesInTheProcessorsOrderEveryPitch142Point8)
{
    MasterProcessor processor;
    {
        // A fresh processor's order word has no top bit: the default order.
        ChainStrip strip(processor);
        EXPECT_EQ(labels(strip).joinIntoString(" "), "INPUT EQ STABILIZE DYN EQ GLUE DYNAMICS EXCITER IMAGER MAXIMIZER OUTPUT");
    }

    processor.setChainOrder(order({ 6, 5, 4, 3, 2, 1, 0 }));
    ChainStrip strip(processor);
    strip.setBounds(12, 54, 1416, 44);
    EXPECT_EQ(labels(strip).joinIntoString(" "), "INPUT IMAGER EXCITER DYNAMICS GLUE DYN EQ STABILIZE EQ MAXIMIZER OUTPUT");

    const auto& items = strip.getItems();
    ASSERT_EQ(items.size(), 10u);
    for (size_t i = 0; i < items.size(); ++i)
    {
        EXPECT_NEAR(items[i].bounds.getX(), 142.8f * static_cast<float>(i), 1e-3f) << i;
        EXPECT_NEAR(items[i].bounds.getWidth(), 130.8f, 1e-3f);
        EXPECT_EQ(items[i].bounds.getHeight(), 44.0f);
    }
    EXPECT_EQ(items[1].key, "m6");
    EXPECT_EQ(items[1].powerParameter, "imgOn");
    EXPECT_EQ(items[1].page, 2);
    EXPECT_EQ(items[4].key, "m3");
    EXPECT_EQ(items[4].page, 1);
    EXPECT_EQ(items[8].powerParameter, "maxOn");
    EXPECT_EQ(items[8].page, 1);
    EXPECT_TRUE(items[0].powerParameter.isEmpty());
    EXPECT_EQ(items[9].page, -1);
}

TEST(ChainStripTiles, ValueTextsFollowParametersAndReadouts)
{
    MasterProcessor processor;
    ChainStrip strip(processor);
    auto& published = processor.published;
    const auto text = [&](const char* key) {
        for (const auto& item : strip.getItems())
            if (item.key == key)
                return strip.valueText(item);
        return juce::String("no tile");
    };

    EXPECT_EQ(text("input"), "0.0 dB");
    EXPECT_EQ(text("output"), "-- LUFS");
    EXPECT_EQ(text("m0"), "0 bands");
    EXPECT_EQ(text("m2"), "0.0 dB");
    EXPECT_EQ(text("m3"), "0.0 dB");

    setReal(processor, "inGain", 3.0f);
    published.outShortTerm = -12.34f;
    setReal(processor, "maxGain", 4.0f);
    published.maxGr = 1.5f;
    setReal(processor, "eq2Gain", 3.0f);
    setReal(processor, "eq5Gain", -0.04f); // within 0.05 of zero: not counted
    setReal(processor, "targetStyle", 2.0f);
    published.dynEqGain[0] = 1.0f;
    published.dynEqGain[2] = -3.0f;
    published.glueGr = 2.04f;
    published.dynamicsGr[1] = 4.0f;
    published.dynamicsGr[2] = 2.5f;
    setReal(processor, "excMode", 3.0f);
    setReal(processor, "imgMonoBass", 120.0f);

    EXPECT_EQ(text("input"), "+3.0 dB");
    EXPECT_EQ(text("output"), "-12.3 LUFS");
    EXPECT_EQ(text("max"), "+4.0  GR 1.5");
    EXPECT_EQ(text("m0"), "1 band");
    EXPECT_EQ(text("m1"), juce::String(styleName(2)));
    EXPECT_EQ(text("m2"), "-3.0 dB");
    EXPECT_EQ(text("m3"), "-2.0 dB");
    EXPECT_EQ(text("m4"), "-4.0 dB");
    EXPECT_EQ(text("m5"), "Triode");
    EXPECT_EQ(text("m6"), "Mono < 120");

    setReal(processor, "inGain", -2.5f);
    setReal(processor, "eq3Gain", -1.0f);
    setReal(processor, "imgMonoBass", 20.0f);
    published.correlation = 0.5f;
    EXPECT_EQ(text("input"), "-2.5 dB");
    EXPECT_EQ(text("m0"), "2 bands");
    EXPECT_EQ(text("m6"), "Corr 0.50");

    // A switched-off stage shows "off" instead of its value.
    const auto& eq = strip.getItems()[1];
    setReal(processor, "eqOn", 1.0f);
    EXPECT_TRUE(strip.isOn(eq));
    setReal(processor, "eqOn", 0.0f);
    EXPECT_FALSE(strip.isOn(eq));
    EXPECT_TRUE(strip.isOn(strip.getItems()[0])); // INPUT has no switch
}

namespace
{
struct StripFixture : WindowFixture
{
    ChainStrip& strip() { return panel().getChainStrip(); }
    const ChainItem& tile(int i) { return strip().getItems()[static_cast<size_t>(i)]; }
    juce::Point<float> centreOf(int i) { return tile(i).bounds.getCentre(); }
    juce::Point<float> dotOf(int i) { return tile(i).bounds.getTopLeft() + juce::Point<float>(12.0f, 13.0f); }
};
} // namespace

TEST_F(StripFixture, ADotClickSwitchesTheStageAndATileClickOpensAndFlashesItsSection)
{
    panel().showPage(2);
    setParameter("eqOn", 1.0f);
    mouse.click(strip(), dotOf(1));
    EXPECT_LT(parameter("eqOn").getValue(), 0.5f);
    EXPECT_EQ(panel().getPage(), 2);         // the dot opens nothing
    EXPECT_TRUE(panel().getHighlightedKey().isEmpty());
    mouse.click(strip(), dotOf(1));
    EXPECT_GT(parameter("eqOn").getValue(), 0.5f);

    struct Case { int tile; const char* key; int expectedPage; };
    const Case cases[] { { 1, "m0", 0 }, { 0, "input", 0 }, { 8, "max", 1 }, { 9, "output", 1 }, { 7, "m6", 2 }, { 4, "m3", 1 } };
    for (const auto& c : cases)
    {
        mouse.click(strip(), centreOf(c.tile));
        EXPECT_EQ(panel().getPage(), c.expectedPage) << c.key;
        EXPECT_EQ(panel().getHighlightedKey(), c.key);
        EXPECT_FLOAT_EQ(panel().getHighlightStrength(), 1.0f);
    }

    // The flash fades in 25 ticks.
    for (int i = 0; i < 12; ++i)
        panel().tick();
    EXPECT_NEAR(panel().findSection("m3")->getHighlight(), 0.52f, 0.011f);
    for (int i = 0; i < 13; ++i)
        panel().tick();
    EXPECT_NEAR(panel().getHighlightStrength(), 0.0f, 1e-5f);
    EXPECT_NEAR(panel().findSection("m3")->getHighlight(), 0.0f, 0.011f);
}

TEST_F(StripFixture, FourPixelsIsAClickAndFiveStartADrag)
{
    panel().showPage(2);
    const auto from = centreOf(1);
    mouse.drag(strip(), from, from + juce::Point<float>(4.0f, 0.0f), 1);
    EXPECT_EQ(panel().getHighlightedKey(), "m0"); // a click
    EXPECT_EQ(panel().getPage(), 0);

    panel().showPage(2);
    mouse.drag(strip(), from, from + juce::Point<float>(-4.4f, 3.0f), 1);
    EXPECT_EQ(panel().getPage(), 0); // rounds to 4: still a click

    panel().showPage(2);
    mouse.drag(strip(), from, from + juce::Point<float>(5.0f, 0.0f), 1);
    EXPECT_EQ(panel().getPage(), 2); // a drag onto itself: no click, no change
    EXPECT_EQ(processor.getChainOrder(), defaultChainOrder());
    EXPECT_FALSE(strip().isDragging());
    EXPECT_EQ(strip().getDropIndex(), -1);
}

TEST_F(StripFixture, DraggingAModuleMovesItToTheDropSlotAndTheAudioFollows)
{
    setUpOrderSensitiveChain(processor);
    const auto before = render(processor);

    int changes = 0;
    strip().onOrderChanged = [&] { ++changes; };
    mouse.drag(strip(), centreOf(1), centreOf(4)); // EQ onto GLUE
    EXPECT_EQ(processor.getChainOrder(), order({ 1, 2, 3, 0, 4, 5, 6 }));
    EXPECT_EQ(strip().getOrder(), processor.getChainOrder());
    EXPECT_EQ(labels(strip()).joinIntoString(" "), "INPUT STABILIZE DYN EQ GLUE EQ DYNAMICS EXCITER IMAGER MAXIMIZER OUTPUT");
    EXPECT_EQ(changes, 1);

    const auto after = render(processor);
    MasterProcessor reference;
    setUpOrderSensitiveChain(reference);
    reference.setChainOrder(order({ 1, 2, 3, 0, 4, 5, 6 }));
    const auto expected = render(reference);
    ASSERT_EQ(after.size(), expected.size());
    double moved = 0.0;
    for (size_t i = 0; i < after.size(); ++i)
    {
        ASSERT_EQ(after[i], expected[i]) << "sample " << i; // the same engine state, bit for bit
        moved = std::max(moved, static_cast<double>(std::abs(after[i] - before[i])));
    }
    EXPECT_GT(moved, 0.05); // and audibly not the old order

    // Left of all modules goes to slot 0, right of all to slot 6.
    mouse.drag(strip(), centreOf(5), { 130.0f, 22.0f }); // DYNAMICS left of the first module
    EXPECT_EQ(processor.getChainOrder(), order({ 4, 1, 2, 3, 0, 5, 6 }));
    mouse.drag(strip(), centreOf(1), centreOf(8)); // onto MAXIMIZER: past the last module
    EXPECT_EQ(processor.getChainOrder(), order({ 1, 2, 3, 0, 5, 6, 4 }));
    EXPECT_EQ(changes, 3);

    // Fixed tiles do not drag.
    for (int fixed : { 0, 8, 9 })
    {
        mouse.drag(strip(), centreOf(fixed), centreOf(3));
        EXPECT_EQ(processor.getChainOrder(), order({ 1, 2, 3, 0, 5, 6, 4 })) << fixed;
    }
    EXPECT_EQ(changes, 3);
}

TEST_F(StripFixture, TheTickPicksUpAnOrderSetElsewhereButNotDuringADrag)
{
    processor.setChainOrder(order({ 3, 1, 2, 0, 4, 5, 6 }));
    panel().tick();
    EXPECT_EQ(tile(1).label, "GLUE");

    // Hold a tile, change the order from elsewhere: the held strip keeps its tiles.
    mouse.press(strip(), centreOf(2));
    processor.setChainOrder(defaultChainOrder());
    panel().tick();
    EXPECT_EQ(tile(1).label, "GLUE");
    mouse.release(strip(), centreOf(2));
    panel().tick();
    EXPECT_EQ(tile(1).label, "EQ");
}
