// The header and the 33 ms tick: the status line, notices, what the tick hands
// the displays, the ASSIST button through a capture and an analysis, and the
// preset and target boxes following the processor.
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"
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

// Plays `seconds` of a song through the processor in 512-sample blocks,
// continuing where the previous call stopped.
struct Player
{
    MasterProcessor& processor;
    StereoAudio song = decodeOgg(musicFiles()[0]);
    size_t position = 0;

    void play(double seconds)
    {
        constexpr int block = 512;
        juce::AudioBuffer<float> buffer(2, block);
        juce::MidiBuffer midi;
        const auto total = static_cast<size_t>(seconds * song.rate);
        for (size_t done = 0; done < total; done += block)
        {
            for (int i = 0; i < block; ++i)
            {
                const size_t at = (position + static_cast<size_t>(i)) % song.size();
                buffer.setSample(0, i, song.left[at]);
                buffer.setSample(1, i, song.right[at]);
            }
            position += block;
            processor.processBlock(buffer, midi);
        }
    }
};
} // namespace

TEST(HeaderStatus, ShowsTheListeningModeMatchedGainAndLatency)
{
    MasterProcessor processor;
    processor.prepareToPlay(44100.0, 512);
    MainPanel panel(processor);
    const juce::String latency = "Latency 2.8 ms    44.1 kHz"; // 124 samples: 2 ms look-ahead + 36

    struct Case { float bypass, match, delta, matchDb; const char* firstLine; };
    const Case cases[] {
        { 0, 0, 0, 3.0f, "" },
        { 0, 1, 0, 3.0f, "" },
        { 1, 0, 0, 3.0f, "COMPARING INPUT\n" },
        { 1, 1, 0, -1.26f, "COMPARING INPUT  (matched -1.3 dB)\n" },
        { 0, 0, 1, 0.0f, "DELTA  (matched +0.0 dB)\n" }, // delta shows the match whatever MATCH says
        { 1, 0, 1, 2.04f, "DELTA  (matched +2.0 dB)\n" },
    };
    for (const auto& c : cases)
    {
        setReal(processor, "bypass", c.bypass);
        setReal(processor, "gainMatch", c.match);
        setReal(processor, "delta", c.delta);
        processor.published.gainMatchDb = c.matchDb;
        panel.tick();
        EXPECT_EQ(panel.getStatusText(), c.firstLine + latency);
    }
}

TEST(HeaderNotice, StaysFor270TicksAndASecondNoticeRestartsTheCount)
{
    MasterProcessor processor;
    MainPanel panel(processor);
    panel.showNotice("first");
    for (int i = 0; i < 100; ++i)
        panel.tick();
    EXPECT_EQ(panel.getNoticeCountdown(), 170);
    panel.showNotice("second");
    EXPECT_EQ(panel.getNoticeText(), "second");
    for (int i = 0; i < 269; ++i)
        panel.tick();
    EXPECT_EQ(panel.getNoticeCountdown(), 1);
    panel.tick();
    EXPECT_EQ(panel.getNoticeCountdown(), 0);
    panel.tick();
    EXPECT_EQ(panel.getNoticeCountdown(), 0);
}

TEST(HeaderTick, DrainsTheHistoryTakesThePeaksAndCopiesTheLoudness)
{
    MasterProcessor processor;
    MainPanel panel(processor);
    auto& published = processor.published;
    for (int i = 0; i < 3; ++i)
        processor.meterTicks.push(MeterTick { -20.0f + static_cast<float>(i), -18.0f, -17.0f, 4.0f, -30.0f });
    published.inputPeak = 0.5f;
    published.outputPeak = 0.0f;
    published.outIntegrated = -9.5f;
    published.outShortTerm = -9.0f;
    published.outMomentary = -8.0f;
    published.outRange = 5.5f;
    published.truePeakMaxDb = -0.8f;
    published.inIntegrated = -16.0f;
    published.glueGr = 1.0f;
    published.maxGr = 2.0f;
    published.dynamicsGr[1] = 3.0f;
    published.dynamicsGr[2] = 0.5f;

    panel.tick();
    EXPECT_EQ(panel.getHistory().getWritten(), 3);
    EXPECT_FLOAT_EQ(panel.getHistory().stepsBack(0).outMomentary, -18.0f);
    EXPECT_EQ(processor.meterTicks.getNumReady(), 0);
    const auto& meters = panel.getLevelMeters();
    EXPECT_NEAR(meters.getInputLevel(), -6.0206f, 1e-3f);
    EXPECT_EQ(meters.getOutputLevel(), -100.0f);
    EXPECT_EQ(published.inputPeak.load(), 0.0f); // read and reset
    EXPECT_EQ(panel.getLoudnessPanel().getReadings(), (std::array<float, 6> { -9.5f, -9.0f, -8.0f, 5.5f, -0.8f, -16.0f }));
    EXPECT_FLOAT_EQ(meters.getReduction(), 6.0f);

    panel.tick();
    EXPECT_EQ(panel.getHistory().getWritten(), 3);
    EXPECT_NEAR(meters.getInputLevel(), -6.0206f - 1.2f, 1e-3f); // falls, the peak was taken
    EXPECT_NEAR(meters.getInputHold(), -6.0206f, 1e-3f);
}

TEST(HeaderTick, TheTargetAndPresetBoxesFollowTheProcessor)
{
    MasterProcessor processor;
    MainPanel panel(processor);
    processor.setCurrentProgram(3);
    setReal(processor, "targetLufs", -9.0f);
    panel.tick();
    EXPECT_EQ(panel.getTargetBox().getText(), "-9.0 LUFS");
    EXPECT_EQ(panel.getPresetBox().getText(), processor.getProgramName(3));
}

TEST_F(WindowFixture, ThePresetBoxKeepsItsTextWhileItsMenuIsOpen)
{
    auto& box = panel().getPresetBox();
    mouse.clickCentre(box);
    pump(100);
    ASSERT_TRUE(box.isPopupActive());
    processor.setCurrentProgram(2);
    panel().tick();
    EXPECT_EQ(box.getText(), "Default");
    box.hidePopup();
    pump(100);
    panel().tick();
    EXPECT_EQ(box.getText(), processor.getProgramName(2));
}

TEST_F(WindowFixture, AssistListensCountsBlinksStopsAt29Point9AndAppliesTheResult)
{
    // The test runs the ticks: the message loop (and so the timer) never runs here.
    auto& assist = control<PillButton>("assist");
    // The analysis of a 30 s capture takes seconds in Release and can take
    // minutes under a sanitizer on a busy machine; the wait ends when it does.
    const auto waitForTheAssistant = [&] {
        const auto end = juce::Time::getMillisecondCounter() + 600000;
        while (processor.isAssistantBusy() && juce::Time::getMillisecondCounter() < end)
        {
            juce::Thread::sleep(10);
            panel().tick();
        }
    };
    Player player { processor };
    processor.prepareToPlay(player.song.rate, 512);

    // A second press stops a capture.
    mouse.clickCentre(assist);
    ASSERT_EQ(processor.getCaptureState(), CaptureState::capturing);
    player.play(3.2);
    panel().tick();
    EXPECT_EQ(assist.getButtonText(), "LISTENING 3s");

    // On 14 of every 20 ticks the button is lit.
    int lit = 0;
    for (int i = 0; i < 20; ++i)
    {
        panel().tick();
        lit += assist.getToggleState() ? 1 : 0;
    }
    EXPECT_EQ(lit, 14);

    mouse.clickCentre(assist);
    EXPECT_TRUE(processor.isAssistantBusy() || processor.getCaptureState() == CaptureState::idle);
    panel().tick();
    EXPECT_TRUE(assist.getButtonText() == "ANALYSING" || panel().getNoticeText().startsWith("Assistant: "));
    waitForTheAssistant();
    panel().tick();
    EXPECT_EQ(assist.getButtonText(), "ASSIST");
    EXPECT_FALSE(assist.getToggleState());
    EXPECT_TRUE(panel().getNoticeText().startsWith("Assistant: ")) << panel().getNoticeText();
    EXPECT_GT(panel().getNoticeCountdown(), 260);

    // Without a second press the tick ends the capture at 29.9 s.
    const auto before = processor.getParameters().copyState().toXmlString();
    mouse.clickCentre(assist);
    player.play(29.0);
    panel().tick();
    EXPECT_EQ(assist.getButtonText(), "LISTENING 29s");
    EXPECT_EQ(processor.getCaptureState(), CaptureState::capturing);
    player.play(0.95);
    panel().tick();
    EXPECT_NE(processor.getCaptureState(), CaptureState::capturing);
    EXPECT_TRUE(processor.isAssistantBusy() || panel().getNoticeText().startsWith("Assistant: "));
    waitForTheAssistant();
    panel().tick();
    EXPECT_EQ(assist.getButtonText(), "ASSIST");
    // A full capture of a song gives a proposal, applied to the parameters.
    EXPECT_TRUE(panel().getNoticeText().startsWith("Assistant: ")) << panel().getNoticeText();
    EXPECT_FALSE(panel().getNoticeText().contains("play the loudest part")) << panel().getNoticeText();
    EXPECT_NE(processor.getParameters().copyState().toXmlString(), before);
}
