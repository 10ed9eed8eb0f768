// Loads the built VST3 and LV2 bundles the way a DAW does and checks what a
// host sees: identity, parameters, latency, bus layouts, block handling.
#include "ExpectedParameters.h"
#include "HostedPlugin.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

using namespace kvmtest;

namespace
{
constexpr int kNumTableParameters = 120;

class HostedPluginTest : public ::testing::TestWithParam<Format>
{
};

// A deterministic stereo test signal peaking well below the default -1 dB ceiling.
juce::AudioBuffer<float> makeProgramme(int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> buffer(2, numSamples);
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (int i = 0; i < numSamples; ++i)
    {
        const auto t = static_cast<double>(i) / sampleRate;
        buffer.setSample(0, i, 0.3f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * t)) + noise(rng));
        buffer.setSample(1, i, 0.25f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 97.0 * t)) + noise(rng));
    }
    return buffer;
}

// Runs `input` through the plug-in in host blocks of the given sizes (cycled).
juce::AudioBuffer<float> render(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input, const std::vector<int>& blockSizes)
{
    juce::AudioBuffer<float> output(input);
    juce::MidiBuffer midi;
    int position = 0;
    auto size = blockSizes.begin();
    while (position < output.getNumSamples())
    {
        const int n = std::min(*size, output.getNumSamples() - position);
        juce::AudioBuffer<float> block(output.getArrayOfWritePointers(), output.getNumChannels(), position, n);
        plugin.processBlock(block, midi);
        position += n;
        if (++size == blockSizes.end())
            size = blockSizes.begin();
    }
    return output;
}

// Largest deviation of `output` from `input` delayed by `delay` samples.
float maxDeviationFromDelayed(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int channelsToCheck, int delay)
{
    float worst = 0.0f;
    for (int ch = 0; ch < channelsToCheck; ++ch)
        for (int i = 0; i < output.getNumSamples(); ++i)
        {
            const float expected = i >= delay ? input.getSample(ch, i - delay) : 0.0f;
            worst = std::max(worst, std::abs(output.getSample(ch, i) - expected));
        }
    return worst;
}
} // namespace

TEST_P(HostedPluginTest, IdentityMatchesTheProduct)
{
    const auto description = describePlugin(GetParam());
    EXPECT_EQ(description.name, "KV-Master");
    EXPECT_EQ(description.manufacturerName, "KV Audio");
    if (GetParam() == Format::vst3)
    {
        EXPECT_EQ(description.version, KVM_EXPECTED_VERSION); // the CMake project's version
        EXPECT_EQ(description.category, "Fx|Mastering|Dynamics|EQ");
    }
    EXPECT_FALSE(description.isInstrument);
}

TEST_P(HostedPluginTest, HostSeesTheParameterTable)
{
    auto plugin = loadPlugin(GetParam());
    ASSERT_NE(plugin, nullptr);
    const auto& params = plugin->getParameters();

    // Each wrapper adds one control of its own after the table: the VST 3 its
    // program list, the LV2 its host-side "enabled" switch.
    const juce::String wrapperControl = GetParam() == Format::vst3 ? "Program" : "Bypass";
    ASSERT_EQ(params.size(), kNumTableParameters + 1);

    std::map<juce::String, juce::AudioProcessorParameter*> byName;
    for (auto* p : params)
        EXPECT_TRUE(byName.emplace(p->getName(256), p).second) << "duplicate name " << p->getName(256);
    EXPECT_EQ(byName.count(wrapperControl), 1u);

    int automatable = 0;
    for (int i = 0; i < kNumTableParameters; ++i)
    {
        const auto& expected = kExpectedParameters[i];
        const auto found = byName.find(expected.name);
        ASSERT_NE(found, byName.end()) << expected.id;
        if (GetParam() == Format::vst3)
        {
            // The VST 3 keeps the table's order and its automation flags.
            EXPECT_EQ(params[i]->getName(256), expected.name) << "parameter " << i;
            EXPECT_EQ(found->second->isAutomatable(), expected.automatable) << expected.id;
            automatable += found->second->isAutomatable() ? 1 : 0;
        }
    }
    if (GetParam() == Format::vst3)
    {
        EXPECT_EQ(automatable, 114);
        // The plug-in names its own bypass, so the wrapper adds none.
        ASSERT_NE(plugin->getBypassParameter(), nullptr);
        EXPECT_EQ(plugin->getBypassParameter()->getName(256), "Bypass (Compare)");
    }
}

TEST_P(HostedPluginTest, ProgramNamesAreNeverEmpty)
{
    auto plugin = loadPlugin(GetParam());
    ASSERT_NE(plugin, nullptr);
    if (GetParam() == Format::vst3)
        EXPECT_EQ(plugin->getNumPrograms(), 15);
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        EXPECT_FALSE(plugin->getProgramName(i).isEmpty()) << "program " << i;
}

TEST_P(HostedPluginTest, ReportsLatencyForTheRate)
{
    const std::pair<double, int> cases[] = { { 44100.0, 124 }, { 48000.0, 132 }, { 96000.0, 228 } };
    for (const auto& [rate, latency] : cases)
    {
        auto plugin = loadPlugin(GetParam(), rate, 512);
        ASSERT_NE(plugin, nullptr);
        processSilence(*plugin); // an LV2 reports latency through a port written while it runs
        EXPECT_EQ(plugin->getLatencySamples(), latency) << rate << " Hz";
    }
}

TEST_P(HostedPluginTest, NeutralSettingsDelayTheInputByTheLatencyInAnyBlockSize)
{
    constexpr double rate = 48000.0;
    auto plugin = loadPlugin(GetParam(), rate, 512);
    ASSERT_NE(plugin, nullptr);
    processSilence(*plugin);
    const int latency = plugin->getLatencySamples();
    ASSERT_EQ(latency, 132);

    // Blocks within the announced maximum of 512 and far beyond it: hosts
    // should not send the latter, but some do, and the audio must still be
    // right (the VST 3 wrapper processes them in pieces of the prepared size,
    // the processor cuts an LV2's into sub-blocks).
    const std::vector<int> blocks { 1, 300, 512, 77, 1024, 3000, 8192 };
    const auto input = makeProgramme(2 * (1 + 300 + 512 + 77 + 1024 + 3000 + 8192), rate);
    const auto output = render(*plugin, input, blocks);

    // Neutral chain with the maximizer at 0 dB gain: a signal below the
    // ceiling passes unchanged, only delayed. Tolerance: float rounding.
    EXPECT_LT(maxDeviationFromDelayed(input, output, 2, latency), 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostedPluginTest, ::testing::ValuesIn(builtFormats()),
                         [](const auto& info) { return std::string(formatName(info.param)); });

// Bus layouts can only be negotiated through a VST 3; an LV2 has fixed ports.
TEST(HostedVst3Layouts, AcceptsMonoAndStereoButNeverFewerOutputsThanInputs)
{
    auto plugin = loadPlugin(Format::vst3);
    ASSERT_NE(plugin, nullptr);
    plugin->releaseResources(); // layouts are negotiated while inactive
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    const auto layout = [](juce::AudioChannelSet in, juce::AudioChannelSet out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(in);
        l.outputBuses.add(out);
        return l;
    };
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(stereo, stereo)));
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(mono, mono)));
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layout(mono, stereo)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(stereo, mono)));
    EXPECT_FALSE(plugin->checkBusesLayoutSupported(layout(juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1())));
}

TEST(HostedVst3Layouts, MonoInStereoOutFeedsBothChannels)
{
    auto plugin = loadPlugin(Format::vst3);
    ASSERT_NE(plugin, nullptr);
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(juce::AudioChannelSet::mono());
    l.outputBuses.add(juce::AudioChannelSet::stereo());
    plugin->releaseResources();
    ASSERT_TRUE(plugin->setBusesLayout(l));
    plugin->prepareToPlay(48000.0, 512);

    auto input = makeProgramme(4096, 48000.0);
    juce::AudioBuffer<float> buffer(2, input.getNumSamples());
    buffer.copyFrom(0, 0, input, 0, 0, input.getNumSamples());
    buffer.clear(1, 0, buffer.getNumSamples());
    const auto output = render(*plugin, buffer, { 512 });

    const int latency = plugin->getLatencySamples();
    juce::AudioBuffer<float> both(2, input.getNumSamples());
    both.copyFrom(0, 0, input, 0, 0, input.getNumSamples());
    both.copyFrom(1, 0, input, 0, 0, input.getNumSamples());
    EXPECT_LT(maxDeviationFromDelayed(both, output, 2, latency), 1e-6f);
}

TEST(HostedVst3Layouts, MonoInMonoOutReturnsTheDelayedInput)
{
    auto plugin = loadPlugin(Format::vst3);
    ASSERT_NE(plugin, nullptr);
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(juce::AudioChannelSet::mono());
    l.outputBuses.add(juce::AudioChannelSet::mono());
    plugin->releaseResources();
    ASSERT_TRUE(plugin->setBusesLayout(l));
    plugin->prepareToPlay(48000.0, 512);

    const auto input = makeProgramme(4096, 48000.0);
    juce::AudioBuffer<float> buffer(1, input.getNumSamples());
    buffer.copyFrom(0, 0, input, 0, 0, input.getNumSamples());
    const auto output = render(*plugin, buffer, { 512, 100 });
    EXPECT_LT(maxDeviationFromDelayed(buffer, output, 1, plugin->getLatencySamples()), 1e-6f);
}
