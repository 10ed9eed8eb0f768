// The editor's fixed layout on its 1440 x 780 canvas: every component's
// rectangle against the table of the design, on each page, and the rules
// behind the band tabs, the grids and the knob labels.
#include "core/MasterProcessor.h"
#include "ui/MasterEditor.h"
#include "ui/Style.h"
#include "ui/UiSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

using namespace kvm;

namespace
{
juce::Component* findById(juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        return &root;
    for (auto* child : root.getChildren())
        if (auto* found = findById(*child, id))
            return found;
    return nullptr;
}

const juce::Component* enclosingSection(const juce::Component& c)
{
    for (auto* p = &c; p != nullptr; p = p->getParentComponent())
        if (dynamic_cast<const Section*>(p) != nullptr)
            return p;
    return nullptr;
}

struct Placement
{
    juce::String id;
    juce::String parent; // component ID of the parent; empty for the panel
    juce::Rectangle<int> bounds;
    int page; // -1: on every page
};

// Sections and their pages (-1: always shown).
const std::pair<const char*, int> sectionPages[] { { "input", -1 }, { "output", -1 }, { "m0", 0 }, { "m2", 0 }, { "m1", 0 },
                                                   { "m3", 1 },     { "max", 1 },     { "m4", 1 }, { "m5", 2 }, { "m6", 2 } };

std::vector<Placement> designTable()
{
    std::vector<Placement> t {
        // Header and displays.
        { "presetBox", "", { 232, 11, 186, 26 }, -1 },
        { "save", "", { 422, 11, 48, 26 }, -1 },
        { "assist", "", { 482, 11, 104, 26 }, -1 },
        { "header.targetStyle", "", { 598, 11, 104, 26 }, -1 },
        { "targetBox", "", { 706, 11, 112, 26 }, -1 },
        { "ref", "", { 822, 11, 46, 26 }, -1 },
        { "bypass", "", { 882, 11, 80, 26 }, -1 },
        { "gainMatch", "", { 966, 11, 58, 26 }, -1 },
        { "delta", "", { 1028, 11, 58, 26 }, -1 },
        { "chainStrip", "", { 12, 54, 1416, 44 }, -1 },
        { "spectrum", "", { 12, 106, 580, 284 }, -1 },
        { "history", "", { 600, 106, 380, 284 }, -1 },
        { "scope", "", { 988, 106, 196, 284 }, -1 },
        { "loudness", "", { 1192, 106, 166, 284 }, -1 },
        { "meters", "", { 1366, 110, 62, 276 }, -1 },
        { "page0", "", { 148, 398, 100, 24 }, -1 },
        { "page1", "", { 254, 398, 110, 24 }, -1 },
        { "page2", "", { 370, 398, 170, 24 }, -1 },
        // Sections.
        { "input", "", { 12, 398, 128, 370 }, -1 },
        { "output", "", { 1280, 398, 148, 370 }, -1 },
        { "m0", "", { 148, 430, 372, 338 }, 0 },
        { "m2", "", { 528, 430, 410, 338 }, 0 },
        { "m1", "", { 946, 430, 326, 338 }, 0 },
        { "m3", "", { 148, 430, 300, 338 }, 1 },
        { "m4", "", { 456, 430, 546, 338 }, 1 },
        { "max", "", { 1010, 430, 262, 338 }, 1 },
        { "m5", "", { 148, 430, 520, 338 }, 2 },
        { "m6", "", { 676, 430, 596, 338 }, 2 },
        // Input and Output.
        { "inGain", "input", { 8, 36, 112, 110 }, -1 },
        { "balance", "input", { 8, 146, 112, 110 }, -1 },
        { "subsonic", "input", { 8, 256, 112, 110 }, -1 },
        { "outGain", "output", { 8, 36, 132, 165 }, -1 },
        { "dither", "output", { 12, 203, 124, 42 }, -1 },
        { "monitor", "output", { 12, 257, 124, 42 }, -1 },
        // EQ.
        { "eqHpf", "m0", { 8, 197, 89, 137 }, 0 },
        { "eqLpf", "m0", { 97, 197, 89, 137 }, 0 },
        // Dynamic EQ.
        { "deqAttack", "m2", { 106, 197, 98, 137 }, 0 },
        { "deqRelease", "m2", { 204, 197, 98, 137 }, 0 },
        // Stabilizer.
        { "targetStyle", "m1", { 10, 34, 306, 40 }, 0 },
        { "referenceLabel", "m1", { 8, 314, 310, 20 }, 0 },
        { "stabAmount", "m1", { 8, 137, 103, 120 }, 0 },
        { "stabSpeed", "m1", { 111, 137, 103, 120 }, 0 },
        { "stabTilt", "m1", { 214, 137, 103, 120 }, 0 },
        // Glue.
        { "glueRatio", "m3", { 10, 59, 96, 46 }, 1 },
        { "glueAttack", "m3", { 10, 159, 96, 46 }, 1 },
        { "glueRelease", "m3", { 10, 260, 96, 46 }, 1 },
        { "glueThreshold", "m3", { 108, 32, 92, 151 }, 1 },
        { "glueMakeup", "m3", { 200, 32, 92, 151 }, 1 },
        { "glueScHpf", "m3", { 108, 183, 92, 151 }, 1 },
        { "glueMix", "m3", { 200, 183, 92, 151 }, 1 },
        // Dynamics.
        { "mbLowMid", "m4", { 8, 32, 176, 84 }, 1 },
        { "mbMidHigh", "m4", { 184, 32, 176, 84 }, 1 },
        { "mbMix", "m4", { 360, 32, 176, 84 }, 1 },
        { "mb.strip1", "m4", { 10, 118, 172, 216 }, 1 },
        { "mb.strip2", "m4", { 186, 118, 172, 216 }, 1 },
        { "mb.strip3", "m4", { 362, 118, 172, 216 }, 1 },
        // Maximizer.
        { "maxMode", "max", { 10, 32, 119, 46 }, 1 },
        { "maxTruePeak", "max", { 135, 47, 115, 24 }, 1 },
        { "toTarget", "max", { 48, 310, 166, 24 }, 1 },
        { "maxGain", "max", { 8, 78, 123, 114 }, 1 },
        { "maxCeiling", "max", { 131, 78, 123, 114 }, 1 },
        { "maxRelease", "max", { 8, 192, 123, 114 }, 1 },
        { "maxLink", "max", { 131, 192, 123, 114 }, 1 },
        // Exciter.
        { "excMode", "m5", { 42, 51, 100, 46 }, 2 },
        { "excLowMid", "m5", { 176, 32, 168, 84 }, 2 },
        { "excMidHigh", "m5", { 344, 32, 168, 84 }, 2 },
        { "exc.strip1", "m5", { 10, 120, 164, 172 }, 2 },
        { "exc.strip2", "m5", { 178, 120, 164, 172 }, 2 },
        { "exc.strip3", "m5", { 346, 120, 164, 172 }, 2 },
        // Imager.
        { "imgLowMid", "m6", { 8, 32, 145, 100 }, 2 },
        { "imgMidHigh", "m6", { 153, 32, 145, 100 }, 2 },
        { "imgStereoize", "m6", { 298, 32, 145, 100 }, 2 },
        { "imgMonoBass", "m6", { 443, 32, 145, 100 }, 2 },
        { "img.strip1", "m6", { 10, 136, 189, 174 }, 2 },
        { "img.strip2", "m6", { 203, 136, 189, 174 }, 2 },
        { "img.strip3", "m6", { 396, 136, 189, 174 }, 2 },
    };

    // Band tabs: cells of content width / 6, one pixel in from each side.
    for (int n = 1; n <= 6; ++n)
        t.push_back({ "eqTab" + juce::String(n), "m0", { 9 + 59 * (n - 1), 32, 57, 22 }, 0 });
    for (int n = 1; n <= 4; ++n)
        t.push_back({ "deqTab" + juce::String(n), "m2", { 9 + 65 * (n - 1), 32, 63, 22 }, 0 });

    // Every band's controls share one set of rectangles.
    for (int n = 1; n <= 6; ++n)
    {
        const auto p = "eq" + juce::String(n);
        t.push_back({ p + "Freq", "m0", { 8, 60, 89, 137 }, 0 });
        t.push_back({ p + "Gain", "m0", { 97, 60, 89, 137 }, 0 });
        t.push_back({ p + "Q", "m0", { 186, 60, 89, 137 }, 0 });
        t.push_back({ p + "Mode", "m0", { 277, 105, 85, 46 }, 0 });
    }
    for (int n = 1; n <= 4; ++n)
    {
        const auto p = "deq" + juce::String(n);
        t.push_back({ p + "Freq", "m2", { 8, 60, 98, 137 }, 0 });
        t.push_back({ p + "Q", "m2", { 106, 60, 98, 137 }, 0 });
        t.push_back({ p + "Thr", "m2", { 204, 60, 98, 137 }, 0 });
        t.push_back({ p + "Range", "m2", { 302, 60, 98, 137 }, 0 });
        t.push_back({ p + "Mode", "m2", { 10, 242, 94, 46 }, 0 });
    }

    // Band strips: grids of 56 x 96 (Dynamics, three columns, SOLO in the
    // empty sixth cell), 80 x 148 (Exciter) and the whole area (Imager).
    for (int n = 1; n <= 3; ++n)
    {
        const auto mb = "mb" + juce::String(n);
        const auto strip = "mb.strip" + juce::String(n);
        t.push_back({ mb + "Thr", strip, { 2, 24, 56, 96 }, 1 });
        t.push_back({ mb + "Ratio", strip, { 58, 24, 56, 96 }, 1 });
        t.push_back({ mb + "Gain", strip, { 114, 24, 56, 96 }, 1 });
        t.push_back({ mb + "Attack", strip, { 2, 120, 56, 96 }, 1 });
        t.push_back({ mb + "Release", strip, { 58, 120, 56, 96 }, 1 });
        t.push_back({ mb + "Solo", strip, { 119, 157, 46, 22 }, 1 });
        const auto exc = "exc" + juce::String(n);
        t.push_back({ exc + "Drive", "exc.strip" + juce::String(n), { 2, 24, 80, 148 }, 2 });
        t.push_back({ exc + "Mix", "exc.strip" + juce::String(n), { 82, 24, 80, 148 }, 2 });
        t.push_back({ "img" + juce::String(n) + "Width", "img.strip" + juce::String(n), { 2, 24, 185, 150 }, 2 });
    }
    return t;
}

struct LayoutFixture : ::testing::Test
{
    MasterProcessor processor;
    MasterEditor editor { processor };
    MainPanel& panel = editor.getPanel();
};
} // namespace

TEST_F(LayoutFixture, EveryComponentSitsAtItsDesignRectangleOnEachPage)
{
    const auto table = designTable();
    for (int page = 0; page < MainPanel::numPages; ++page)
    {
        panel.showPage(page);
        for (const auto& row : table)
        {
            SCOPED_TRACE(row.id.toStdString() + " on page " + std::to_string(page));
            auto* component = findById(panel, row.id);
            ASSERT_NE(component, nullptr);
            auto* expectedParent = row.parent.isEmpty() ? static_cast<juce::Component*>(&panel) : findById(panel, row.parent);
            EXPECT_EQ(component->getParentComponent(), expectedParent);
            EXPECT_EQ(component->getBounds(), row.bounds);
            if (row.page >= 0)
            {
                EXPECT_EQ(enclosingSection(*component)->isVisible(), row.page == page);
            }
        }
    }
}

TEST_F(LayoutFixture, PagesShowTheirSectionsAndTabsMarkThePage)
{
    for (int page = 0; page < MainPanel::numPages; ++page)
    {
        panel.showPage(page);
        for (const auto& [key, sectionPage] : sectionPages)
            EXPECT_EQ(panel.findSection(key)->isVisible(), sectionPage < 0 || sectionPage == page) << key << " on page " << page;
        for (int tab = 0; tab < MainPanel::numPages; ++tab)
            EXPECT_EQ(dynamic_cast<juce::Button*>(findById(panel, "page" + juce::String(tab)))->getToggleState(), tab == page);
    }
}

TEST_F(LayoutFixture, OpensOnTheTonePageWithTheMidEqBandAndTheFirstDynamicBand)
{
    EXPECT_EQ(panel.getPage(), 0);
    EXPECT_EQ(panel.getSelectedEqBand(), 2);
    EXPECT_EQ(panel.getSelectedDynEqBand(), 0);
    EXPECT_EQ(editor.getWidth(), 1296);
    EXPECT_EQ(editor.getHeight(), 702);
    EXPECT_EQ(panel.getBounds(), juce::Rectangle<int>(0, 0, 1440, 780));
    EXPECT_FLOAT_EQ(panel.getTransform().mat00, 0.9f);
    EXPECT_FLOAT_EQ(panel.getTransform().mat11, 0.9f);
}

TEST_F(LayoutFixture, PageAndBandSelectionClampToTheirRanges)
{
    struct Case { int asked, page, eqBand, dynEqBand; };
    for (const Case c : { Case { 3, 2, 3, 3 }, Case { 9, 2, 5, 3 }, Case { -1, 0, 0, 0 }, Case { 1, 1, 1, 1 } })
    {
        panel.showPage(c.asked);
        panel.selectEqBand(c.asked);
        panel.selectDynEqBand(c.asked);
        EXPECT_EQ(panel.getPage(), c.page) << c.asked;
        EXPECT_EQ(panel.getSelectedEqBand(), c.eqBand) << c.asked;
        EXPECT_EQ(panel.getSelectedDynEqBand(), c.dynEqBand) << c.asked;
    }
}

TEST_F(LayoutFixture, OnlyTheSelectedBandsControlsAreVisible)
{
    panel.showPage(0);
    for (int selected = 0; selected < MainPanel::numEqBands; ++selected)
    {
        panel.selectEqBand(selected);
        for (int b = 0; b < MainPanel::numEqBands; ++b)
        {
            const auto prefix = "eq" + juce::String(b + 1);
            for (const char* suffix : { "Freq", "Gain", "Q", "Mode" })
                EXPECT_EQ(findById(panel, prefix + suffix)->isVisible(), b == selected) << prefix << suffix;
            EXPECT_EQ(dynamic_cast<juce::Button*>(findById(panel, "eqTab" + juce::String(b + 1)))->getToggleState(), b == selected);
        }
    }
    for (int selected = 0; selected < MainPanel::numDynEqBands; ++selected)
    {
        panel.selectDynEqBand(selected);
        for (int b = 0; b < MainPanel::numDynEqBands; ++b)
        {
            const auto prefix = "deq" + juce::String(b + 1);
            for (const char* suffix : { "Freq", "Q", "Thr", "Range", "Mode" })
                EXPECT_EQ(findById(panel, prefix + suffix)->isVisible(), b == selected) << prefix << suffix;
        }
    }
}

TEST_F(LayoutFixture, ShelvesLabelTheirThirdKnobSlopeAndPeaksQ)
{
    for (int n = 1; n <= 6; ++n)
    {
        auto* knob = dynamic_cast<Knob*>(findById(panel, "eq" + juce::String(n) + "Q"));
        ASSERT_NE(knob, nullptr);
        EXPECT_EQ(knob->getLabel(), n == 1 || n == 6 ? "Slope" : "Q") << n;
    }
}

TEST_F(LayoutFixture, EveryParameterOfTheChainHasAnAttachedControl)
{
    std::set<juce::String> attached;
    std::function<void(juce::Component&)> visit = [&](juce::Component& c) {
        const auto* knob = dynamic_cast<Knob*>(&c);
        const auto* choice = dynamic_cast<Choice*>(&c);
        const auto* pill = dynamic_cast<ParamPill*>(&c);
        if (knob != nullptr || choice != nullptr || pill != nullptr)
        {
            const bool isAttached = knob != nullptr ? knob->isAttached() : choice != nullptr ? choice->isAttached() : pill->isAttached();
            EXPECT_TRUE(isAttached) << c.getComponentID();
            attached.insert(c.getComponentID() == "header.targetStyle" ? juce::String("targetStyle") : c.getComponentID());
        }
        for (auto* child : c.getChildren())
            visit(*child);
    };
    visit(panel);
    const std::pair<const char*, const char*> powered[] { { "m0", "eqOn" },   { "m2", "deqOn" }, { "m1", "stabOn" }, { "m3", "glueOn" },
                                                          { "m4", "mbOn" },   { "max", "maxOn" }, { "m5", "excOn" }, { "m6", "imgOn" } };
    for (const auto& [key, id] : powered)
        if (panel.findSection(key)->getPowerButton() != nullptr)
            attached.insert(id);

    // The target loudness has its own box and menu; everything else is a control.
    std::set<juce::String> expected;
    for (auto* parameter : processor.getParameters().processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            expected.insert(withId->paramID);
    expected.erase("targetLufs");
    EXPECT_EQ(attached, expected);
}

TEST(Controls, KnobRotaryAndChoiceBoxFollowTheirBandRules)
{
    MasterProcessor processor;
    auto& tree = processor.getParameters();

    Knob knob(tree, "maxGain", "Gain", Palette::teal, false);
    knob.setSize(80, 60);
    EXPECT_EQ(knob.getSlider().getBounds(), juce::Rectangle<int>(29, 15, 21, 21)); // min(60 - 15 - 24, 72, 64)
    knob.setSize(123, 114);
    EXPECT_EQ(knob.getSlider().getBounds(), juce::Rectangle<int>(29, 20, 64, 64));

    Choice labelled(tree, "maxMode", "Character");
    labelled.setSize(119, 46);
    EXPECT_EQ(labelled.getBox().getBounds(), juce::Rectangle<int>(0, 18, 119, 24)); // label band 15, box centred in the other 31
    Choice unlabelled(tree, "targetStyle", {});
    unlabelled.setSize(104, 26);
    EXPECT_EQ(unlabelled.getBox().getBounds(), juce::Rectangle<int>(0, 1, 104, 24));
    EXPECT_EQ(unlabelled.getBox().getNumItems(), tree.getParameter("targetStyle")->getNumSteps());
}

TEST(Controls, MissingParametersLeaveControlsUnattachedAndSectionsWithoutPower)
{
    MasterProcessor processor;
    auto& tree = processor.getParameters();

    Knob knob(tree, "noSuchParameter", "Gain", Palette::teal, false);
    EXPECT_FALSE(knob.isAttached());
    EXPECT_TRUE(knob.getSlider().getTooltip().isEmpty());
    knob.getSlider().setValue(3.0); // moves, changes nothing
    Choice choice(tree, "noSuchParameter", "Mode");
    EXPECT_FALSE(choice.isAttached());
    EXPECT_EQ(choice.getBox().getNumItems(), 0);

    Section missing("Broken", &tree, "noSuchParameter", Palette::red);
    EXPECT_EQ(missing.getPowerButton(), nullptr);
    EXPECT_TRUE(missing.isPowered());
    Section none("Input", nullptr, "eqOn", Palette::teal);
    EXPECT_EQ(none.getPowerButton(), nullptr);

    Section eq("EQ", &tree, "eqOn", Palette::orange);
    eq.setSize(372, 338);
    ASSERT_NE(eq.getPowerButton(), nullptr);
    EXPECT_EQ(eq.getPowerButton()->getBounds(), juce::Rectangle<int>(346, 5, 18, 18));
    EXPECT_EQ(eq.contentArea(), juce::Rectangle<int>(8, 32, 356, 302));
    EXPECT_EQ(eq.getPowerButton()->getTooltip(), "Enable " + tree.getParameter("eqOn")->getName(64));
}

TEST(BandStripTitles, FollowTheCrossoverFrequencies)
{
    EXPECT_EQ(BandStrip::titleForBand(0, 120.0f, 2500.0f), "LOW  < 120");
    EXPECT_EQ(BandStrip::titleForBand(1, 120.0f, 2500.0f), "MID  120 - 2.5k");
    EXPECT_EQ(BandStrip::titleForBand(2, 120.0f, 2500.0f), "HIGH  > 2.5k");
    EXPECT_EQ(formatFrequency(999.7f), "1000"); // rounds to 1000, still without "k"
    EXPECT_EQ(formatFrequency(1000.0f), "1.0k");
}
