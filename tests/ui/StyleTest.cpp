// The editor's look: the panel texture, the typeface the goldens rely on, and
// every shared drawing routine and widget drawing against golden images
// (bound: kGoldenTolerance levels per channel and pixel).
#include "ui/Knob.h"
#include "ui/MasterLookAndFeel.h"
#include "ui/Section.h"
#include "ui/Style.h"
#include "ui/UiSupport.h"

#include "core/MasterProcessor.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kvmtest;
using namespace kvm;

namespace
{
// An opaque fixture image in the editor's background colour, drawn by `draw`.
juce::Image fixture(int width, int height, const std::function<void(juce::Graphics&)>& draw)
{
    auto image = blankImage(width, height);
    juce::Graphics g(image);
    g.fillAll(Palette::background);
    draw(g);
    return image;
}

// Paints a component (given the editor's look) onto the background colour.
juce::Image fixture(juce::Component& component, MasterLookAndFeel& style)
{
    component.setLookAndFeel(&style);
    auto image = fixture(component.getWidth(), component.getHeight(), [&](juce::Graphics& g) { component.paintEntireComponent(g, true); });
    component.setLookAndFeel(nullptr);
    return image;
}
} // namespace

TEST(PanelTexture, IsBuiltFromItsSeedToTheSameBytesOnEveryRun)
{
    const auto& texture = panelTexture();
    ASSERT_EQ(texture.getWidth(), 512);
    ASSERT_EQ(texture.getHeight(), 256);
    EXPECT_EQ(hashPixels(texture), 1656640662543652526ull);
    EXPECT_EQ(&panelTexture(), &texture) << "built once and kept";
}

TEST(Typeface, DefaultSansSerifIsTheOneTheGoldensWereDrawnWith)
{
    // Setup installs fonts-dejavu-core; with another default face every golden
    // with text would differ.
    const auto plain = plainFont(13.0f).getTypefacePtr();
    const auto bold = boldFont(13.0f, 0.0f).getTypefacePtr();
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(plain->getName(), "DejaVu Sans");
    EXPECT_EQ(plain->getStyle(), "Book");
    EXPECT_EQ(bold->getName(), "DejaVu Sans");
    EXPECT_EQ(bold->getStyle(), "Bold");
}

TEST(DrawingRoutines, EachMatchesItsGolden)
{
    EXPECT_TRUE(matchesGolden("panel", fixture(200, 70, [](juce::Graphics& g) {
        drawPanel(g, { 10.0f, 10.0f, 84.0f, 50.0f }, Palette::panel, 6.0f);
        // The same panel elsewhere shows another patch of the texture.
        drawPanel(g, { 106.0f, 10.0f, 84.0f, 50.0f }, Palette::panel, 6.0f);
    })));
    EXPECT_TRUE(matchesGolden("card", fixture(130, 80, [](juce::Graphics& g) { drawCard(g, { 10.0f, 10.0f, 110.0f, 58.0f }, 5.0f); })));
    EXPECT_TRUE(matchesGolden("led", fixture(130, 40, [](juce::Graphics& g) {
        drawLed(g, { 10.0f, 13.0f, 7.0f, 7.0f }, Palette::orange, true);
        drawLed(g, { 30.0f, 13.0f, 7.0f, 7.0f }, Palette::orange, false);
        drawLed(g, { 56.0f, 8.0f, 18.0f, 18.0f }, Palette::teal, true);
        drawLed(g, { 96.0f, 8.0f, 18.0f, 18.0f }, Palette::teal, false);
    })));
    EXPECT_TRUE(matchesGolden("well", fixture(130, 40, [](juce::Graphics& g) { drawWell(g, { 10.0f, 10.0f, 110.0f, 18.0f }, 3.0f); })));
    EXPECT_TRUE(matchesGolden("screen", fixture(170, 100, [](juce::Graphics& g) { drawScreen(g, { 10.0f, 10.0f, 150.0f, 80.0f }, 6.0f); })));
    EXPECT_TRUE(matchesGolden("screw", fixture(110, 30, [](juce::Graphics& g) {
        drawScrew(g, { 12.0f, 15.0f }, 2.6f);
        drawScrew(g, { 30.0f, 15.0f }, 2.6f);
        drawScrew(g, { 55.0f, 15.0f }, 7.0f);
        drawScrew(g, { 85.0f, 15.0f }, 7.0f);
    })));
    EXPECT_TRUE(matchesGolden("editor-background", fixture(400, 120, [](juce::Graphics& g) {
        drawEditorBackground(g, { 0.0f, 0.0f, 400.0f, 120.0f });
    })));
}

TEST(LookAndFeel, TextButtonsInEveryStateMatchTheirGolden)
{
    MasterLookAndFeel style;
    juce::TextButton button("COMPARE");
    button.setLookAndFeel(&style);
    button.setColour(juce::TextButton::buttonOnColourId, Palette::yellow);
    button.setSize(84, 26);

    struct State { bool on, over, down, enabled; };
    const State states[] { { false, false, false, true }, { false, true, false, true }, { false, true, true, true },
                           { true, false, false, true },  { true, true, false, true },  { true, true, true, true },
                           { false, false, false, false }, { true, false, false, false } };
    const auto image = fixture(8 * 92 + 8, 42, [&](juce::Graphics& g) {
        int x = 8;
        for (const auto& s : states)
        {
            button.setToggleState(s.on, juce::dontSendNotification);
            button.setEnabled(s.enabled);
            juce::Graphics::ScopedSaveState saved(g);
            g.setOrigin(x, 8);
            g.reduceClipRegion(button.getLocalBounds().expanded(2));
            style.drawButtonBackground(g, button, {}, s.over, s.down);
            style.drawButtonText(g, button, s.over, s.down);
            x += 92;
        }
    });
    button.setLookAndFeel(nullptr);
    EXPECT_TRUE(matchesGolden("text-buttons", image));
}

TEST(LookAndFeel, ComboBoxesMatchTheirGolden)
{
    MasterLookAndFeel style;
    juce::Component holder;
    holder.setSize(300, 40);
    juce::ComboBox wide, narrow, disabled;
    wide.addItemList({ "Balanced", "Warm" }, 1);
    wide.setSelectedId(1, juce::dontSendNotification);
    disabled.setText("Stereo", juce::dontSendNotification);
    disabled.setEnabled(false);
    holder.addAndMakeVisible(wide);
    holder.addAndMakeVisible(narrow);
    holder.addAndMakeVisible(disabled);
    wide.setBounds(8, 8, 140, 24);
    narrow.setBounds(156, 8, 22, 24); // narrower than 26: no text, still an arrow
    disabled.setBounds(186, 8, 106, 24);
    EXPECT_TRUE(matchesGolden("combo-boxes", fixture(holder, style)));
    EXPECT_EQ(narrow.getWidth(), 22);
}

TEST(LookAndFeel, PopupMenuTooltipAndLinearSliderMatchTheirGoldens)
{
    MasterLookAndFeel style;
    EXPECT_TRUE(matchesGolden("popup-menu-background", fixture(180, 90, [&](juce::Graphics& g) { style.drawPopupMenuBackground(g, 180, 90); })));
    EXPECT_TRUE(matchesGolden("tooltip", fixture(260, 44, [&](juce::Graphics& g) {
        style.drawTooltip(g, "Drive into the limiter: raises the loudness  (double-click to reset)", 260, 44);
    })));

    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setRange(0.0, 1.0);
    slider.setValue(0.4, juce::dontSendNotification);
    slider.setSize(180, 28);
    EXPECT_TRUE(matchesGolden("linear-slider", fixture(slider, style)));
}

TEST(LookAndFeel, RotarySlidersMatchTheirGolden)
{
    MasterLookAndFeel style;
    // Unipolar, bipolar at its minimum and centre, disabled, and a size too
    // small for the knob body.
    struct Case { double value; bool bipolar; bool enabled; int size; juce::Colour colour; };
    const Case cases[] { { 0.3, false, true, 64, Palette::orange }, { 0.0, true, true, 64, Palette::teal },
                         { 0.5, true, true, 64, Palette::teal },    { 0.7, false, false, 64, Palette::red },
                         { 0.8, false, true, 40, Palette::violet }, { 0.6, false, true, 18, Palette::yellow } };
    juce::Component holder;
    holder.setSize(6 * 72 + 8, 80);
    std::vector<std::unique_ptr<juce::Slider>> sliders;
    int x = 8;
    for (const auto& c : cases)
    {
        auto slider = std::make_unique<juce::Slider>(juce::Slider::RotaryHorizontalVerticalDrag, juce::Slider::NoTextBox);
        slider->setRotaryParameters(1.25f * juce::MathConstants<float>::pi, 2.75f * juce::MathConstants<float>::pi, true);
        slider->setRange(0.0, 1.0);
        slider->setValue(c.value, juce::dontSendNotification);
        slider->getProperties().set("bipolar", c.bipolar);
        slider->setColour(juce::Slider::rotarySliderFillColourId, c.colour);
        slider->setEnabled(c.enabled);
        holder.addAndMakeVisible(*slider);
        slider->setBounds(x + (64 - c.size) / 2, 8 + (64 - c.size) / 2, c.size, c.size);
        x += 72;
        sliders.push_back(std::move(slider));
    }
    EXPECT_TRUE(matchesGolden("rotary-sliders", fixture(holder, style)));
}

TEST(Controls, KnobSectionAndPowerButtonsMatchTheirGolden)
{
    MasterProcessor processor;
    auto& tree = processor.getParameters();
    MasterLookAndFeel style;

    Section section("Maximizer", &tree, "maxOn", Palette::red);
    section.setSize(262, 180);
    Knob knob(tree, "maxCeiling", "Ceiling", Palette::red, false);
    section.addAndMakeVisible(knob);
    knob.setBounds(section.contentArea().removeFromLeft(123).removeFromTop(114));
    Knob narrow(tree, "imgStereoize", "A very long knob label", Palette::teal, false);
    section.addAndMakeVisible(narrow);
    narrow.setBounds(140, 40, 60, 90);
    EXPECT_TRUE(matchesGolden("section-with-knobs", fixture(section, style)));

    PowerButton on(Palette::red), off(Palette::teal);
    on.setToggleState(true, juce::dontSendNotification);
    juce::Component holder;
    holder.setSize(60, 30);
    holder.addAndMakeVisible(on);
    holder.addAndMakeVisible(off);
    on.setBounds(6, 6, 18, 18);
    off.setBounds(34, 6, 18, 18);
    EXPECT_TRUE(matchesGolden("power-buttons", fixture(holder, style)));
}
