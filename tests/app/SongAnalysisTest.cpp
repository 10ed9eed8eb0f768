// Reading a song through once: the measurement and the loudest stretch are
// what `kvmaster master --assist` finds on the same file, the sketch covers
// the song, and files that cannot be used (the audio-file layer's damaged
// kinds) end with a clear reason.
#include "AppTestSupport.h"

#include "app/SongAnalysis.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvm;

namespace
{

class SongAnalysisTest : public ::testing::Test
{
protected:
    void SetUp() override { folder = kvmtest::makeUniqueTempFolder("kvm-analysis"); }
    void TearDown() override { folder.deleteRecursively(); }
    juce::File folder;
};

} // namespace

TEST_F(SongAnalysisTest, FindsWhatTheRenderLayerFindsAndSketchesTheWholeSong)
{
    // 50 s of music then 10 s of near silence: the loudest 30 s lie in the music.
    const auto song = folder.getChildFile("song.flac");
    ASSERT_TRUE(apptest::cutMusic(song, 20.0, 60.0, "-af \"volume=enable='gte(t,50)':volume=0.01\""));

    app::SongAnalysis analysis;
    const auto f = app::analyseSong(song, analysis, nullptr, nullptr);
    ASSERT_EQ(f.code, render::noFailure) << f.message;

    render::Track t;
    render::Failure failure;
    t.in = render::openInput(song, failure, true);
    ASSERT_EQ(failure.code, render::noFailure);
    ASSERT_EQ(render::measureInput(t, false, false, [](double) {}).code, render::noFailure);

    const auto& a = analysis.track;
    EXPECT_EQ(a.in.length, t.in.length);
    EXPECT_EQ(a.steps, t.steps);
    EXPECT_EQ(a.stretchStart, t.stretchStart);
    EXPECT_EQ(a.stretchLength, t.stretchLength);
    EXPECT_EQ(a.before.integrated(), t.before.integrated());
    EXPECT_EQ(a.before.truePeakDb(), t.before.truePeakDb());
    EXPECT_LE(a.stretchStart + a.stretchLength, static_cast<int64_t>(50.5 * 44100));

    const auto& s = *analysis.sketch;
    EXPECT_EQ(s.frames, t.in.length);
    EXPECT_LE(s.low.size(), static_cast<size_t>(app::SketchBuilder::kMaxBuckets));
    EXPECT_EQ(s.low.size(), static_cast<size_t>((s.frames + s.bucketFrames - 1) / s.bucketFrames));
    // One short-term value per 100 ms; loud music first, the quiet end last.
    EXPECT_EQ(s.shortTerm.size(), t.steps.size());
    EXPECT_GT(s.shortTerm[300], s.shortTerm.back() + 25.0f);
    // The waveform reaches the song's sample peak.
    float peak = 0.0f;
    for (size_t b = 0; b < s.low.size(); ++b)
        peak = std::max({ peak, -s.low[b], s.high[b] });
    EXPECT_NEAR(20.0f * std::log10(peak), a.before.samplePeakDb(), 0.01f);
    EXPECT_FLOAT_EQ(s.integrated, t.before.integrated());
    EXPECT_EQ(analysis.info.frames, t.in.length);
}

TEST_F(SongAnalysisTest, FilesThatCannotBeUsedEndWithTheirReason)
{
    const auto write = [&](const char* name, const std::string& bytes) {
        const auto file = folder.getChildFile(name);
        file.create();
        if (! bytes.empty())
            file.replaceWithData(bytes.data(), bytes.size());
        return file;
    };
    // A good song whose second half is cut off, and one with its middle overwritten.
    const auto good = folder.getChildFile("good.flac");
    ASSERT_TRUE(apptest::cutMusic(good, 10.0, 20.0));
    juce::MemoryBlock bytes;
    ASSERT_TRUE(good.loadFileAsData(bytes));
    const std::string whole(static_cast<const char*>(bytes.getData()), bytes.getSize());
    std::string scribbled = whole;
    for (size_t i = scribbled.size() / 3; i < scribbled.size() * 2 / 3; ++i)
        scribbled[i] = static_cast<char>(i * 131);
    const auto sixChannels = folder.getChildFile("surround.wav");
    ASSERT_EQ(apptest::shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=f=440:d=2 -ac 6 "
                             + apptest::shellQuoted(sixChannels.getFullPathName())),
              0);

    const std::pair<juce::File, int> cases[] = {
        { folder.getChildFile("missing.wav"), render::inputMissing },
        { write("empty.wav", ""), render::inputInvalid },
        { write("text.mp3", "these are not the sounds you are looking for"), render::inputInvalid },
        { write("cut.flac", whole.substr(0, whole.size() / 2)), render::inputInvalid },
        { write("scribbled.flac", scribbled), render::inputInvalid },
        { sixChannels, render::inputInvalid },
    };
    for (const auto& [file, code] : cases)
    {
        app::SongAnalysis analysis;
        const auto f = app::analyseSong(file, analysis, nullptr, nullptr);
        EXPECT_EQ(f.code, code) << file.getFileName() << ": " << f.message;
        EXPECT_FALSE(f.message.empty()) << file.getFileName();
        EXPECT_EQ(analysis.sketch, nullptr) << file.getFileName();
    }
}
