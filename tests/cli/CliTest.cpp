// Runs the built kvmaster program on files generated in a temporary folder:
// the null test, mastering a produced song to a loudness target (checked with
// libebur128 too), the true-peak ceiling on hot orchestral music, the refusal of bad input without touching OUT, a preset
// saved by the plug-in rendering the same through the tool, and streaming in
// constant memory.
#include "support/MusicFiles.h"
#include "support/TempFolder.h"

#include "core/ChainOrder.h"
#include "core/MasterProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace
{

struct RunResult
{
    int code = -1;
    std::string out, err;
};

class CliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = kvmtest::makeUniqueTempFolder("kvm_cli");
    }
    void TearDown() override { dir.deleteRecursively(); }

    static std::string quote(const std::string& s)
    {
        std::string q = "'";
        for (const char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    RunResult run(const std::vector<std::string>& args) const
    {
        std::string command = quote(KVM_CLI_PATH);
        for (const auto& a : args)
            command += " " + quote(a);
        const auto outFile = dir.getChildFile("stdout.txt"), errFile = dir.getChildFile("stderr.txt");
        command += " >" + quote(outFile.getFullPathName().toStdString()) + " 2>"
                   + quote(errFile.getFullPathName().toStdString());
        const int status = std::system(command.c_str());
        RunResult r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = outFile.loadFileAsString().toStdString();
        r.err = errFile.loadFileAsString().toStdString();
        outFile.deleteFile();
        errFile.deleteFile();
        return r;
    }

    std::string path(const char* name) const { return dir.getChildFile(name).getFullPathName().toStdString(); }

    // A few seconds of tones and noise as 32-bit float WAV.
    std::string writeTestWav(const char* name, int channels, double rate, double seconds) const
    {
        const int n = static_cast<int>(seconds * rate);
        juce::AudioBuffer<float> buffer(channels, n);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample(ch, i, 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (110.0 + 330.0 * ch) * i / rate))
                                            + noise(rng));
        return writeWav(name, buffer, rate);
    }

    // 32-bit float WAV, so the tool reads exactly these samples.
    std::string writeWav(const char* name, const juce::AudioBuffer<float>& buffer, double rate) const
    {
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            new juce::FileOutputStream(file), rate, static_cast<unsigned>(buffer.getNumChannels()), 32, {}, 0));
        EXPECT_NE(writer, nullptr);
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        return file.getFullPathName().toStdString();
    }

    // Stereo 16-bit noise, written a second at a time so that this process
    // stays small however long the file is.
    std::string writeNoiseWav16(const char* name, double rate, int seconds) const
    {
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file), rate, 2, 16, {}, 0));
        EXPECT_NE(writer, nullptr);
        const int n = static_cast<int>(rate);
        juce::AudioBuffer<float> chunk(2, n);
        std::minstd_rand rng(11);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        for (int s = 0; writer != nullptr && s < seconds; ++s)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    chunk.setSample(ch, i, noise(rng));
            writer->writeFromAudioSampleBuffer(chunk, 0, n);
        }
        return file.getFullPathName().toStdString();
    }

    static juce::AudioBuffer<float> readAll(const std::string& file, double* rate = nullptr)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(file)));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
        reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
        if (rate != nullptr)
            *rate = reader->sampleRate;
        return buffer;
    }

    // Part of a song as the framework's reader decodes it.
    static juce::AudioBuffer<float> readExcerpt(const std::string& file, double startSeconds, double seconds, double& rate)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(file)));
        if (reader == nullptr)
            return {};
        rate = reader->sampleRate;
        const int n = static_cast<int>(seconds * rate);
        juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), n);
        reader->read(&buffer, 0, n, static_cast<juce::int64>(startSeconds * rate), true, true);
        return buffer;
    }

    // Runs the tool with its output discarded and returns its peak resident
    // size in kB, -1 when it could not run. The figure wait4 gives would
    // include this process's own peak, which Linux carries into a spawned
    // child, so the child's own high-water mark is read from /proc while it
    // runs instead; it only rises, and the last reading is a few ms old.
    long peakResidentKb(const std::vector<std::string>& args, int& code) const
    {
        code = -1;
        std::vector<std::string> argv { KVM_CLI_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, KVM_CLI_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;

        const auto statusPath = "/proc/" + std::to_string(pid) + "/status";
        long peak = -1;
        int status = 0;
        for (;;)
        {
            std::ifstream in(statusPath);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    peak = std::max(peak, std::strtol(line.c_str() + 6, nullptr, 10));
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return peak;
    }

    juce::File dir;
};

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

TEST_F(CliTest, AssistMastersASongToTheTargetBelowTheCeiling)
{
    const auto song = kvmtest::musicFiles()[2];
    ASSERT_TRUE(juce::File(song).existsAsFile()) << song;
    const auto out = path("song.wav");
    const auto master = run({ "master", song, out, "--assist", "--target-lufs", "-14", "--json" });
    ASSERT_EQ(master.code, 0) << master.err;
    const auto report = juce::JSON::parse(juce::String(master.out));
    const double ceiling = report["ceiling"];
    EXPECT_NEAR(static_cast<double>(report["after"]["integrated"]), -14.0, 1.0);

    const auto analysis = run({ "analyze", out, "--json" });
    ASSERT_EQ(analysis.code, 0) << analysis.err;
    const auto measured = juce::JSON::parse(juce::String(analysis.out))["files"][0];
    const double integrated = measured["integrated"], truePeak = measured["truePeak"];
    EXPECT_NEAR(integrated, -14.0, 1.0);
    EXPECT_LE(truePeak, ceiling + 0.05);

    // Same length as the song, and libebur128 agrees with the tool's meter.
    double rate = 0.0;
    const auto input = readAll(song), output = readAll(out, &rate);
    ASSERT_EQ(output.getNumSamples(), input.getNumSamples());
    ebur128_state* st = ebur128_init(static_cast<unsigned>(output.getNumChannels()), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(st, nullptr);
    std::vector<float> interleaved(static_cast<size_t>(output.getNumSamples() * output.getNumChannels()));
    for (int i = 0; i < output.getNumSamples(); ++i)
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            interleaved[static_cast<size_t>(i * output.getNumChannels() + ch)] = output.getSample(ch, i);
    ebur128_add_frames_float(st, interleaved.data(), static_cast<size_t>(output.getNumSamples()));
    double reference = 0.0, peak = 0.0;
    ebur128_loudness_global(st, &reference);
    for (unsigned ch = 0; ch < static_cast<unsigned>(output.getNumChannels()); ++ch)
    {
        double p = 0.0;
        ebur128_true_peak(st, ch, &p);
        peak = std::max(peak, p);
    }
    ebur128_destroy(&st);
    EXPECT_NEAR(integrated, reference, 0.1);
    EXPECT_LE(20.0 * std::log10(peak), ceiling + 0.1);
    EXPECT_NEAR(truePeak, 20.0 * std::log10(peak), 0.1);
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
        std::vector<std::string> args = { "master", in, out, "--bits", "32f", "--quiet" };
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

    int code = -1;
    const long shortKb = peakResidentKb({ "master", shortIn, path("short-out.wav"), "--bits", "16", "--quiet" }, code);
    ASSERT_EQ(code, 0);
    const auto longOut = path("long-out.wav");
    const long longKb = peakResidentKb({ "master", longIn, longOut, "--bits", "16", "--quiet" }, code);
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

} // namespace
