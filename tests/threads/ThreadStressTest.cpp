// Every thread of a session at once, built with ThreadSanitizer: the audio
// thread plays a song, a host thread automates parameters, the message thread
// runs the editor (its 33 ms tick, and the repaints in a window on the
// display except under ThreadSanitizer), stores and restores the state, loads presets and programs,
// reorders the chain and presses ASSIST, while the Assistant's job analyses.
// Any data race ends the run with a report; the checks below catch lost or
// torn values that a race-free program could still get wrong.
#include "core/ChainOrder.h"
#include "core/MasterProcessor.h"
#include "support/AudioFiles.h"
#include "support/MusicFiles.h"
#include "ui/MasterEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

using namespace kvm;

namespace
{
bool isPermutation(const ChainOrder& order)
{
    bool seen[kNumModules] = {};
    for (int code : order)
    {
        if (code < 0 || code >= kNumModules || seen[code])
            return false;
        seen[code] = true;
    }
    return true;
}

void pump(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

class CallbackTimer : public juce::Timer
{
public:
    explicit CallbackTimer(std::function<void()> callbackIn) : callback(std::move(callbackIn)) {}
    ~CallbackTimer() override { stopTimer(); }
    void timerCallback() override { callback(); }

private:
    std::function<void()> callback;
};
} // namespace

TEST(ThreadStress, AudioAutomationEditorStatePresetsAndAssistantTogether)
{
    const auto song = kvmtest::decodeOgg(kvmtest::musicFiles()[0]);
    ASSERT_GT(song.size(), 48000u * 20u);

    MasterProcessor processor;
    processor.prepareToPlay(song.rate, 512);
    ASSERT_TRUE(processor.saveUserPreset("Stress"));
    const auto presetFile = processor.presetFolder().getChildFile("Stress.kvmaster");

    auto editor = std::make_unique<MasterEditor>(processor);
    // The smallest window: every component paints, at a quarter of the pixels.
    editor->setSize(MasterEditor::minWidth, MasterEditor::minHeight);
#if ! defined(__SANITIZE_THREAD__)
    // Painting is the message thread's alone and reads only the components'
    // own state; under ThreadSanitizer the software renderer is so slow that
    // the displays' repaints would take all of the run's time, so there the
    // editor ticks without a window.
    editor->addToDesktop(0);
#endif
    editor->setVisible(true);
    editor->getPanel().showPage(1); // the Dynamics meters repaint every tick
    pump(100);

    std::atomic<bool> running { true }, automating { true };
    std::atomic<int> badBlocks { 0 }, badOrders { 0 }, blocks { 0 };

    // The host's audio thread: the song in 512-sample blocks, as fast as it goes.
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        size_t at = 0;
        while (running.load())
        {
            for (int i = 0; i < 512; ++i, ++at)
            {
                buffer.setSample(0, i, song.left[at % song.size()]);
                buffer.setSample(1, i, song.right[at % song.size()]);
            }
            processor.processBlock(buffer, midi);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    if (! std::isfinite(buffer.getSample(c, i)))
                    {
                        badBlocks.fetch_add(1);
                        c = 2;
                        break;
                    }
            if (! isPermutation(processor.getChainOrder()))
                badOrders.fetch_add(1);
            blocks.fetch_add(1);
        }
    });

    // A host thread automating every automatable parameter.
    juce::Array<juce::AudioProcessorParameter*> automatable;
    for (auto* p : static_cast<juce::AudioProcessor&>(processor).getParameters())
        if (p->isAutomatable())
            automatable.add(p);
    std::vector<float> finalValues(static_cast<size_t>(automatable.size()));
    std::thread host([&] {
        std::mt19937 random(11);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // Four changes a millisecond: far more than a host's automation, yet
        // not so many that the message thread does nothing but take them in.
        // Under ThreadSanitizer the message thread runs about ten times
        // slower, and the framework's message loop returns only once its
        // queue is empty, so the changes come ten times less often there.
#if defined(__SANITIZE_THREAD__)
        const auto pause = std::chrono::milliseconds(10);
#else
        const auto pause = std::chrono::milliseconds(1);
#endif
        while (automating.load())
        {
            for (int i = 0; i < 4; ++i)
                automatable[static_cast<int>(random() % static_cast<unsigned>(automatable.size()))]->setValueNotifyingHost(unit(random));
            std::this_thread::sleep_for(pause);
        }
        // A last pass whose values must all survive.
        for (int i = 0; i < automatable.size(); ++i)
        {
            automatable[i]->setValueNotifyingHost(unit(random));
            finalValues[static_cast<size_t>(i)] = automatable[i]->getValue();
        }
    });

    // The message thread: the editor runs from the message loop in between.
    auto* assist = dynamic_cast<juce::Button*>(editor->getPanel().findChildWithID("assist"));
    ASSERT_NE(assist, nullptr);
    std::mt19937 random(5);
    const auto start = juce::Time::getMillisecondCounter();
    // The first press starts a capture, the second stops it after a second of
    // audio, so that the analysis runs while everything else goes on. A second
    // is below what the Assistant proposes settings from: the job measures the
    // capture and reports, but skips the long search of its proposal, which
    // would take minutes under ThreadSanitizer and share nothing more.
    int assistPresses = 0;
    // At least 8 s and 12 rounds (each operation three times); under the
    // sanitizers a round takes far longer than its 40 ms. The rounds run from a
    // timer inside the message loop: the framework's Linux loop returns only
    // once its queue is empty, and with automation this dense and a sanitizer's
    // slow painting that may not happen before the automation stops, which the
    // last round does.
    int round = 0;
    bool finished = false;
    CallbackTimer rounds([&] {
        const auto elapsed = juce::Time::getMillisecondCounter() - start;
        if ((elapsed > 8000 && round >= 12 && assistPresses == 2) || elapsed > 120000)
        {
            rounds.stopTimer();
            automating.store(false);
            finished = true;
            return;
        }
        if ((assistPresses == 0 && round >= 1)
            || (assistPresses == 1 && (processor.getCapturedSeconds() >= 1.0 || round >= 6)))
        {
            assist->triggerClick();
            ++assistPresses;
        }
        juce::MemoryBlock state;
        processor.getStateInformation(state);
        switch (round % 4)
        {
            case 0: processor.setStateInformation(state.getData(), static_cast<int>(state.getSize())); break;
            case 1: EXPECT_TRUE(processor.loadUserPreset(presetFile)); break;
            case 2: processor.setCurrentProgram(static_cast<int>(random() % static_cast<unsigned>(processor.getNumPrograms()))); break;
            default:
            {
                ChainOrder order = defaultChainOrder();
                std::shuffle(order.begin(), order.end(), random);
                processor.setChainOrder(order);
                break;
            }
        }
        ++round;
    });
    rounds.startTimer(40);
    while (! finished)
        pump(40);

    EXPECT_EQ(assistPresses, 2);
    host.join();
    pump(200); // the editor takes in the last values; it must not write any back
    for (int i = 0; i < automatable.size(); ++i)
        EXPECT_EQ(automatable[i]->getValue(), finalValues[static_cast<size_t>(i)]) << automatable[i]->getName(64);

    // Let the analysis finish and be collected by the tick, which reports it.
    const auto waitEnd = juce::Time::getMillisecondCounter() + 120000;
    while (juce::Time::getMillisecondCounter() < waitEnd && ! editor->getPanel().getNoticeText().startsWith("Assistant: "))
        pump(50);
    running.store(false);
    audio.join();

    EXPECT_GT(blocks.load(), 100);
    EXPECT_TRUE(editor->getPanel().getNoticeText().startsWith("Assistant: ")) << "the Assistant never reported";
    EXPECT_EQ(badBlocks.load(), 0);
    EXPECT_EQ(badOrders.load(), 0);

    // The state taken now restores to the same state in a fresh instance.
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    MasterProcessor restored;
    restored.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    juce::MemoryBlock again;
    restored.getStateInformation(again);
    EXPECT_TRUE(state == again);

    editor.reset();
    processor.presetFolder().deleteRecursively();
}
