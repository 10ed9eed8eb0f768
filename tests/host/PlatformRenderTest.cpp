// The Linux and Windows builds of the VST 3 must sound the same. The Linux run
// of this test renders a song excerpt through the bundle with a busy factory
// program and leaves the input and the result in a shared folder; the Windows
// build, run under Wine after it, renders the same input and compares.
#include "HostedPlugin.h"
#include "support/MusicFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace kvmtest;

namespace
{
constexpr int kBlockSize = 512;
constexpr int kLoudPopProgram = 2; // stabilizer, glue, dynamics, exciter, imager, Loud maximizer

juce::File renderFolder() { return juce::File(hostPath(KVM_REFERENCE_RENDER_DIR)); }
juce::File inputFile() { return renderFolder().getChildFile("song-input.wav"); }
juce::File linuxRenderFile() { return renderFolder().getChildFile("song-linux-vst3.wav"); }

bool writeFloatWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream = file.createOutputStream();
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), rate, static_cast<unsigned int>(buffer.getNumChannels()), 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

// The input as the host hears it back: processed in 512-sample blocks with
// the plug-in's latency flushed and removed, so output lines up with input.
juce::AudioBuffer<float> renderThroughVst3(const juce::AudioBuffer<float>& input, double rate)
{
    auto plugin = loadPlugin(Format::vst3, rate, kBlockSize);
    if (plugin == nullptr)
        return {};
    plugin->setCurrentProgram(kLoudPopProgram);
    pumpMessages();
    const int latency = plugin->getLatencySamples();

    const int total = input.getNumSamples() + latency;
    juce::AudioBuffer<float> work(2, total + kBlockSize);
    work.clear();
    for (int ch = 0; ch < 2; ++ch)
        work.copyFrom(ch, 0, input, ch, 0, input.getNumSamples());
    juce::MidiBuffer midi;
    for (int start = 0; start < total; start += kBlockSize)
    {
        juce::AudioBuffer<float> block(work.getArrayOfWritePointers(), 2, start, kBlockSize);
        plugin->processBlock(block, midi);
    }
    juce::AudioBuffer<float> output(2, input.getNumSamples());
    for (int ch = 0; ch < 2; ++ch)
        output.copyFrom(ch, 0, work, ch, latency, input.getNumSamples());
    return output;
}

} // namespace

#if JUCE_LINUX

// Writes what the Windows build compares against; checks only that the
// program really changes the sound, so that the comparison means something.
TEST(PlatformRender, LinuxBuildRendersTheReferenceSong)
{
    const juce::File song(musicFiles().front());
    double rate = 0.0;
    ASSERT_EQ(readAudio(song, 0, 1, rate).getNumChannels(), 2) << song.getFullPathName();
    const auto input = readAudio(song, static_cast<juce::int64>(30.0 * rate), static_cast<int>(8.0 * rate), rate);

    const auto output = renderThroughVst3(input, rate);
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());

    double changed = 0.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
            changed += std::abs(output.getSample(ch, i) - input.getSample(ch, i));
    EXPECT_GT(changed / (2.0 * input.getNumSamples()), 1e-3) << "the program should change the song audibly";

    ASSERT_TRUE(renderFolder().createDirectory());
    ASSERT_TRUE(writeFloatWav(inputFile(), input, rate));
    ASSERT_TRUE(writeFloatWav(linuxRenderFile(), output, rate));
}

#endif

#if JUCE_WINDOWS

// Same compiler, sources and flags; what differs is the C runtime's maths:
// glibc's exp, log10, pow, sin, cos, tan and tanh and MinGW's round some
// results to a neighbouring double, which the filters' coefficients and the
// gain computers pass on. Sample-identical output is therefore out of reach;
// the bound is 1e-6 (8 float ulps at full scale). Measured: about 60 % of the
// samples differ, by at most 2.4e-7.
TEST(PlatformRender, WindowsBuildRendersTheSongLikeTheLinuxBuild)
{
    double rate = 0.0, linuxRate = 0.0;
    const auto input = readAudio(inputFile(), 0, -1, rate);
    const auto expected = readAudio(linuxRenderFile(), 0, -1, linuxRate);
    ASSERT_GT(input.getNumSamples(), 0) << inputFile().getFullPathName() << " is missing: run the Linux host tests first";
    ASSERT_EQ(expected.getNumSamples(), input.getNumSamples());

    const auto output = renderThroughVst3(input, rate);
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());

    int differing = 0;
    float worst = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            const float d = std::abs(output.getSample(ch, i) - expected.getSample(ch, i));
            differing += d != 0.0f ? 1 : 0;
            worst = std::max(worst, d);
        }
    EXPECT_LE(worst, 1e-6f) << differing << " samples differ";
    std::printf("Windows vs Linux render: %d of %d samples differ, largest difference %g\n", differing,
                2 * input.getNumSamples(), static_cast<double>(worst));
}

#endif
