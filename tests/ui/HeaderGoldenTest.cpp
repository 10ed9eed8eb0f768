// Golden images of the chain strip, the header in each of its states and a
// Dynamics band strip, cut from the whole editor as the user sees it (bound:
// kGoldenTolerance per channel and pixel); and the band strip's meter.
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"
#include "ui/EditorWindow.h"

#include <gtest/gtest.h>

using namespace kvm;
using namespace kvmtest;

namespace
{
void setReal(MasterProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameters().getParameter(id);
    p->setValueNotifyingHost(p->getNormalisableRange().convertTo0to1(value));
}

juce::Image cut(MasterEditor& editor, juce::Rectangle<int> area)
{
    return renderComponent(editor).getClippedImage(area).createCopy();
}

const juce::Rectangle<int> headerArea { 0, 0, 1440, 46 };
const juce::Rectangle<int> stripArea { 12, 54, 1416, 44 };

void playInto(MasterProcessor& processor, double seconds)
{
    const auto song = decodeOgg(musicFiles()[0]);
    processor.prepareToPlay(song.rate, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (size_t at = 0; at + 512 <= static_cast<size_t>(seconds * song.rate); at += 512)
    {
        buffer.copyFrom(0, 0, song.left.data() + at, 512);
        buffer.copyFrom(1, 0, song.right.data() + at, 512);
        processor.processBlock(buffer, midi);
    }
}
} // namespace

TEST(HeaderGolden, EachStateMatchesItsGolden)
{
    struct Case
    {
        const char* name;
        std::function<void(MasterProcessor&, MainPanel&)> setUp;
    };
    const Case cases[] {
        { "header-normal", [](MasterProcessor&, MainPanel& panel) { panel.tick(); } },
        { "header-notice",
          [](MasterProcessor&, MainPanel& panel) {
              panel.tick();
              panel.showNotice("Reference \"Night Drive\": -9.8 LUFS, -0.4 dBTP, LRA 5.2 LU");
          } },
        { "header-compare",
          [](MasterProcessor& processor, MainPanel& panel) {
              setReal(processor, "bypass", 1.0f);
              setReal(processor, "gainMatch", 1.0f);
              processor.published.gainMatchDb = -4.3f;
              panel.tick();
          } },
        { "header-delta",
          [](MasterProcessor& processor, MainPanel& panel) {
              setReal(processor, "delta", 1.0f);
              setReal(processor, "gainMatch", 0.0f);
              processor.published.gainMatchDb = 2.5f;
              panel.tick();
          } },
        { "header-listening",
          [](MasterProcessor& processor, MainPanel& panel) {
              processor.prepareToPlay(44100.0, 512);
              processor.startCapture();
              playInto(processor, 12.5);
              panel.tick(); // blink 1: lit
          } },
        { "header-analysing",
          [](MasterProcessor& processor, MainPanel& panel) {
              processor.prepareToPlay(44100.0, 512);
              processor.startCapture();
              playInto(processor, 12.5);
              processor.stopAndAnalyse();
              panel.tick(); // the job takes far longer than this: still busy
              ASSERT_TRUE(processor.isAssistantBusy());
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MasterProcessor processor;
        MasterEditor editor(processor);
        editor.setSize(MainPanel::canvasWidth, MainPanel::canvasHeight);
        c.setUp(processor, editor.getPanel());
        EXPECT_TRUE(matchesGolden(c.name, cut(editor, headerArea)));
        while (processor.isAssistantBusy()) // let a job finish before its processor goes
        {
            juce::Thread::sleep(10);
            editor.getPanel().tick();
        }
    }
}

TEST_F(WindowFixture, ChainStripMatchesItsGoldensAtRestAndWhileDragging)
{
    processor.setChainOrder({ 0, 3, 1, 2, 4, 5, 6 });
    setParameter("glueOn", 1.0f);
    setParameter("imgOn", 1.0f);
    setParameter("excOn", 0.0f);
    auto& published = processor.published;
    published.glueGr = 1.8f;
    published.maxGr = 2.4f;
    published.outShortTerm = -9.6f;
    published.correlation = 0.82f;
    panel().tick();
    EXPECT_TRUE(matchesGolden("chain-strip", cut(*editor, stripArea)));

    // GLUE held and dragged over DYNAMICS: the tile follows the mouse and the
    // marker shows where it lands.
    auto& strip = panel().getChainStrip();
    const auto glue = strip.getItems()[2].bounds.getCentre();
    const auto dynamics = strip.getItems()[5].bounds.getCentre();
    mouse.press(strip, glue);
    mouse.moveHeld(strip, (glue + dynamics) / 2.0f);
    mouse.moveHeld(strip, dynamics);
    EXPECT_TRUE(strip.isDragging());
    EXPECT_EQ(strip.getDropIndex(), 5);
    EXPECT_TRUE(matchesGolden("chain-strip-dragging", cut(*editor, stripArea)));
    mouse.release(strip, dynamics);
    EXPECT_EQ(processor.getChainOrder(), (ChainOrder { 0, 1, 2, 4, 3, 5, 6 }));
}

TEST(BandStripMeter, HoldsPeaksFallsFourTenthsPerTickAndFillsAt12Db)
{
    std::atomic<float> reduction { 15.0f };
    BandStrip strip("LOW", bandColour(0), &reduction);
    strip.setSize(172, 216);

    // Red pixels in the bar's middle row (the bar starts at w - 65, 54 wide).
    const auto barPixels = [&strip] {
        const auto image = renderComponent(strip);
        int count = 0;
        for (int x = 172 - 66; x < 172 - 8; ++x)
        {
            const auto c = image.getPixelAt(x, 12);
            count += c.getRed() > 200 && c.getGreen() < 120 ? 1 : 0;
        }
        return count;
    };

    strip.updateMeter();
    EXPECT_FLOAT_EQ(strip.getShownReduction(), 15.0f);
    EXPECT_NEAR(barPixels(), 54, 1);
    reduction = 6.0f;
    for (int i = 0; i < 30; ++i)
        strip.updateMeter();
    EXPECT_NEAR(strip.getShownReduction(), 6.0f, 1e-4f);
    EXPECT_NEAR(barPixels(), 27, 1);
    reduction = 0.0f;
    strip.updateMeter();
    EXPECT_NEAR(strip.getShownReduction(), 5.6f, 1e-4f);
    strip.updateMeter();
    EXPECT_NEAR(strip.getShownReduction(), 5.2f, 1e-4f);
}

// The header's title, readout and bar share one row of a 172-pixel strip
// (the canvas scales, the strip does not): a long crossover range never runs
// into the bar or under the readout's text; a short one keeps the readout.
TEST(BandStripHeader, TitleStaysClearOfTheReadoutAndTheBar)
{
    std::atomic<float> reduction { 6.0f };
    const juce::Font titleFont = boldFont(11.0f, 0.0f);
    const float readoutTextLeft = 172.0f - 70.0f - plainFont(9.0f).getStringWidthFloat("00.0");
    const juce::Rectangle<float> partBar { 106.0f, 8.0f, 56.0f, 9.0f }, partReadout { 72.0f, 8.0f, 30.0f, 9.0f };
    const struct
    {
        const char* title;
        bool readoutShown;
    } cases[] = {
        { "LOW  < 150", true },
        { "LOW  < 1000", false },
        { "HIGH  > 20", true },
        { "MID  150 - 3.0k", false },
        { "MID  1.2k - 12.0k", false },
        { "HIGH  > 3.0k", false },
        { "HIGH  > 12.0k", false },
    };
    for (const auto& c : cases)
    {
        BandStrip strip(c.title, bandColour(1), &reduction);
        strip.setSize(172, 216);
        const auto title = strip.getTitleArea();
        EXPECT_EQ(strip.getBarArea(), partBar) << c.title;
        EXPECT_LE(title.getRight(), partBar.getX() - 4.0f) << c.title;
        EXPECT_EQ(! strip.getReadoutArea().isEmpty(), c.readoutShown) << c.title;
        if (c.readoutShown)
        {
            EXPECT_EQ(strip.getReadoutArea(), partReadout) << c.title;
            EXPECT_LT(title.getX() + titleFont.getStringWidthFloat(c.title), readoutTextLeft) << c.title;
        }
    }

    BandStrip plain("MID  150 - 3.0k", bandColour(1), nullptr);
    plain.setSize(172, 216);
    EXPECT_TRUE(plain.getBarArea().isEmpty());
    EXPECT_TRUE(plain.getReadoutArea().isEmpty());
    EXPECT_EQ(plain.getTitleArea(), (juce::Rectangle<float> { 20.0f, 4.0f, 148.0f, 18.0f }));
}

TEST(BandStripGolden, ADynamicsStripWithItsMeterMatchesItsGolden)
{
    MasterProcessor processor;
    MasterEditor editor(processor);
    editor.setSize(MainPanel::canvasWidth, MainPanel::canvasHeight);
    editor.getPanel().showPage(1);
    processor.published.dynamicsGr[1] = 6.0f;
    editor.getPanel().tick();
    // The MID strip of the Dynamics section: (186, 118) in a section at (456, 430).
    EXPECT_TRUE(matchesGolden("band-strip", cut(editor, { 456 + 186, 430 + 118, 172, 216 })));
}
