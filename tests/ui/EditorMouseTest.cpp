// The editor in a real window on the (virtual) display, driven by real mouse
// events through its window: resets, drags, pills, power switches, page and
// band tabs, the resize corner and the timer.
#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/EditorWindow.h"
#include "ui/UiSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kvm;
using namespace kvmtest;

namespace
{
float legalDefault(juce::RangedAudioParameter& p)
{
    const auto& range = p.getNormalisableRange();
    return range.convertTo0to1(range.snapToLegalValue(range.convertFrom0to1(p.getDefaultValue())));
}
} // namespace

TEST_F(WindowFixture, DoubleClickAndAltClickResetAKnobToItsDefault)
{
    panel().showPage(1);
    for (const char* id : { "maxCeiling", "glueThreshold", "mb2Gain" })
    {
        SCOPED_TRACE(id);
        auto& knob = control<Knob>(id);
        auto& p = parameter(id);

        setParameter(id, 0.1f);
        mouse.doubleClick(knob, centreOf(knob));
        EXPECT_NEAR(p.getValue(), legalDefault(p), 1e-6);

        setParameter(id, 0.9f);
        mouse.click(knob, centreOf(knob), juce::ModifierKeys::altModifier);
        EXPECT_NEAR(p.getValue(), legalDefault(p), 1e-6);

        // A plain click changes nothing.
        setParameter(id, 0.9f);
        mouse.click(knob, centreOf(knob));
        EXPECT_NEAR(p.getValue(), 0.9f, 1e-6);
    }
}

TEST_F(WindowFixture, ADragOf220PixelsSweepsTheWholeRange)
{
    panel().showPage(1);
    auto& knob = control<Knob>("maxRelease");
    auto& p = parameter("maxRelease");
    const auto centre = centreOf(knob);

    struct Case { float startValue; juce::Point<float> move; float expected; };
    const Case cases[] { { 0.0f, { 0.0f, -220.0f }, 1.0f }, { 0.0f, { 220.0f, 0.0f }, 1.0f }, { 1.0f, { 0.0f, 220.0f }, 0.0f },
                         { 0.0f, { 0.0f, -110.0f }, 0.5f }, { 0.5f, { -55.0f, 0.0f }, 0.25f } };
    for (const auto& c : cases)
    {
        setParameter("maxRelease", c.startValue);
        mouse.drag(knob, centre, centre + c.move);
        // Half a step of the parameter's own grid.
        EXPECT_NEAR(p.getValue(), c.expected, 0.01f) << c.move.toString();
    }
}

TEST_F(WindowFixture, ParamPillClickTogglesAndAutomationMovesThePill)
{
    for (const char* id : { "bypass", "gainMatch", "delta" })
    {
        SCOPED_TRACE(id);
        auto& pill = control<ParamPill>(id);
        const bool before = parameter(id).getValue() > 0.5f;
        EXPECT_EQ(pill.getToggleState(), before);
        mouse.clickCentre(pill);
        EXPECT_EQ(parameter(id).getValue() > 0.5f, ! before);
        EXPECT_EQ(pill.getToggleState(), ! before);
        mouse.clickCentre(pill);
        EXPECT_EQ(parameter(id).getValue() > 0.5f, before);

        // The host automates from its own thread; the pill follows.
        std::thread host([&] { parameter(id).setValueNotifyingHost(before ? 0.0f : 1.0f); });
        host.join();
        pump(50);
        EXPECT_EQ(pill.getToggleState(), ! before);
        setParameter(id, before ? 1.0f : 0.0f);
    }
}

TEST_F(WindowFixture, PowerOffDimsExactlyTheKnobsChoicesAndBandStripsOfItsSection)
{
    const auto expectDimmed = [](Section& section, bool dimmed) {
        for (auto* child : section.getChildren())
        {
            const bool dims = dynamic_cast<Knob*>(child) != nullptr || dynamic_cast<Choice*>(child) != nullptr
                              || dynamic_cast<BandStrip*>(child) != nullptr;
            EXPECT_NEAR(child->getAlpha(), dims && dimmed ? 0.5f : 1.0f, 1.0f / 255.0f) << section.getTitle() << " " << child->getComponentID();
        }
    };

    struct Case { const char* key; const char* power; int page; };
    for (const auto& c : { Case { "m0", "eqOn", 0 }, Case { "m4", "mbOn", 1 }, Case { "max", "maxOn", 1 }, Case { "m6", "imgOn", 2 } })
    {
        SCOPED_TRACE(c.key);
        panel().showPage(c.page);
        auto& section = *panel().findSection(c.key);
        auto& power = *section.getPowerButton();

        setParameter(c.power, 1.0f);
        expectDimmed(section, false);
        mouse.clickCentre(power);
        EXPECT_LT(parameter(c.power).getValue(), 0.5f);
        expectDimmed(section, true);
        mouse.clickCentre(power);
        EXPECT_GT(parameter(c.power).getValue(), 0.5f);
        expectDimmed(section, false);

        // Automation, a preset or the chain strip switch it too.
        setParameter(c.power, 0.0f);
        expectDimmed(section, true);
        setParameter(c.power, 1.0f);
        expectDimmed(section, false);
    }
    // Sections without a power switch never dim.
    expectDimmed(*panel().findSection("input"), false);
}

TEST_F(WindowFixture, TabsSelectPagesAndBandsAndASelectedBandTabStaysOn)
{
    for (int page : { 2, 1, 0 })
    {
        mouse.clickCentre(control<PillButton>("page" + juce::String(page)));
        EXPECT_EQ(panel().getPage(), page);
        mouse.clickCentre(control<PillButton>("page" + juce::String(page))); // a radio tab stays on
        EXPECT_TRUE(control<PillButton>("page" + juce::String(page)).getToggleState());
    }

    auto& upperMid = control<PillButton>("eqTab4");
    mouse.clickCentre(upperMid);
    EXPECT_EQ(panel().getSelectedEqBand(), 3);
    EXPECT_TRUE(upperMid.getToggleState());
    mouse.clickCentre(upperMid);
    EXPECT_EQ(panel().getSelectedEqBand(), 3);
    EXPECT_TRUE(upperMid.getToggleState());
    EXPECT_TRUE(control<Knob>("eq4Freq").isVisible());

    mouse.clickCentre(control<PillButton>("deqTab3"));
    EXPECT_EQ(panel().getSelectedDynEqBand(), 2);
    EXPECT_TRUE(control<Knob>("deq3Range").isVisible());
    EXPECT_FALSE(control<Knob>("deq1Range").isVisible());
}

TEST_F(WindowFixture, TheResizeCornerKeepsTheAspectRatioAndTheLimits)
{
    juce::Component* corner = nullptr;
    for (auto* child : editor->getChildren())
        if (dynamic_cast<juce::ResizableCornerComponent*>(child) != nullptr)
            corner = child;
    ASSERT_NE(corner, nullptr);

    const auto dragCorner = [&](juce::Point<float> by) {
        const auto grab = corner->getLocalBounds().toFloat().getCentre();
        mouse.drag(*corner, grab, grab + by, 4);
        pump();
    };

    dragCorner({ 4000.0f, 4000.0f });
    EXPECT_EQ(editor->getWidth(), 2880);
    EXPECT_EQ(editor->getHeight(), 1560);

    dragCorner({ -4000.0f, -4000.0f });
    EXPECT_EQ(editor->getWidth(), 720);
    EXPECT_EQ(editor->getHeight(), 390);
    // At the smallest size every control is drawn at half scale.
    EXPECT_FLOAT_EQ(panel().getTransform().mat00, 0.5f);
    auto& knob = control<Knob>("inGain");
    EXPECT_EQ(editor->getLocalArea(&knob, knob.getLocalBounds()), juce::Rectangle<int>(10, 217, 56, 55));

    dragCorner({ 300.0f, 17.0f });
    EXPECT_GT(editor->getWidth(), 720);
    EXPECT_NEAR(static_cast<double>(editor->getWidth()) / editor->getHeight(), 1440.0 / 780.0, 0.01);
    EXPECT_FLOAT_EQ(panel().getTransform().mat00, static_cast<float>(editor->getWidth()) / 1440.0f);
}

TEST_F(WindowFixture, TheTimerTicksAndStopsBeforeTheEditorGoesAway)
{
    panel().showNotice("Saved preset \"Test\"");
    EXPECT_EQ(panel().getNoticeCountdown(), 270);
    pump(300);
    EXPECT_LT(panel().getNoticeCountdown(), 270); // the 33 ms tick counts it down

    // Let a tick fall due without running the message loop, then close the
    // editor: the pending tick must not reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    editor.reset();
    pump(100);
    SUCCEED();
}
