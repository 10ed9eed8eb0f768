// Reference loads on the processor's loader thread while the audio thread
// reads the target curve every block and the message thread starts, replaces,
// clears and collects loads, then destroys the processor with one running.
// Built with ThreadSanitizer, any data race ends the run with a report.
#include "core/MasterProcessor.h"
#include "support/MusicFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

using namespace kvm;

TEST(ReferenceLoadStress, LoadsReplaceAndClearWhileAudioReadsTheTarget)
{
    const auto files = kvmtest::musicFiles();
    auto processor = std::make_unique<MasterProcessor>();
    processor->prepareToPlay(48000.0, 512);
    processor->setReferenceTimeLimit(600.0); // instrumented builds measure slowly

    std::atomic<bool> running { true };
    std::atomic<int> badCurves { 0 };
    std::thread audio([&] {
        juce::AudioBuffer<float> block(2, 512);
        juce::MidiBuffer midi;
        while (running.load())
        {
            block.clear();
            processor->processBlock(block, midi);
            for (const float value : processor->currentTargetCurve())
                badCurves += std::isfinite(value) ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    int notices = 0;
    for (int round = 0; round < 12; ++round)
    {
        processor->startReferenceLoad(files[static_cast<size_t>(round) % files.size()]);
        if (round % 3 == 1)
            processor->startReferenceLoad(files[0]); // replaces the one just started
        if (round % 4 == 3)
            processor->clearReference();
        for (int tick = 0; tick < 10; ++tick)
        {
            notices += processor->pollReference().isNotEmpty() ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }
    // The last one is waited for and applied.
    EXPECT_TRUE(processor->loadReference(files[1]).startsWith("Reference \"")) << notices;
    EXPECT_TRUE(processor->isReferenceLoaded());

    // Gone with a load running: the loader is joined first.
    processor->startReferenceLoad(files[2]);
    running.store(false);
    audio.join();
    processor.reset();
    EXPECT_EQ(badCurves.load(), 0);
}
