// kvmaster and loudness targets: the corrected file is what the plug-in
// renders with the gains the tool reports; whole real songs land on the
// target (checked with libebur128); an unreachable target is reported and
// still written; albums keep their tracks' places; lists survive a bad file;
// parallel runs write the same bytes as serial ones; the progress bar on a
// terminal.
#include "CliFixture.h"

#include <ebur128.h>

#include <pty.h>
#include <unistd.h>

#include <map>
#include <memory>

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

const std::string kMusic = "/usr/share/games/wesnoth/1.16/data/core/music/";
const std::string kPop = "/usr/share/games/hex-a-hop/hex-a-hop/";

struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};
using Ebur128 = std::unique_ptr<ebur128_state, Ebur128Deleter>;

// A file as libebur128 measures it; the state stays for measuring sets.
struct Reading
{
    Ebur128 state;
    double integrated = -100.0;
    double truePeakDb = -120.0;
    int channels = 0;
    juce::int64 samples = 0;
};

Reading measureFile(const std::string& file)
{
    Reading r;
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(file)));
    if (reader == nullptr)
        return r;
    r.channels = static_cast<int>(reader->numChannels);
    r.samples = reader->lengthInSamples;
    r.state.reset(ebur128_init(static_cast<unsigned>(r.channels), static_cast<unsigned long>(reader->sampleRate),
                               EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    constexpr int block = 1 << 16;
    juce::AudioBuffer<float> buffer(r.channels, block);
    std::vector<float> frames(static_cast<size_t>(block * r.channels));
    for (juce::int64 pos = 0; pos < r.samples; pos += block)
    {
        const int n = static_cast<int>(std::min<juce::int64>(block, r.samples - pos));
        reader->read(&buffer, 0, n, pos, true, true);
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < r.channels; ++ch)
                frames[static_cast<size_t>(i * r.channels + ch)] = buffer.getSample(ch, i);
        ebur128_add_frames_float(r.state.get(), frames.data(), static_cast<size_t>(n));
    }
    ebur128_loudness_global(r.state.get(), &r.integrated);
    double peak = 0.0;
    for (unsigned ch = 0; ch < static_cast<unsigned>(r.channels); ++ch)
    {
        double p = 0.0;
        ebur128_true_peak(r.state.get(), ch, &p);
        peak = std::max(peak, p);
    }
    r.truePeakDb = 20.0 * std::log10(std::max(peak, 1e-6));
    return r;
}

juce::var parseJson(const RunResult& r)
{
    return juce::JSON::parse(juce::String(r.out));
}

// Noise shaped into a few phrases of different level, so that a limiter has
// peaks to work on and a loudness search has somewhere to go.
juce::AudioBuffer<float> phrases(int channels, double rate, double seconds, float level, unsigned seed)
{
    const int n = static_cast<int>(seconds * rate);
    juce::AudioBuffer<float> buffer(channels, n);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const float envelope = level * static_cast<float>(0.35 + 0.65 * std::abs(std::sin(0.7 * t)))
                               * (std::fmod(t, 0.5) < 0.05 ? 2.5f : 1.0f);
        const float common = noise(rng);
        for (int ch = 0; ch < channels; ++ch)
            buffer.setSample(ch, i, envelope * (0.8f * common + 0.2f * noise(rng))
                                        + 0.5f * level * static_cast<float>(std::sin(2.0 * M_PI * 60.0 * t)));
    }
    return buffer;
}

bool sameBytes(const juce::File& a, const juce::File& b)
{
    juce::MemoryBlock x, y;
    return a.loadFileAsData(x) && b.loadFileAsData(y) && x == y;
}

// The file the correction writes must be what a plain render with the gains
// it reports writes: the second pass repeats the engine's last steps, so any
// difference (dither, output gain, mono mix, latency) shows here.
TEST_F(CliTest, CorrectedFileIsThePlainRenderWithTheReportedGains)
{
    struct Case
    {
        const char* what;
        int channels;
        double rate;
        float level;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases {
        { "stereo, 16-bit shaped dither", 2, 44100.0, 0.05f,
          { "--to-target", "--target-lufs", "-12", "--set", "dither=3", "--set", "glueOn=1", "--bits", "16" } },
        { "mono at 48 kHz, Loud character", 1, 48000.0, 0.03f,
          { "--to-target", "--target-lufs", "-10", "--set", "maxMode=2", "--set", "eqOn=1", "--set", "eq2Gain=3" } },
        { "too loud even at 0 dB: output gain lowered", 2, 44100.0, 0.4f,
          { "--to-target", "--target-lufs", "-20", "--set", "dither=1" } },
        { "the Assistant's chain", 2, 44100.0, 0.02f, { "--assist", "--target-lufs", "-14", "--bits", "32f" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto in = writeWav("in.wav", phrases(c.channels, c.rate, 6.0, c.level, 5), c.rate);
        const auto corrected = path("corrected.wav"), plain = path("plain.wav");
        std::vector<std::string> args { "master", in, corrected, "--json", "-f" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto report = parseJson(r);
        const auto correction = report["correction"];
        ASSERT_TRUE(correction.isObject()) << r.out;
        EXPECT_TRUE(static_cast<bool>(report["result"]["met"])) << r.out;

        // The same chain without a target (so not corrected), with the reported gains set by hand.
        std::vector<std::string> again { "master", in, plain, "--quiet", "-f", "--set", "maxOn=1" };
        for (size_t i = 0; i < c.args.size(); ++i)
            if (c.args[i] == "--set" || c.args[i] == "--bits")
                again.push_back(c.args[i]), again.push_back(c.args[i + 1]);
        if (c.args.front() == "--assist")
        {
            // The Assistant's proposal, kept as a preset.
            const auto preset = path("chain.kvmaster");
            ASSERT_EQ(run({ "assist", in, "--save-preset", preset, "--target-lufs", "-14", "--quiet", "-f" }).code, 0);
            again.push_back("--preset-file");
            again.push_back(preset);
        }
        again.push_back("--set");
        again.push_back("maxGain=" + correction["maxGain"].toString().toStdString());
        again.push_back("--set");
        again.push_back("outGain=" + correction["outGain"].toString().toStdString());
        const auto p = run(again);
        ASSERT_EQ(p.code, 0) << p.err;
        EXPECT_TRUE(sameBytes(juce::File(corrected), juce::File(plain)));
    }
}

// --no-correction keeps the Assistant's proposal as it is, and says so when
// the file misses the target: here the Assistant hears a loud 30 s, the
// whole is mostly quiet.
TEST_F(CliTest, NoCorrectionWritesTheAssistantsProposalAndReportsTheMiss)
{
    auto song = phrases(2, 22050.0, 75.0, 0.01f, 7);
    song.applyGain(0, 22050 * 30, 2.5f);
    const auto in = writeWav("song.wav", song, 22050.0);
    const auto raw = path("raw.wav"), plain = path("plain.wav"), preset = path("chain.kvmaster");
    const auto r = run({ "master", in, raw, "--assist", "--no-correction", "--json" });
    ASSERT_EQ(r.code, 0) << r.err;
    const auto report = parseJson(r);
    EXPECT_TRUE(report["correction"].isVoid()) << r.out;
    EXPECT_FALSE(static_cast<bool>(report["result"]["met"])) << r.out;
    EXPECT_TRUE(report["result"]["miss"].toString().contains("not corrected")) << r.out;

    ASSERT_EQ(run({ "assist", in, "--save-preset", preset, "--quiet" }).code, 0);
    ASSERT_EQ(run({ "master", in, plain, "--preset-file", preset, "--quiet" }).code, 0);
    EXPECT_TRUE(sameBytes(juce::File(raw), juce::File(plain)));
}

// Whole real songs of different kinds land on the target: produced pop (one
// of it very quiet), loud and very dynamic orchestral recordings and a quiet
// string piece; checked with libebur128. Where a song cannot get there, the
// report must say so.
class CliTargetTest : public CliTest, public ::testing::WithParamInterface<double>
{
};

TEST_P(CliTargetTest, AssistLandsWholeSongsOnTheTargetOnMusic)
{
    const double target = GetParam();
    const std::vector<std::string> songs { kPop + "music-ending.ogg", kPop + "music-game-1.ogg",
                                           kMusic + "battle-epic.ogg", kMusic + "revelation.ogg",
                                           kMusic + "main_menu.ogg",  kMusic + "sad.ogg" };
    std::vector<std::string> args { "master", "--out-dir", dir.getFullPathName().toStdString(), "--assist", "--target-lufs",
                                    juce::String(target, 1).toStdString(), "--json", "--jobs", "2" };
    for (const auto& song : songs)
    {
        ASSERT_TRUE(juce::File(song).existsAsFile()) << song << ": run scripts/setup.sh";
        args.push_back(song);
    }
    const auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto report = parseJson(r);
    const auto* tracks = report["tracks"].getArray();
    ASSERT_NE(tracks, nullptr) << r.out;
    ASSERT_EQ(tracks->size(), static_cast<int>(songs.size()));
    for (const auto& track : *tracks)
    {
        const auto file = track["output"].toString().toStdString();
        SCOPED_TRACE(file);
        const auto reading = measureFile(file);
        const double ceiling = track["ceiling"];
        const auto result = track["result"];
        if (static_cast<bool>(result["met"]))
        {
            EXPECT_NEAR(reading.integrated, target, 0.2);
            EXPECT_NEAR(static_cast<double>(result["integrated"]), reading.integrated, 0.1);
        }
        else
        {
            // A miss is reported with its reason, and the number is true.
            EXPECT_TRUE(result["miss"].toString().contains("Missed the target by")) << r.out;
            EXPECT_GT(std::abs(reading.integrated - target), 0.1);
        }
        EXPECT_LE(reading.truePeakDb, ceiling + 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CliTargetTest, ::testing::Values(-9.0, -14.0, -16.0),
                         [](const ::testing::TestParamInfo<double>& target) {
                             return "Minus" + std::to_string(static_cast<int>(-target.param));
                         });

// -5 LUFS with the Transparent character on a very dynamic recording: the
// maximizer's 24 dB do not get there. The file is still written, as loud as
// the maximizer gets it, and the miss is one line with its reason.
TEST_F(CliTest, UnreachableTargetIsWrittenAndReportedOnMusic)
{
    const auto song = kMusic + "revelation.ogg";
    ASSERT_TRUE(juce::File(song).existsAsFile()) << song;
    const auto out = path("loud.wav");
    const auto r = run({ "master", song, out, "--to-target", "--target-lufs", "-5", "--set", "maxMode=0" });
    ASSERT_EQ(r.code, 0) << r.err;
    const auto missLines = juce::StringArray::fromLines(juce::String(r.out));
    int misses = 0;
    for (const auto& line : missLines)
        if (line.startsWith("Missed the target by"))
        {
            ++misses;
            EXPECT_TRUE(line.contains("+24.0 dB")) << line;
        }
    EXPECT_EQ(misses, 1) << r.out;

    const auto reading = measureFile(out);
    double rate = 0.0;
    ASSERT_EQ(reading.samples, readAll(song, &rate).getNumSamples());
    EXPECT_LT(reading.integrated, -5.5);
    EXPECT_GT(reading.integrated, -12.0);
    EXPECT_LE(reading.truePeakDb, -1.0 + 0.1);

    const auto json = run({ "master", song, out, "--to-target", "--target-lufs", "-5", "--set", "maxMode=0", "--json", "-f" });
    ASSERT_EQ(json.code, 0) << json.err;
    const auto result = parseJson(json)["result"];
    EXPECT_FALSE(static_cast<bool>(result["met"]));
    EXPECT_LT(static_cast<double>(result["offTarget"]), -0.5);
    EXPECT_TRUE(result["miss"].toString().contains("+24.0 dB"));
}

// Three tracks of clearly different loudness as one release: the set, as
// one programme, meets the target, and the tracks keep their distances.
TEST_F(CliTest, AlbumMeetsTheTargetAndKeepsTheTracksPlacesOnMusic)
{
    const std::vector<std::string> songs { kPop + "music-ending.ogg", kMusic + "sad.ogg", kMusic + "battle-epic.ogg" };
    const auto album = dir.getChildFile("album");
    ASSERT_TRUE(album.createDirectory().wasOk());
    std::vector<std::string> args { "master", "--album", album.getFullPathName().toStdString(), "--assist",
                                    "--target-lufs", "-14", "--json" };
    args.insert(args.end(), songs.begin(), songs.end());
    const auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto report = parseJson(r);
    ASSERT_EQ(report["tracks"].size(), 3) << r.out;
    EXPECT_TRUE(report["album"].isObject()) << r.out;

    std::vector<Reading> before, after;
    std::vector<ebur128_state*> states;
    for (const auto& song : songs)
    {
        const auto out = album.getChildFile(juce::File(song).getFileNameWithoutExtension() + ".wav");
        before.push_back(measureFile(song));
        after.push_back(measureFile(out.getFullPathName().toStdString()));
        ASSERT_EQ(after.back().samples, before.back().samples) << out.getFullPathName();
        EXPECT_LE(after.back().truePeakDb, -1.0 + 0.1) << out.getFullPathName();
        states.push_back(after.back().state.get());
    }
    // The inputs are clearly apart.
    ASSERT_GT(std::abs(before[0].integrated - before[2].integrated), 5.0);

    double set = 0.0;
    ebur128_loudness_global_multiple(states.data(), states.size(), &set);
    EXPECT_NEAR(set, -14.0, 0.2);
    EXPECT_NEAR(static_cast<double>(report["album"]["after"]["integrated"]), set, 0.1);
    for (size_t a = 0; a < songs.size(); ++a)
        for (size_t b = a + 1; b < songs.size(); ++b)
            EXPECT_NEAR(after[a].integrated - after[b].integrated, before[a].integrated - before[b].integrated, 1.0)
                << songs[a] << " against " << songs[b];
}

// Files rendered side by side come out byte for byte as when rendered one
// after the other, in an album and in a plain list.
TEST_F(CliTest, ParallelRunsWriteTheSameBytesAsSerialOnes)
{
    std::vector<std::string> inputs;
    for (int k = 0; k < 3; ++k)
        inputs.push_back(writeWav(("track" + std::to_string(k) + ".wav").c_str(),
                                  phrases(2, 44100.0, 3.0 + k, 0.02f * static_cast<float>(k + 1), 10u + static_cast<unsigned>(k)),
                                  44100.0));
    for (const char* mode : { "--album", "--out-dir" })
    {
        SCOPED_TRACE(mode);
        std::map<std::string, juce::File> folders;
        for (const char* jobs : { "1", "3" })
        {
            const auto folder = dir.getChildFile(std::string(mode + 2) + "-jobs" + jobs);
            ASSERT_TRUE(folder.createDirectory().wasOk());
            std::vector<std::string> args { "master", mode, folder.getFullPathName().toStdString(), "--assist",
                                            "--jobs", jobs, "--quiet" };
            args.insert(args.end(), inputs.begin(), inputs.end());
            const auto r = run(args);
            ASSERT_EQ(r.code, 0) << r.err;
            folders[jobs] = folder;
        }
        for (int k = 0; k < 3; ++k)
        {
            const auto name = "track" + std::to_string(k) + ".wav";
            EXPECT_TRUE(folders["1"].getChildFile(name).existsAsFile()) << name;
            EXPECT_TRUE(sameBytes(folders["1"].getChildFile(name), folders["3"].getChildFile(name))) << name;
        }
    }
}

// An unreadable and a truncated file among good ones: the good ones are
// written, each bad one is named with its reason, the exit code says that
// something failed, and nothing half-written is left in the folder.
TEST_F(CliTest, BadFilesInAListFailAloneAndLeaveNothingBehind)
{
    const auto good1 = writeWav("good1.wav", phrases(2, 44100.0, 3.0, 0.05f, 1), 44100.0);
    const auto good2 = writeWav("good2.wav", phrases(1, 48000.0, 3.0, 0.05f, 2), 48000.0);
    const auto text = path("notes.wav");
    juce::File(text).replaceWithText("not audio at all\n");
    const auto truncated = path("truncated.wav");
    {
        juce::MemoryBlock data;
        juce::File(good1).loadFileAsData(data);
        juce::File(truncated).replaceWithData(data.getData(), data.getSize() / 2);
    }
    for (const char* mode : { "--out-dir", "--album" })
    {
        SCOPED_TRACE(mode);
        const auto folder = dir.getChildFile(std::string("out") + (mode + 2));
        ASSERT_TRUE(folder.createDirectory().wasOk());
        const auto r = run({ "master", mode, folder.getFullPathName().toStdString(), "--to-target", good1, text,
                             truncated, good2 });
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_TRUE(juce::String(r.err).contains("not a readable audio file: " + juce::String(text))) << r.err;
        EXPECT_TRUE(juce::String(r.err).contains("input file is truncated: " + juce::String(truncated))) << r.err;
        EXPECT_TRUE(juce::String(r.out).contains("failed: not a readable audio file")) << r.out;

        // Exactly the good ones, complete; no hidden or partial files.
        const auto written = folder.findChildFiles(juce::File::findFiles, false, "*");
        EXPECT_EQ(written.size(), 2);
        for (const char* name : { "good1.wav", "good2.wav" })
        {
            const auto reading = measureFile(folder.getChildFile(name).getFullPathName().toStdString());
            EXPECT_EQ(reading.samples, readAll(path(name)).getNumSamples()) << name;
        }
    }
}

// On a terminal the bar shows the speed and the time left while it runs,
// ends at 100 % on a line of its own, and the report follows on the next.
TEST_F(CliTest, ProgressBarEndsAtFullOnItsOwnLine)
{
    // Long enough for the bar to appear (after a second).
    const auto in = writeWav("long.wav", phrases(2, 44100.0, 90.0, 0.03f, 3), 44100.0);
    const std::string out = path("out.wav");
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        execl(KVM_CLI_PATH, KVM_CLI_PATH, "master", in.c_str(), out.c_str(), "--assist", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char chunk[4096];
    for (;;)
    {
        const auto n = read(terminal, chunk, sizeof(chunk));
        if (n <= 0)
            break;
        screen.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

    // The terminal turns "\n" into "\r\n".
    const auto full = screen.find("100%");
    ASSERT_NE(full, std::string::npos) << screen;
    const auto lineEnd = screen.find("\r\n", full);
    ASSERT_NE(lineEnd, std::string::npos) << screen;
    EXPECT_EQ(screen.find('\r', full), lineEnd) << "the bar's last line is overwritten";
    EXPECT_EQ(screen.compare(lineEnd + 2, 9, "long.wav "), 0) << screen.substr(lineEnd);
    const auto running = screen.substr(0, full);
    EXPECT_NE(running.find("x real time"), std::string::npos) << running;
    EXPECT_NE(running.find(" left"), std::string::npos) << running;
    EXPECT_EQ(running.find("100%"), std::string::npos);
}

} // namespace
