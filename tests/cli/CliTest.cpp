// Runs the built kvmaster program on files generated in a temporary folder:
// the null test, mastering a produced song to a loudness target (checked with
// libebur128 too) and the refusal of bad input without touching OUT.
#include "support/MusicFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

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
        dir = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("kvm_cli", "");
        ASSERT_TRUE(dir.createDirectory());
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
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file), rate, static_cast<unsigned>(channels), 32, {}, 0));
        EXPECT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(buffer, 0, n);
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

    juce::File dir;
};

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
    EXPECT_LE(20.0 * std::log10(peak), ceiling + 0.5);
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

} // namespace
