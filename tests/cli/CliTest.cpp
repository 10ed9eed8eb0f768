// Runs the built kvmaster program on files generated in a temporary folder:
// the null test, the true-peak ceiling on hot orchestral music, the refusal
// of bad input without touching OUT, a preset saved by the plug-in rendering
// the same through the tool, and streaming in constant memory.
#include "CliFixture.h"
#include "support/MusicFiles.h"

#include "core/ChainOrder.h"
#include "core/MasterProcessor.h"

#include <ebur128.h>

#include <algorithm>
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
        const auto r = run({ "master", in, out, "--set", "maxOn=0", "--bits", "32f", "--quiet", "-f" });
        ASSERT_EQ(r.code, 0) << r.err;
        const auto a = readAll(in), b = readAll(out);
        ASSERT_EQ(b.getNumChannels(), a.getNumChannels());
        ASSERT_EQ(b.getNumSamples(), a.getNumSamples());
        for (int ch = 0; ch < a.getNumChannels(); ++ch)
            for (int i = 0; i < a.getNumSamples(); ++i)
                ASSERT_EQ(b.getSample(ch, i), a.getSample(ch, i)) << "channel " << ch << " sample " << i;
    }
}

// The user's first try on hot orchestral recordings: pushed 12 dB into the
// maximizer (true peak on, ceiling -1 dBTP) in Balanced and Clip, and mastered
// by the Assistant to -14 LUFS. libebur128 must find every output under the
// ceiling + 0.1 dB, and `analyze` must read what libebur128 reads, for the
// source (whose true peak lies above full scale) and every output.
TEST_F(CliTest, MasterHoldsTheTruePeakCeilingOnMusic)
{
    // The loudest 8 s of an orchestral song, as 32-bit float WAV.
    const auto song = kvmtest::orchestralFiles().front();
    juce::OggVorbisAudioFormat ogg;
    std::unique_ptr<juce::AudioFormatReader> reader(ogg.createReaderFor(new juce::FileInputStream(juce::File(song)), true));
    ASSERT_NE(reader, nullptr) << song;
    const auto length = static_cast<int>(reader->lengthInSamples);
    juce::AudioBuffer<float> whole(2, length);
    reader->read(&whole, 0, length, 0, true, true);
    const int excerpt = static_cast<int>(8.0 * reader->sampleRate);
    const int step = static_cast<int>(0.5 * reader->sampleRate);
    int best = 0;
    double bestEnergy = -1.0;
    for (int start = 0; start + excerpt <= length; start += step)
    {
        double energy = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = start; i < start + excerpt; ++i)
                energy += static_cast<double>(whole.getSample(ch, i)) * whole.getSample(ch, i);
        if (energy > bestEnergy)
        {
            bestEnergy = energy;
            best = start;
        }
    }
    juce::AudioBuffer<float> part(2, excerpt);
    for (int ch = 0; ch < 2; ++ch)
        part.copyFrom(ch, 0, whole, ch, best, excerpt);
    const auto in = writeWav("orchestra.wav", part, reader->sampleRate);

    const auto libebur128TruePeak = [](const std::string& file) {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> r(wav.createReaderFor(new juce::FileInputStream(juce::File(file)), true));
        const auto n = static_cast<int>(r->lengthInSamples);
        juce::AudioBuffer<float> b(static_cast<int>(r->numChannels), n);
        r->read(&b, 0, n, 0, true, true);
        ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(r->sampleRate), EBUR128_MODE_TRUE_PEAK);
        std::vector<float> interleaved(static_cast<size_t>(2 * n));
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < 2; ++ch)
                interleaved[static_cast<size_t>(2 * i + ch)] = b.getSample(std::min(ch, b.getNumChannels() - 1), i);
        ebur128_add_frames_float(st, interleaved.data(), static_cast<size_t>(n));
        double peak = 0.0;
        for (unsigned ch = 0; ch < 2; ++ch)
        {
            double p = 0.0;
            ebur128_true_peak(st, ch, &p);
            peak = std::max(peak, p);
        }
        ebur128_destroy(&st);
        return 20.0 * std::log10(peak);
    };
    const auto analyzedTruePeak = [&](const std::string& file) {
        const auto analysis = run({ "analyze", file, "--json" });
        EXPECT_EQ(analysis.code, 0) << analysis.err;
        return static_cast<double>(juce::JSON::parse(juce::String(analysis.out))["files"][0]["truePeak"]);
    };

    const double source = libebur128TruePeak(in);
    EXPECT_GT(source, 0.0); // the hard case: a true peak above full scale
    EXPECT_NEAR(analyzedTruePeak(in), source, 0.1);

    const std::vector<std::vector<std::string>> masters = {
        { "--set", "maxGain=12", "--set", "maxMode=1" },
        { "--set", "maxGain=12", "--set", "maxMode=3" },
        { "--assist", "--target-lufs", "-14" },
    };
    for (const auto& options : masters)
    {
        SCOPED_TRACE(options[1] + " " + options[options.size() - 1]);
        const auto out = path("orchestra-master.wav");
        std::vector<std::string> args = { "master", in, out, "--bits", "32f", "--quiet", "--force" };
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const double measured = libebur128TruePeak(out);
        EXPECT_LE(measured, -1.0 + 0.1);
        EXPECT_NEAR(analyzedTruePeak(out), measured, 0.1);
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
        { "unsupported extension", { good, path("out.ogg") }, 5 },
        { "32-bit float FLAC", { good, path("out.flac"), "--bits", "32f" }, 5 },
        { "OUT is a folder", { good, folderAsOut }, 6 },
        { "OUT exists", { good, out }, 14 },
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
        { "output folder is a file", { "--album", text, good }, 6 },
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
        // One line, and after a usage error the pointer to the help.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.code == 2 ? 2 : 1) << r.err;
        EXPECT_EQ(r.err.rfind("kvmaster: ", 0), 0u) << r.err;
        EXPECT_EQ(juce::File(out).loadFileAsString(), keep);
        EXPECT_EQ(juce::File(good).getSize(), goodSize);
        // Nothing half-written is left behind.
        EXPECT_EQ(dir.findChildFiles(juce::File::findFiles, false, ".*").size(), 0);
        EXPECT_FALSE(juce::File(path("out.ogg")).exists());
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
        const long shortKb = peakResidentKb({ "master", shortIn, path("short-out.wav"), "--bits", "16", "--quiet", "-f", mode }, code);
        ASSERT_EQ(code, 0);
        const auto longOut = path("long-out.wav");
        const long longKb = peakResidentKb({ "master", longIn, longOut, "--bits", "16", "--quiet", "-f", mode }, code);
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
