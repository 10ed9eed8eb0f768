// A user preset saved by the plug-in's code (through kvmaster, which runs the
// same processor) is given to the built VST 3 as its state; the bundle, played
// as a host plays it, must render a song excerpt sample for sample as
// `kvmaster master --preset-file` does.
#include "HostedPlugin.h"
#include "support/MusicFiles.h"
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

// Only where the tool is built for the same machine as the bundle.
#ifdef KVM_CLI_PATH

 #include <algorithm>
 #include <cstdlib>
 #include <iterator>
 #include <string>
 #include <sys/wait.h>
 #include <vector>

using namespace kvmtest;

namespace
{

// The VST 3 host state with the plug-in's own block replaced by `xml`; what
// the framework's wrapper keeps after that block inside the component state
// stays as it was.
juce::MemoryBlock withPluginXml(const juce::MemoryBlock& hostState, const juce::XmlElement& xml)
{
    auto outer = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    auto* component = outer != nullptr ? outer->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock blob;
    if (component == nullptr || ! blob.fromBase64Encoding(component->getAllSubText()) || blob.getSize() < 8)
        return {};
    const auto ownSize = 9 + static_cast<size_t>(juce::ByteOrder::littleEndianInt(static_cast<const char*>(blob.getData()) + 4));

    juce::MemoryBlock replaced;
    juce::AudioProcessor::copyXmlToBinary(xml, replaced);
    if (blob.getSize() > ownSize)
        replaced.append(static_cast<const char*>(blob.getData()) + ownSize, blob.getSize() - ownSize);
    component->deleteAllTextElements();
    component->addTextElement(replaced.toBase64Encoding());
    juce::MemoryBlock result;
    juce::AudioProcessor::copyXmlToBinary(*outer, result);
    return result;
}

} // namespace

TEST(HostedVst3Preset, RendersAUserPresetAsTheToolDoes)
{
    const auto dir = makeUniqueTempFolder("kvm_preset");
    struct Cleanup { juce::File d; ~Cleanup() { d.deleteRecursively(); } } cleanup { dir };

    // Four seconds of a song, as 32-bit float so the tool reads these very samples.
    const auto song = kvmtest::musicFiles()[0];
    ASSERT_TRUE(juce::File(song).existsAsFile()) << song;
    double rate = 0.0;
    ASSERT_EQ(readAudio(juce::File(song), 0, 1, rate).getNumChannels(), 2);
    const auto excerpt = readAudio(juce::File(song), static_cast<juce::int64>(60.0 * rate), static_cast<int>(4.0 * rate), rate);
    ASSERT_EQ(excerpt.getNumChannels(), 2);
    const auto in = dir.getChildFile("excerpt.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(in), rate, 2, 32, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(excerpt, 0, excerpt.getNumSamples());
    }

    // The Assistant's proposal plus modules and order of our own, saved by the processor.
    const auto preset = dir.getChildFile("Hosted.kvmaster");
    ASSERT_EQ(runCommandLineTool({ "assist", in.getFullPathName().toStdString(), "--save-preset", preset.getFullPathName().toStdString(),
                        "--order", "5140263", "--set", "excOn=1", "--set", "exc2Drive=6.5", "--set", "imgOn=1",
                        "--set", "img3Width=140", "--set", "deqOn=1", "--set", "deq2Thr=-31", "--quiet" }),
              0);
    const auto out = dir.getChildFile("tool.wav");
    ASSERT_EQ(runCommandLineTool({ "master", in.getFullPathName().toStdString(), out.getFullPathName().toStdString(), "--preset-file",
                        preset.getFullPathName().toStdString(), "--bits", "32f", "--quiet" }),
              0);
    double toolRate = 0.0;
    const auto tool = readAudio(out, 0, -1, toolRate);
    ASSERT_EQ(tool.getNumSamples(), excerpt.getNumSamples());

    // The bundle gets the preset as its state, then the host starts playback.
    constexpr int maxBlock = 512;
    auto plugin = loadPlugin(Format::vst3, rate, maxBlock);
    ASSERT_NE(plugin, nullptr);
    const auto xml = juce::parseXML(preset);
    ASSERT_NE(xml, nullptr);
    juce::MemoryBlock hostState;
    plugin->getStateInformation(hostState);
    const auto state = withPluginXml(hostState, *xml);
    ASSERT_GT(state.getSize(), 0u);
    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    pumpMessages();
    plugin->releaseResources();
    plugin->setRateAndBufferSizeDetails(rate, maxBlock);
    plugin->prepareToPlay(rate, maxBlock);
    const int latency = plugin->getLatencySamples();
    ASSERT_GT(latency, 0);

    // Blocks of changing size; the latency dropped, the tail flushed with silence.
    juce::AudioBuffer<float> stream(2, excerpt.getNumSamples() + latency);
    stream.clear();
    for (int ch = 0; ch < 2; ++ch)
        stream.copyFrom(ch, 0, excerpt, ch, 0, excerpt.getNumSamples());
    const int sizes[] = { 512, 3, 200, 511, 64, 1, 333, 128 };
    juce::MidiBuffer midi;
    size_t k = 0;
    for (int pos = 0; pos < stream.getNumSamples(); ++k)
    {
        const int n = std::min(sizes[k % std::size(sizes)], stream.getNumSamples() - pos);
        juce::AudioBuffer<float> block(stream.getArrayOfWritePointers(), 2, pos, n);
        plugin->processBlock(block, midi);
        pos += n;
    }

    // Same samples, no tolerance; and the preset did change the song.
    long differing = 0;
    float largest = 0.0f, changed = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < tool.getNumSamples(); ++i)
        {
            const float hosted = stream.getSample(ch, i + latency);
            differing += hosted != tool.getSample(ch, i) ? 1 : 0;
            largest = std::max(largest, std::abs(hosted - tool.getSample(ch, i)));
            changed = std::max(changed, std::abs(hosted - excerpt.getSample(ch, i)));
        }
    EXPECT_EQ(differing, 0) << "largest difference " << largest;
    EXPECT_GT(changed, 0.05f);
}

#endif
