// The displays in a real editor window on the (virtual) display, driven by
// real mouse events: dragging, grabbing, double-clicking and scrolling the
// spectrum's nodes, zooming the history, and clicking the loudness panel.
#include "DisplayFixtures.h"
#include "ui/EditorWindow.h"

#include <gtest/gtest.h>

#include <map>

using namespace kvm;
using namespace kvmtest;

namespace
{
using Node = SpectrumDisplay::NodeRef;

// Counts the change gestures the host is told about, per parameter index.
struct GestureCounter : juce::AudioProcessorListener
{
    // Keyed by parameter index. The increment creates an entry on first use, so a map's size is
    // the number of different parameters touched, not the number of gestures, and comparing the
    // two maps checks that the counts match for each parameter.
    std::map<int, int> begun, ended;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override { ++begun[index]; }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override { ++ended[index]; }
};

// The editor at scale 1 inside a host window on the display.
struct DisplayWindow : WindowFixture
{
    SpectrumDisplay& spectrum() { return panel().getSpectrum(); }

    // Sets parameters and lets the display take them, as the tick does.
    void set(const char* id, float value)
    {
        kvmtest::setParameter(processor, id, value);
        // Without this update a nodeCentre() or nodeAt() call straight after set() could still
        // work from the previous parameter values.
        spectrum().update();
    }

    // Normalised values in the processor's parameter order. changedSince() compares by position,
    // so both must walk the same list.
    std::vector<float> allValues()
    {
        std::vector<float> values;
        // MasterProcessor's own getParameters() returns the parameter state, so the full list is
        // reached through that object's reference to the processor.
        for (auto* p : processor.getParameters().processor.getParameters())
            values.push_back(p->getValue());
        return values;
    }

    // IDs of the parameters whose value differs from `before`.
    std::vector<juce::String> changedSince(const std::vector<float>& before)
    {
        std::vector<juce::String> changed;
        const auto& params = processor.getParameters().processor.getParameters();
        // The comparison is exact, so even a one-step change is reported. The IDs come out in
        // parameter order, not in the order of change, and the expected lists in the tests have to
        // follow that order.
        for (int i = 0; i < params.size(); ++i)
            if (params[i]->getValue() != before[static_cast<size_t>(i)])
                changed.push_back(dynamic_cast<juce::RangedAudioParameter*>(params[i])->getParameterID());
        return changed;
    }
};

// Rounds a value to one the parameter can hold. A mouse position gives a continuous frequency,
// which would otherwise not equal the stored one.
float snapped(MasterProcessor& processor, const char* id, float value)
{
    return processor.getParameters().getParameter(id)->getNormalisableRange().snapToLegalValue(value);
}
} // namespace

TEST_F(DisplayWindow, DraggingANodeSetsItsFrequencyAndGainOnlyWithinTwelveDecibels)
{
    struct Case
    {
        Node node;
        bool dynEqOn;
        float toFrequency; // Hz
        float toGainDb;    // the mouse's gain; beyond +-12 dB the node stops at the limit
        const char* frequencyId;
        const char* gainId;
    };
    // Node indices count from 0 and parameter IDs from 1, so node 2 belongs to "eq3...".
    const Case cases[] {
        { { Node::eq, 2 }, false, 1000.0f, 6.0f, "eq3Freq", "eq3Gain" },
        { { Node::eq, 0 }, false, 45.0f, 14.5f, "eq1Freq", "eq1Gain" },       // above +12: held at +12
        { { Node::eq, 5 }, false, 8000.0f, -20.0f, "eq6Freq", "eq6Gain" },    // below the plot: -12
        { { Node::dynEq, 1 }, true, 650.0f, -4.5f, "deq2Freq", "deq2Range" }, // a pink node while the dynamic EQ is on
        { { Node::dynEq, 3 }, true, 9000.0f, 3.0f, "deq4Freq", "deq4Range" }, // range 0: dimmed, still grabbed
    };
    GestureCounter gestures;
    processor.addListener(&gestures);
    for (const auto& c : cases)
    {
        // Set ahead of the snapshot below, so that the switch itself is not reported as a change
        // made by the drag.
        SCOPED_TRACE(c.frequencyId);
        set("deqOn", c.dynEqOn ? 1.0f : 0.0f);
        const auto geo = spectrum().geometry();
        const auto from = spectrum().nodeCentre(c.node);
        const juce::Point<float> to(geo.xOf(c.toFrequency), geo.yOfGain(c.toGainDb));
        // The snapshot and the cleared counters limit the checks below to this one drag, since
        // parameters keep their values from case to case.
        const auto before = allValues();
        gestures.begun.clear();
        gestures.ended.clear();

        mouse.drag(spectrum(), from, to);

        EXPECT_EQ(changedSince(before), (std::vector<juce::String> { c.frequencyId, c.gainId }));
        // The expected frequency is read back from the target's x position, not taken from the
        // case, so it goes through the same pixel mapping as the drag.
        EXPECT_FLOAT_EQ(parameterValue(processor, c.frequencyId), snapped(processor, c.frequencyId, geo.frequencyAt(to.x)));
        // A target of 14.5 dB is expected to end at 12 and one of -20 dB at -12; the other cases
        // keep their own gain.
        EXPECT_NEAR(parameterValue(processor, c.gainId), juce::jlimit(-12.0f, 12.0f, c.toGainDb), 0.051f);
        EXPECT_EQ(gestures.begun.size(), 2u);
        EXPECT_EQ(gestures.begun, gestures.ended) << "every gesture that began has ended";
        // Past a limit the mouse and the node part: with a target of 14.5 dB the node is looked
        // for at the height of +12 dB, straight below the mouse.
        const juce::Point<float> reached(to.x, geo.yOfGain(juce::jlimit(-12.0f, 12.0f, c.toGainDb)));
        EXPECT_TRUE(spectrum().nodeAt(reached) == c.node) << "the node follows the mouse";
    }
    // The listener is a local object and the processor belongs to the fixture, which outlives it,
    // so it must be removed before the test body ends.
    processor.removeListener(&gestures);
}

TEST_F(DisplayWindow, GrabbingANodeSelectsItsBandAndSwitchesASwitchedOffEqOn)
{
    set("eqOn", 0.0f);
    mouse.click(spectrum(), spectrum().nodeCentre({ Node::eq, 4 }));
    EXPECT_EQ(parameterValue(processor, "eqOn"), 1.0f);
    EXPECT_EQ(panel().getSelectedEqBand(), 4);
    EXPECT_EQ(spectrum().getSelectedEqBand(), 4);
    EXPECT_EQ(parameterValue(processor, "eq5Freq"), 5000.0f) << "a click without moving changes nothing else";

    // A pink node selects its dynamic-EQ band in the panel; the EQ band stays.
    set("deqOn", 1.0f);
    // Makes sure no other node covers this spot, as the click would then grab that one instead.
    ASSERT_TRUE(spectrum().nodeAt(spectrum().nodeCentre({ Node::dynEq, 2 })) == (Node { Node::dynEq, 2 }));
    mouse.click(spectrum(), spectrum().nodeCentre({ Node::dynEq, 2 }));
    EXPECT_EQ(panel().getSelectedDynEqBand(), 2);
    EXPECT_EQ(panel().getSelectedEqBand(), 4);

    // While the dynamic EQ is off its nodes are neither drawn nor hit.
    set("deqOn", 0.0f);
    EXPECT_TRUE(spectrum().nodeAt(spectrum().nodeCentre({ Node::dynEq, 2 })).isNone());
    // Aims at band 0 while band 2 is selected, so a hit on the hidden node would show as a changed
    // selection.
    mouse.click(spectrum(), spectrum().nodeCentre({ Node::dynEq, 0 }));
    EXPECT_EQ(panel().getSelectedDynEqBand(), 2);
}

TEST_F(DisplayWindow, TheWheelSetsTheQOfTheNodeUnderTheMouseOrOfTheSelectedBand)
{
    set("deqOn", 1.0f);
    set("deq1Freq", 60.0f); // beside EQ node 1 (60 Hz) but lower
    set("deq1Range", -9.0f);
    const juce::Point<float> empty(300.0f, 250.0f);
    ASSERT_TRUE(spectrum().nodeAt(empty).isNone());

    struct Case
    {
        juce::Point<float> at;
        float delta;
        const char* qId;
        float startNormalised;
    };
    // The positions are taken once, before the loop. The cases change Q values only, so they stay
    // valid as long as a node's place does not depend on its Q.
    const Case cases[] {
        { spectrum().nodeCentre({ Node::eq, 1 }), 1.0f, "eq2Q", 0.5f },
        { spectrum().nodeCentre({ Node::eq, 1 }), -1.0f, "eq2Q", 0.5f },
        { empty, 1.0f, "eq3Q", 0.3f }, // nothing under the mouse: the selected EQ band
        { spectrum().nodeCentre({ Node::dynEq, 0 }), 1.0f, "deq1Q", 0.2f },
        { spectrum().nodeCentre({ Node::eq, 4 }), 1.0f, "eq5Q", 0.98f }, // limited to the range
        { spectrum().nodeCentre({ Node::eq, 4 }), -1.0f, "eq5Q", 0.11f }, // the lowest step above 0.2: down to 0.2
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.qId);
        auto* q = processor.getParameters().getParameter(c.qId);
        // No case starts at 0.6, so the second call is a real change whatever value the previous
        // case left behind.
        q->setValueNotifyingHost(0.6f);
        q->setValueNotifyingHost(c.startNormalised);
        spectrum().update();
        const float start = q->getValue(); // on the parameter's steps
        // One notch moves the normalised value by 0.04: from 0.5 to 0.54 or 0.46. From about 0.98
        // the sum would pass 1 and is held there.
        const float moved = juce::jlimit(0.0f, 1.0f, start + (c.delta > 0.0f ? 0.04f : -0.04f));
        const auto before = allValues();
        mouse.wheel(spectrum(), c.at, c.delta);
        EXPECT_EQ(changedSince(before), std::vector<juce::String> { c.qId });
        // Converting to the parameter's units and back rounds the expected value to a legal step,
        // as the parameter does with the one it stores.
        EXPECT_FLOAT_EQ(q->getValue(), q->convertTo0to1(q->convertFrom0to1(moved))) << "from " << start;
    }
}

TEST_F(DisplayWindow, DoubleClickResetsTheNodesGainOrRange)
{
    set("eq4Gain", 5.0f);
    set("deqOn", 1.0f);
    set("deq2Range", -6.0f);
    set("deq2Freq", 900.0f);
    mouse.doubleClick(spectrum(), spectrum().nodeCentre({ Node::eq, 3 }));
    EXPECT_EQ(parameterValue(processor, "eq4Gain"), 0.0f);
    // The presses of the double-click must not count as a drag that shifts the frequency.
    EXPECT_EQ(parameterValue(processor, "eq4Freq"), 1800.0f);
    mouse.doubleClick(spectrum(), spectrum().nodeCentre({ Node::dynEq, 1 }));
    EXPECT_EQ(parameterValue(processor, "deq2Range"), 0.0f);
    EXPECT_EQ(parameterValue(processor, "deq2Freq"), 900.0f);
}

TEST_F(DisplayWindow, HoveringANodeRaisesItAndShowsTheHandCursor)
{
    const auto centre = spectrum().nodeCentre({ Node::eq, 0 });
    mouse.move(spectrum(), centre + juce::Point<float>(6.0f, 6.0f)); // 8.5 px from the centre: within reach
    EXPECT_TRUE(spectrum().getHoverTarget() == (Node { Node::eq, 0 }));
    EXPECT_EQ(spectrum().getMouseCursor(), juce::MouseCursor(juce::MouseCursor::DraggingHandCursor));
    mouse.move(spectrum(), centre + juce::Point<float>(8.0f, 8.0f)); // 11.3 px: out of reach
    EXPECT_TRUE(spectrum().getHoverTarget().isNone());
    EXPECT_EQ(spectrum().getMouseCursor(), juce::MouseCursor(juce::MouseCursor::NormalCursor));
}

TEST_F(DisplayWindow, TheWheelZoomsTheHistoryBetween5And120Seconds)
{
    auto& history = panel().getHistory();
    const auto centre = history.getLocalBounds().toFloat().getCentre();
    for (int notch = 0; notch < 3; ++notch)
        mouse.wheel(history, centre, 1.0f);
    // The figure fits a 30 s span shortened by a factor of 0.85 per notch: 30 * 0.85^3 = 18.42.
    EXPECT_NEAR(history.getSpanSeconds(), 18.42, 0.01);
    // Many more notches than the way to the limit needs, so the span has to stop at exactly 5 s;
    // the 30 notches back do the same for 120 s.
    for (int notch = 0; notch < 20; ++notch)
        mouse.wheel(history, centre, 1.0f);
    EXPECT_DOUBLE_EQ(history.getSpanSeconds(), 5.0);
    for (int notch = 0; notch < 30; ++notch)
        mouse.wheel(history, centre, -1.0f);
    EXPECT_DOUBLE_EQ(history.getSpanSeconds(), 120.0);
}

TEST_F(DisplayWindow, ClickingTheLoudnessPanelRestartsBothIntegratedReadingsAndThePeak)
{
    processor.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    // Plays a sine of amplitude 0.2, the same on both channels. The buffer is refilled for each
    // block because processBlock() writes its output into it. The phase starts again at 0 with
    // each call of play().
    const auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b)
        {
            for (int i = 0; i < 512; ++i)
                buffer.setSample(0, i, 0.2f * std::sin(0.06f * static_cast<float>(b * 512 + i)));
            buffer.copyFrom(1, 0, buffer, 0, 0, 512);
            processor.processBlock(buffer, midi);
        }
    };
    play(200); // about 2 s
    // Without real readings before the click, the checks after it would pass even if the click did
    // nothing.
    ASSERT_GT(processor.published.outIntegrated.load(), -99.0f);
    ASSERT_GT(processor.published.inIntegrated.load(), -99.0f);
    ASSERT_GT(processor.published.truePeakMaxDb.load(), -99.0f);

    mouse.clickCentre(panel().getLoudnessPanel());
    // One more block gives the processor the chance to carry out the restart and publish the
    // result. At 512 samples, about 11 ms, it is far too short for a new integrated reading, which
    // needs 400 ms blocks.
    play(1);
    EXPECT_LE(processor.published.outIntegrated.load(), -99.0f);
    EXPECT_LE(processor.published.inIntegrated.load(), -99.0f);
    EXPECT_LE(processor.published.truePeakMaxDb.load(), -99.0f);
}
