// The render layer as a front end other than kvmaster drives it (the app's
// export): it reports its progress while it works, and a cancel from another
// thread stops it at once, leaves every OUT as it was and nothing beside it.
#include "render/Master.h"
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace
{

using namespace kvm::render;

// Real WAV files are rendered here while a second thread watches or cancels the same Run. Each
// test writes noise songs into a folder of its own, has prepare() take the Run through the
// planning steps in order, then calls executeRun on the test's thread, which returns when the work
// has ended. Of the Run, the second thread touches only progress, through fraction() and cancel().
class RenderProgressTest : public ::testing::Test
{
protected:
    void SetUp() override { dir = kvmtest::makeUniqueTempFolder("kvm_render"); }
    void TearDown() override { dir.deleteRecursively(); }

    // Noise phrases as 32-bit float WAV: something for the maximizer to work on.
    juce::File writeSong(const char* name, double seconds) const
    {
        constexpr double rate = 44100.0;
        const int n = static_cast<int>(seconds * rate);
        juce::AudioBuffer<float> buffer(2, n);
        // The fixed seed makes each call draw the same noise, so a 25-second song equals the first
        // 25 seconds of a 30-second one.
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (int i = 0; i < n; ++i)
        {
            // The level swings between 0.4 and 1.0 and repeats about every 3.5 seconds (pi / 0.9),
            // so a 10-second song holds nearly three swells.
            const float envelope = 0.4f + 0.6f * static_cast<float>(std::abs(std::sin(0.9 * i / rate)));
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample(ch, i, envelope * noise(rng));
        }
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        // The writer owns the stream; its destruction on return completes the WAV header and
        // closes the file before the caller uses it.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file), rate, 2, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, n);
        return file;
    }

    // A run of one file into OUT, or of the files into a folder.
    static Failure prepare(kvm::render::Run& run, const std::vector<juce::File>& inputs, const juce::File& out)
    {
        // Must come first: the tests set only options, and run.mode, which picks the branch below,
        // is left to planRun.
        if (auto f = planRun(run); f.code != noFailure)
            return f;
        std::vector<std::pair<juce::File, juce::File>> files;
        if (run.mode == Mode::single)
        {
            if (auto f = planOutput(run.options, &out, run.plan); f.code != noFailure)
                return f;
            // Only the first input counts in single mode; the folder branch takes them all and
            // ignores `out`.
            files.emplace_back(inputs.front(), out);
        }
        else
        {
            if (auto f = planOutput(run.options, nullptr, run.plan); f.code != noFailure)
                return f;
            std::vector<std::string> paths;
            for (const auto& in : inputs)
                paths.push_back(in.getFullPathName().toStdString());
            if (auto f = outputsInFolder(run, paths, files); f.code != noFailure)
                return f;
        }
        return prepareRun(run, files, {});
    }

    // Declared before dir, so the framework is up before the other members and outlives them.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::File dir;
};

// Every kind of run reports a fraction that only grows and ends at 1.
TEST_F(RenderProgressTest, ProgressGrowsToTheEndAsTheRunWorks)
{
    const auto in = writeSong("song.wav", 10.0);
    struct Case { const char* what; bool assist, toTarget; };
    for (const auto& c : { Case { "plain", false, false }, Case { "to target", false, true }, Case { "assist", true, false } })
    {
        SCOPED_TRACE(c.what);
        kvm::render::Run run;
        run.options.assist = c.assist;
        run.options.toTarget = c.toTarget;
        run.options.jobs = 1;
        const auto out = dir.getChildFile("out.wav");
        ASSERT_EQ(prepare(run, { in }, out).code, noFailure);
        EXPECT_NEAR(run.progress.audioSeconds(), 10.0, 0.01);
        // Preparing already knows the length of the audio but must not count as progress, hence an
        // exact zero.
        EXPECT_EQ(run.progress.fraction(), 0.0);

        // Only the watcher touches this until it is joined, so it needs no lock; the flag that
        // stops the watcher is atomic.
        std::vector<double> seen;
        std::atomic<bool> finished { false };
        std::thread watcher([&] {
            while (! finished.load())
            {
                seen.push_back(run.progress.fraction());
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto result = executeRun(run);
        // The flag has to be set before join, or the watcher would loop for good. Both come before
        // the next ASSERT, because a fatal one returns from the test, and destroying a thread that
        // is still joinable ends the program.
        finished = true;
        watcher.join();
        ASSERT_EQ(result.code, noFailure) << result.message;
        ASSERT_EQ(run.tracks.front()->failure.code, noFailure) << run.tracks.front()->failure.message;
        EXPECT_TRUE(out.existsAsFile());
        // Equal neighbours pass, as several readings can fall between two steps of progress.
        for (size_t i = 1; i < seen.size(); ++i)
            ASSERT_GE(seen[i], seen[i - 1]) << "at reading " << i;
        EXPECT_NEAR(run.progress.fraction(), 1.0, 0.05);
        // force is not set in this test, so each case starts without an OUT in place.
        out.deleteFile();
    }
}

// Cancelled from another thread part way: the run says so, every OUT keeps
// its old bytes and no other file appears, for a plain render, a corrected
// file and an album.
TEST_F(RenderProgressTest, CancelLeavesEveryOutputAsItWas)
{
    const auto a = writeSong("a.wav", 30.0), b = writeSong("b.wav", 25.0);
    const auto albumFolder = dir.getChildFile("album");
    ASSERT_TRUE(albumFolder.createDirectory().wasOk());
    // Plain text rather than audio, so even a partly written render would show in the comparison.
    const std::string oldBytes = "the old master";
    const auto out = dir.getChildFile("out.wav");
    const auto albumA = albumFolder.getChildFile("a.wav"), albumB = albumFolder.getChildFile("b.wav");

    struct Case { const char* what; bool album, toTarget; };
    for (const auto& c : { Case { "plain", false, false }, Case { "to target", false, true }, Case { "album", true, false } })
    {
        SCOPED_TRACE(c.what);
        for (const auto& f : { out, albumA, albumB })
            ASSERT_TRUE(f.replaceWithText(oldBytes));
        // Counted after the old outputs are in place and before prepare, so leftovers of any later
        // step show. Here it is 6: two songs, out.wav, the album folder and the two files in it.
        const auto before = dir.findChildFiles(juce::File::findFilesAndDirectories, true).size();

        kvm::render::Run run;
        run.options.toTarget = c.toTarget;
        run.options.jobs = 2;
        // The outputs exist already and are meant to be replaced, had the run not been cancelled.
        run.options.force = true;
        if (c.album)
            run.options.albumDir = albumFolder.getFullPathName().toStdString();
        ASSERT_EQ(prepare(run, c.album ? std::vector<juce::File> { a, b } : std::vector<juce::File> { a }, out).code,
                  noFailure);
        // Waiting for a fifth of the progress puts the cancel in the middle of the work rather
        // than before it. The loop ends only when the fraction gets there, so the songs and the
        // threshold belong together.
        std::thread canceller([&] {
            while (run.progress.fraction() < 0.2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            run.progress.cancel();
        });
        const auto result = executeRun(run);
        canceller.join();
        EXPECT_EQ(result.code, cancelled) << result.message;
        // Each track must say cancelled as well as the run, in the album case both of them,
        // however far each one got.
        for (const auto& t : run.tracks)
            EXPECT_EQ(t->failure.code, cancelled) << t->failure.message;
        // All three are compared in each case, including those the run was not asked to write.
        for (const auto& f : { out, albumA, albumB })
            EXPECT_EQ(f.loadFileAsString().toStdString(), oldBytes) << f.getFullPathName();
        EXPECT_EQ(dir.findChildFiles(juce::File::findFilesAndDirectories, true).size(), before);
    }
}

} // namespace
