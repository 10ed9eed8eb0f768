// Runs the built kvmaster program on files generated in a temporary folder:
// the null test, the refusal of bad input without touching OUT, a preset
// saved by the plug-in rendering the same through the tool, and streaming in
// constant memory.
#include "CliFixture.h"
#include "support/MusicFiles.h"

#include "core/ChainOrder.h"
#include "core/MasterProcessor.h"

#include <iterator>

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

// Sets a real-unit value the way a control does: snapped to the step, inside a gesture.
void setReal(kvm::MasterProcessor& p, const char* id, float value)
{
    auto* param = p.getParameters().getParameter(id);
    ASSERT_NE(param, nullptr) << id;
    param->beginChangeGesture();
    param->setValueNotifyingHost(param->convertTo0to1(value));
    param->endChangeGesture();
}

// Plays audio through the processor as a host does: prepared for 512-sample
// blocks, called with blocks of changing size, the reported latency dropped
// at the start and flushed out with silence at the end.
juce::AudioBuffer<float> renderAsHost(kvm::MasterProcessor& p, const juce::AudioBuffer<float>& input, double rate)
{
    constexpr int maxBlock = 512;
    p.setRateAndBufferSizeDetails(rate, maxBlock);
    p.prepareToPlay(rate, maxBlock);
    const int latency = p.getLatencySamples();
    const int n = input.getNumSamples();
    const int channels = input.getNumChannels();

    juce::AudioBuffer<float> stream(channels, n + latency);
    stream.clear();
    for (int ch = 0; ch < channels; ++ch)
        stream.copyFrom(ch, 0, input, ch, 0, n);
    const int sizes[] = { 512, 1, 300, 64, 511, 17, 256, 128, 2, 480 };
    juce::MidiBuffer midi;
    size_t k = 0;
    for (int pos = 0; pos < stream.getNumSamples(); ++k)
    {
        const int count = std::min(sizes[k % std::size(sizes)], stream.getNumSamples() - pos);
        juce::AudioBuffer<float> block(stream.getArrayOfWritePointers(), channels, pos, count);
        p.processBlock(block, midi);
        pos += count;
    }

    juce::AudioBuffer<float> output(channels, n);
    for (int ch = 0; ch < channels; ++ch)
        output.copyFrom(ch, 0, stream, ch, latency, n);
    return output;
}

// Exact equality; on failure names the first differing sample and the largest difference.
::testing::AssertionResult sameSamples(const juce::AudioBuffer<float>& expected, const juce::AudioBuffer<float>& actual)
{
    if (expected.getNumChannels() != actual.getNumChannels() || expected.getNumSamples() != actual.getNumSamples())
        return ::testing::AssertionFailure() << "shape " << actual.getNumChannels() << "x" << actual.getNumSamples()
                                             << ", expected " << expected.getNumChannels() << "x" << expected.getNumSamples();
    long differing = 0;
    int firstChannel = -1, firstSample = -1;
    float largest = 0.0f;
    for (int ch = 0; ch < expected.getNumChannels(); ++ch)
        for (int i = 0; i < expected.getNumSamples(); ++i)
        {
            const float a = expected.getSample(ch, i), b = actual.getSample(ch, i);
            if (a == b)
                continue;
            if (differing++ == 0)
                firstChannel = ch, firstSample = i;
            largest = std::max(largest, std::abs(a - b));
        }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " samples differ, first at channel " << firstChannel
                                         << " sample " << firstSample << ", largest difference " << largest;
}

// Mean square of the difference of two equally shaped buffers.
double differencePower(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    double sum = 0.0;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            sum += std::pow(static_cast<double>(a.getSample(ch, i)) - b.getSample(ch, i), 2.0);
    return sum / std::max(1, a.getNumChannels() * a.getNumSamples());
}

TEST_F(CliTest, NeutralMasterWithoutMaximizerReturnsTheInputSampleForSample)
{
    struct Case { const char* name; int channels; double rate; };
    for (const auto& c : { Case { "stereo.wav", 2, 44100.0 }, Case { "mono.wav", 1, 48000.0 } })
    {
        SCOPED_TRACE(c.name);
        const auto in = writeTestWav(c.name, c.channels, c.rate, 2.3);
        const auto out = path("null-out.wav");
        const auto r = run({ "master", in, out, "--set", "maxOn=0", "--bits", "32f", "--quiet" });
        ASSERT_EQ(r.code, 0) << r.err;
        const auto a = readAll(in), b = readAll(out);
        ASSERT_EQ(b.getNumChannels(), a.getNumChannels());
        ASSERT_EQ(b.getNumSamples(), a.getNumSamples());
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                ASSERT_EQ(b.getSample(ch, i), a.getSample(ch, i)) << "channel " << ch << " sample " << i;
    }
}

TEST_F(CliTest, BadInputFailsWithOneLineAndItsOwnCodeAndLeavesOutAlone)
{
    const auto good = writeTestWav("good.wav", 2, 44100.0, 1.5);
    const auto text = path("notes.wav");
    juce::File(text).replaceWithText("not audio at all\n");
    const auto truncated = path("truncated.wav");
    {
        juce::MemoryBlock data;
        juce::File(good).loadFileAsData(data);
        juce::File(truncated).replaceWithData(data.getData(), data.getSize() / 2);
    }
    const auto out = path("out.wav");
    const auto folderAsOut = path("folder.wav");
    juce::File(folderAsOut).createDirectory();

    struct Case { const char* what; std::vector<std::string> args; int code; };
    const std::vector<Case> cases {
        { "missing input", { path("missing.wav"), out }, 3 },
        { "non-audio input", { text, out }, 4 },
        { "truncated input", { truncated, out }, 4 },
        { "unsupported extension", { good, path("out.mp3") }, 5 },
        { "32-bit float FLAC", { good, path("out.flac"), "--bits", "32f" }, 5 },
        { "folder missing", { good, path("nowhere/out.wav") }, 6 },
        { "OUT is a folder", { good, folderAsOut }, 6 },
        { "OUT is IN", { good, good }, 7 },
        { "unknown parameter", { good, out, "--set", "noSuchParam=1" }, 8 },
        { "value out of range", { good, out, "--set", "maxGain=30" }, 8 },
        { "invalid order", { good, out, "--order", "0123455" }, 9 },
        { "unknown preset", { good, out, "--preset", "99" }, 10 },
        { "unknown option", { good, out, "--louder" }, 2 },
        { "no jobs", { good, out, "--jobs", "0" }, 2 },
        { "correction both asked for and refused", { good, out, "--to-target", "--no-correction" }, 2 },
        { "a folder for each file and for the album", { "--out-dir", dir.getFullPathName().toStdString(), "--album",
                                                        dir.getFullPathName().toStdString(), good }, 2 },
        { "two inputs for one output name", { "--out-dir", path("folder.wav"), good, path("sub/good.wav") }, 2 },
        { "output folder missing", { "--album", path("nowhere"), good }, 6 },
    };
    const juce::String keep = "existing output";
    const auto goodSize = juce::File(good).getSize();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        juce::File(out).replaceWithText(keep);
        std::vector<std::string> args { "master" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("kvmaster: ", 0), 0u) << r.err;
        EXPECT_EQ(juce::File(out).loadFileAsString(), keep);
        EXPECT_EQ(juce::File(good).getSize(), goodSize);
        // Nothing half-written is left behind.
        EXPECT_EQ(dir.findChildFiles(juce::File::findFiles, false, ".*").size(), 0);
        EXPECT_FALSE(juce::File(path("out.mp3")).exists());
        EXPECT_FALSE(juce::File(path("out.flac")).exists());
    }
}

// A user preset saved by the plug-in's own processor, with most modules on,
// moved parameters and a changed module order, must make the tool render
// exactly what the plug-in rendered in a host: same samples, no tolerance.
TEST_F(CliTest, PresetSavedByThePlugInRendersIdenticallyThroughTheTool)
{
    const auto song = kvmtest::musicFiles()[0];
    ASSERT_TRUE(juce::File(song).existsAsFile()) << song;
    double rate = 0.0;
    const auto excerpt = readExcerpt(song, 60.0, 4.0, rate);
    ASSERT_EQ(excerpt.getNumChannels(), 2);
    ASSERT_GT(excerpt.getMagnitude(0, excerpt.getNumSamples()), 0.1f);
    const auto in = writeWav("excerpt.wav", excerpt, rate);

    kvm::MasterProcessor plugin;
    const std::pair<const char*, float> settings[] = {
        { "inGain", 2.3f },       { "balance", 7.0f },        { "subsonic", 28.0f },      { "targetStyle", 2.0f },
        { "eqHpf", 35.0f },       { "eq2Gain", -1.7f },       { "eq5Freq", 5300.0f },     { "eq5Gain", 2.4f },
        { "stabOn", 1.0f },       { "stabAmount", 45.0f },    { "deqOn", 1.0f },          { "deq3Thr", -33.0f },
        { "deq3Range", -5.5f },   { "glueOn", 1.0f },         { "glueThreshold", -23.5f }, { "glueRatio", 2.0f },
        { "mbOn", 1.0f },         { "mb1Thr", -27.0f },       { "mb2Ratio", 2.2f },       { "excOn", 1.0f },
        { "excMode", 1.0f },      { "exc3Drive", 5.5f },      { "exc3Mix", 35.0f },       { "imgOn", 1.0f },
        { "img3Width", 130.0f },  { "imgStereoize", 15.0f },  { "imgMonoBass", 120.0f },  { "maxGain", 7.3f },
        { "maxMode", 2.0f },      { "maxCeiling", -1.2f },    { "maxRelease", 80.0f },
    };
    for (const auto& [id, value] : settings)
        setReal(plugin, id, value);
    plugin.setChainOrder({ 6, 3, 0, 4, 1, 5, 2 });
    ASSERT_TRUE(plugin.saveUserPreset("Song Master", dir));
    const auto preset = dir.getChildFile("Song Master.kvmaster").getFullPathName().toStdString();
    const auto hosted = renderAsHost(plugin, excerpt, rate);
    // The setting does change the song, so agreeing means something.
    ASSERT_GT(differencePower(hosted, excerpt), 1.0e-4);

    const auto out = path("mastered.wav");
    const auto r = run({ "master", in, out, "--preset-file", preset, "--bits", "32f", "--quiet" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(sameSamples(hosted, readAll(out)));

    // The order travels in the preset: the tool with the default order differs.
    const auto reordered = path("reordered.wav");
    const auto d = run({ "master", in, reordered, "--preset-file", preset, "--order", "0123456", "--bits", "32f", "--quiet" });
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_GT(differencePower(hosted, readAll(reordered)), 1.0e-7);
}

// `master` streams: its peak resident size must not grow with the input. The
// long input is 25 million stereo frames (52 minutes at 8 kHz, 100 MB as
// 16-bit WAV); holding its decoded floats would add 200 MB, holding the file's
// samples 100 MB. The tool's whole footprint is about 9 MB in a Release build
// and grows by well under 1 MB from the short to the long input, so 32 MB of
// growth is allowed: far above any fixed buffer, far below either way of
// holding the file. Under the address sanitizer the allocator's quarantine
// keeps freed blocks resident (about 150 MB more on the long input) and the
// run takes minutes, so the sanitizer pass leaves this test out.
TEST_F(CliTest, MasterStreamsALongFileInFlatResidentMemory)
{
    constexpr double rate = 8000.0;
    constexpr int longSeconds = 3125;
    constexpr long allowedGrowthKb = 32 * 1024;
    const auto shortIn = writeNoiseWav16("short.wav", rate, 10);
    const auto longIn = writeNoiseWav16("long.wav", rate, longSeconds);

    // A plain render, and the Assistant with the loudness correction, which
    // keeps the chain's output in a scratch file rather than in memory.
    for (const char* mode : { "--quiet", "--assist" })
    {
        SCOPED_TRACE(mode);
        int code = -1;
        const long shortKb = peakResidentKb({ "master", shortIn, path("short-out.wav"), "--bits", "16", "--quiet", mode }, code);
        ASSERT_EQ(code, 0);
        const auto longOut = path("long-out.wav");
        const long longKb = peakResidentKb({ "master", longIn, longOut, "--bits", "16", "--quiet", mode }, code);
        ASSERT_EQ(code, 0);
        ASSERT_GT(shortKb, 0);
        EXPECT_LE(longKb - shortKb, allowedGrowthKb) << "short input " << shortKb << " kB, long input " << longKb << " kB";

        // The whole file went through.
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(longOut)));
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->lengthInSamples, static_cast<juce::int64>(longSeconds * rate));
    }
}

} // namespace
