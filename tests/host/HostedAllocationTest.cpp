// The audio path of the hosted bundles allocates nothing, the format wrapper
// that the host calls included: a real-time thread must never wait for the
// heap. Counted through the replaced operator new and (outside the sanitizer
// build) malloc, which the loaded plug-in's code calls as well.
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#if JUCE_LINUX
 #include "support/AllocationCounter.h"

 #include <random>

using namespace kvmtest;

namespace
{
class HostedAllocations : public ::testing::TestWithParam<Format>
{
};
} // namespace

TEST_P(HostedAllocations, ProcessingAndAutomationAllocateNothing)
{
    auto plugin = loadPlugin(GetParam(), 48000.0, 512);
    ASSERT_NE(plugin, nullptr);
    processSilence(*plugin, 512); // the first block may still settle the host's side

    auto* inputGain = findParameter(*plugin, "Input Gain");
    auto* eqOn = findParameter(*plugin, "EQ");
    ASSERT_NE(inputGain, nullptr);
    ASSERT_NE(eqOn, nullptr);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    juce::AudioBuffer<float> buffer(std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), 512);
    juce::MidiBuffer midi;
    int block = 0;
    for (const int n : { 512, 1, 77, 300, 512, 511 })
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample(ch, i, noise(rng));
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), buffer.getNumChannels(), 0, n);

        // Automation reaches the plug-in with the block.
        inputGain->setValue(0.25f + 0.05f * static_cast<float>(block % 3));
        eqOn->setValue(block % 2 == 0 ? 0.0f : 1.0f);

        std::size_t allocations = 0;
        {
            AllocationScope scope;
            plugin->processBlock(view, midi);
            allocations = scope.count();
        }
        EXPECT_EQ(allocations, 0u) << "block " << block << " of " << n << " samples";
        ++block;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HostedAllocations, ::testing::ValuesIn(builtFormats()),
                         [](const auto& info) { return std::string(formatName(info.param)); });
#endif
