// kvmaster's readings against libebur128 and EBU Tech 3341: a mono file is
// measured as one channel (and as two loudspeakers with --dual-mono), the
// short-term maximum counts complete 3 s windows only, and a song carrying a
// DC offset is mastered by the Assistant without the offset and without
// losing its dynamics.
#include "CliFixture.h"
#include "ReferenceMeasures.h"

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

const std::string kWesnoth = "/usr/share/games/wesnoth/1.16/data/core/music/";
const std::string kHexAHop = "/usr/share/games/hex-a-hop/hex-a-hop/";

juce::var parseJson(const RunResult& r)
{
    return juce::JSON::parse(juce::String(r.out));
}

class CliMeasureTest : public CliTest
{
protected:
    // Part of a song as 32-bit float WAV, with ffmpeg's own options (channels, filters).
    std::string excerpt(const std::string& song, const char* name, double start, double seconds,
                        const std::string& extra = {}) const
    {
        const auto out = path(name);
        EXPECT_EQ(kvmtest::runShell("ffmpeg -nostdin -v error -y -ss " + std::to_string(start) + " -t "
                                    + std::to_string(seconds) + " -i " + quote(song) + " " + extra + " -c:a pcm_f32le "
                                    + quote(out)),
                  0)
            << song;
        return out;
    }

    kvmtest::ReferenceReading reference(const std::string& file, bool dualMono = false) const
    {
        return kvmtest::measureWithLibebur128(kvmtest::decodeWithFfmpeg(file, path("decoded.raw")), dualMono);
    }

    juce::var analyzed(const std::vector<std::string>& extra, const std::string& file) const
    {
        std::vector<std::string> args { "analyze", file, "--json" };
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return parseJson(r)["files"][0];
    }
};

// A mono recording reads what libebur128 reads of it, as one channel; as
// two loudspeakers it reads 3.01 LU more, and so does libebur128's dual mono.
TEST_F(CliMeasureTest, MonoIsMeasuredAsOneChannelOnMusic)
{
    for (const auto& [song, start] : { std::pair { kHexAHop + "music-game.ogg", 60.0 }, { kWesnoth + "sad.ogg", 20.0 } })
    {
        SCOPED_TRACE(song);
        const auto mono = excerpt(song, "mono.wav", start, 20.0, "-ac 1");
        const auto one = analyzed({}, mono);
        EXPECT_EQ(one["measuredAs"].toString(), "one channel");
        const auto ref = reference(mono);
        EXPECT_NEAR(static_cast<double>(one["integrated"]), ref.integrated, 0.1);
        EXPECT_NEAR(static_cast<double>(one["shortTermMax"]), ref.shortTermMax, 0.1);

        const auto dual = analyzed({ "--dual-mono" }, mono);
        EXPECT_EQ(dual["measuredAs"].toString(), "dual mono");
        EXPECT_NEAR(static_cast<double>(dual["integrated"]) - static_cast<double>(one["integrated"]), 3.01, 0.03);
        EXPECT_NEAR(static_cast<double>(dual["integrated"]), reference(mono, true).integrated, 0.1);
    }
}

// EBU Tech 3341 case 9: a 1 kHz stereo sine, 1.34 s at -20 dBFS and 1.66 s
// at -30 dBFS, five times. Every complete 3 s window reads -23.0 LUFS; the
// first 3 s, before a window is complete, must not count.
TEST_F(CliMeasureTest, Tech3341Case9ShortTermMaximumCountsCompleteWindows)
{
    constexpr double rate = 48000.0;
    const int loud = static_cast<int>(1.34 * rate), quiet = static_cast<int>(1.66 * rate);
    juce::AudioBuffer<float> tone(2, 5 * (loud + quiet));
    int at = 0;
    for (int rep = 0; rep < 5; ++rep)
        for (int i = 0; i < loud + quiet; ++i, ++at)
        {
            const double amplitude = std::pow(10.0, (i < loud ? -20.0 : -30.0) / 20.0);
            const auto x = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * at / rate));
            tone.setSample(0, at, x);
            tone.setSample(1, at, x);
        }
    const auto file = writeWav("case9.wav", tone, rate);
    const auto reading = analyzed({}, file);
    EXPECT_NEAR(static_cast<double>(reading["shortTermMax"]), -23.0, 0.1);
    EXPECT_NEAR(static_cast<double>(reading["shortTermMax"]), reference(file).shortTermMax, 0.1);
}

// Songs cut where they are loud from their first second: the short-term
// maximum agrees with libebur128's over the same complete windows, and a
// file shorter than one window has none.
TEST_F(CliMeasureTest, ShortTermMaximumAgreesWithLibebur128WhereSongsStartLoudOnMusic)
{
    for (const auto& [song, start] : { std::pair { kWesnoth + "battle-epic.ogg", 50.0 }, { kWesnoth + "frantic.ogg", 30.0 },
                                       { kHexAHop + "music-game-1.ogg", 40.0 } })
    {
        SCOPED_TRACE(song);
        const auto file = excerpt(song, "loud-start.wav", start, 20.0);
        const auto reading = analyzed({}, file);
        EXPECT_NEAR(static_cast<double>(reading["shortTermMax"]), reference(file).shortTermMax, 0.1);
    }
    const auto shortFile = excerpt(kWesnoth + "frantic.ogg", "short.wav", 30.0, 2.5);
    EXPECT_TRUE(analyzed({}, shortFile)["shortTermMax"].isVoid());
}

// A real song with a strong DC offset added: the Assistant switches the
// subsonic filter on and says so, the master carries no DC, and its loudness
// range stays within 1 LU of the same song mastered without the offset.
TEST_F(CliMeasureTest, DcOffsetSongIsMasteredWithoutTheOffsetOnMusic)
{
    const auto clean = excerpt(kWesnoth + "knalgan_theme.ogg", "clean.wav", 30.0, 30.0);
    const auto offset = excerpt(kWesnoth + "knalgan_theme.ogg", "offset.wav", 30.0, 30.0, "-af dcshift=0.32");
    ASSERT_GT(reference(offset).largestMean, 0.3);

    const auto master = [&](const std::string& in, const char* out) {
        const auto r = run({ "master", in, path(out), "--assist", "--bits", "32f", "--json" });
        EXPECT_EQ(r.code, 0) << r.err;
        return parseJson(r);
    };
    const auto plain = master(clean, "clean-master.wav");
    const auto fixed = master(offset, "offset-master.wav");
    const auto summary = fixed["assistant"]["summary"].toString();
    EXPECT_TRUE(summary.contains("subsonic 20 Hz (DC offset)")) << summary;
    EXPECT_EQ(static_cast<double>(fixed["assistant"]["parameters"]["subsonic"]), 20.0) << summary;
    EXPECT_FALSE(plain["assistant"]["summary"].toString().contains("subsonic"));

    const auto cleanReading = reference(path("clean-master.wav"));
    const auto offsetReading = reference(path("offset-master.wav"));
    EXPECT_LT(offsetReading.largestMean, 1.0e-4);
    EXPECT_NEAR(offsetReading.range, cleanReading.range, 1.0);
    EXPECT_NEAR(offsetReading.integrated, -14.0, 0.2);
    EXPECT_LE(offsetReading.truePeakDb, -1.0 + 0.1);
}

} // namespace
