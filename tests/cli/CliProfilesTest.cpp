// Delivery profiles on real music: each writes a file that libebur128 (on
// ffmpeg's decode, as a player decodes it) measures on its target and under
// its ceiling, with the profile's format, rate and word length; the
// Assistant keeps a ceiling that was asked for, however it was asked.
#include "CliFixture.h"
#include "ReferenceMeasures.h"

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

const std::string kWesnoth = "/usr/share/games/wesnoth/1.16/data/core/music/";
const std::string kHexAHop = "/usr/share/games/hex-a-hop/hex-a-hop/";

class CliProfilesTest : public CliTest
{
protected:
    std::string excerpt(const std::string& song, const char* name, double start, double seconds, const char* extra = "") const
    {
        const auto out = path(name);
        EXPECT_EQ(kvmtest::runShell("ffmpeg -nostdin -v error -y -ss " + std::to_string(start) + " -t " + std::to_string(seconds)
                                    + " -i " + quote(song) + " " + extra + " -c:a pcm_f32le " + quote(out)),
                  0)
            << song;
        return out;
    }
    kvmtest::DecodedAudio decode(const std::string& file) const { return kvmtest::decodeWithFfmpeg(file, path("decoded.raw")); }
};

TEST_F(CliProfilesTest, EveryProfileMeetsItsTargetAndCeilingOnMusic)
{
    // Produced pop and a dynamic orchestral piece; the podcast and the
    // audiobook are mono, as spoken word usually is.
    const auto pop = excerpt(kHexAHop + "music-game.ogg", "pop.wav", 40.0, 20.0);
    const auto orchestra = excerpt(kWesnoth + "battle-epic.ogg", "orchestra.wav", 40.0, 20.0);
    const auto mono = excerpt(kWesnoth + "elvish-theme.ogg", "mono.wav", 20.0, 20.0, "-ac 1");

    struct Case
    {
        const char* profile;
        const std::string& in;
        const char* out;
        double target;   // LUFS; for RMS profiles the window's middle is not checked, the window is
        double ceiling;  // dBTP
        int rate;        // the delivered rate
        int channels;
        const char* codec;
    };
    const std::vector<Case> cases {
        { "streaming", pop, "streaming.flac", -14.0, -1.0, 44100, 2, "flac" },
        { "apple", orchestra, "apple.m4a", -16.0, -1.0, 44100, 2, "aac" },
        { "youtube", pop, "youtube.opus", -14.0, -1.0, 48000, 2, "opus" },
        { "ebu", orchestra, "ebu.wav", -23.0, -1.0, 44100, 2, "pcm_s24le" },
        { "atsc", orchestra, "atsc.wav", -24.0, -2.0, 44100, 2, "pcm_s24le" },
        { "podcast", mono, "podcast.mp3", -16.0, -1.0, 44100, 1, "mp3" },
        { "audiobook", mono, "chapter.mp3", 0.0, -3.0, 44100, 1, "mp3" },
        { "cd", pop, "cd.wav", 0.0, -1.0, 44100, 2, "pcm_s16le" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.profile);
        const auto out = path(c.out);
        const auto r = run({ "master", c.in, out, "--profile", c.profile, "--json" });
        ASSERT_EQ(r.code, 0) << r.err;
        const auto report = juce::JSON::parse(juce::String(r.out));
        EXPECT_EQ(report["profile"]["name"].toString(), c.profile);

        const auto decoded = decode(out);
        ASSERT_EQ(decoded.channels, c.channels);
        EXPECT_EQ(decoded.rate, c.rate);
        const auto reading = kvmtest::measureWithLibebur128(decoded);
        EXPECT_LE(reading.truePeakDb, c.ceiling + 0.1);
        const std::string name = c.profile;
        if (name == "audiobook")
        {
            // ACX: RMS from -23 to -18 dB, peaks at most -3 dB, MP3 192 kbit/s CBR at 44.1 kHz.
            EXPECT_GE(reading.rmsDb, -23.0);
            EXPECT_LE(reading.rmsDb, -18.0);
            EXPECT_EQ(static_cast<int>(report["delivery"]["bitrate"]), 192);
            EXPECT_EQ(report["target"]["measure"].toString(), "rms");
            EXPECT_TRUE(static_cast<bool>(report["result"]["met"])) << r.out;
        }
        else if (name == "cd")
        {
            // No loudness target: none is claimed, none is in the report.
            EXPECT_TRUE(report["target"].isVoid()) << r.out;
            EXPECT_TRUE(report["result"]["met"].isVoid()) << r.out;
            EXPECT_EQ(report["sources"]["bits"].toString(), "profile cd");
        }
        else
        {
            EXPECT_NEAR(reading.integrated, c.target, 0.2);
            EXPECT_EQ(report["sources"]["target"].toString().toStdString(), "profile " + name);
            EXPECT_EQ(report["sources"]["ceiling"].toString().toStdString(), "profile " + name);
            EXPECT_TRUE(static_cast<bool>(report["result"]["met"])) << r.out;
        }
    }

    // An option given wins over the profile, and the report says so.
    const auto r = run({ "master", pop, path("louder.wav"), "--profile", "ebu", "--target-lufs", "-18", "--json" });
    ASSERT_EQ(r.code, 0) << r.err;
    const auto report = juce::JSON::parse(juce::String(r.out));
    EXPECT_EQ(report["sources"]["target"].toString(), "--target-lufs");
    EXPECT_EQ(report["sources"]["ceiling"].toString(), "profile ebu");
    EXPECT_NEAR(kvmtest::measureWithLibebur128(decode(path("louder.wav"))).integrated, -18.0, 0.2);
}

// The Assistant proposes -1 dBTP for its own ceiling; a ceiling asked for with
// --ceiling, --set maxCeiling or a profile stays, in the chain and in the file.
TEST_F(CliProfilesTest, AssistKeepsTheCeilingAskedForOnMusic)
{
    const auto song = excerpt(kWesnoth + "frantic.ogg", "song.wav", 30.0, 20.0);
    struct Case
    {
        std::vector<std::string> options;
        double ceiling;
        const char* source;
    };
    const std::vector<Case> cases {
        { { "--ceiling", "-2" }, -2.0, "--ceiling" },
        { { "--set", "maxCeiling=-3" }, -3.0, "--set maxCeiling" },
        { { "--profile", "atsc" }, -2.0, "profile atsc" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.source);
        std::vector<std::string> args { "master", song, path("out.wav"), "--assist", "--json", "-f" };
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto report = juce::JSON::parse(juce::String(r.out));
        EXPECT_EQ(static_cast<double>(report["ceiling"]), c.ceiling);
        EXPECT_EQ(report["sources"]["ceiling"].toString(), c.source);
        EXPECT_FALSE(report["assistant"]["parameters"].hasProperty("maxCeiling")) << r.out;
        EXPECT_TRUE(static_cast<bool>(report["result"]["met"])) << r.out;
        EXPECT_LE(kvmtest::measureWithLibebur128(decode(path("out.wav"))).truePeakDb, c.ceiling + 0.1);
    }
}

} // namespace
