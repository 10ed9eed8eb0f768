// kvmaster deliveries, read back by Debian's ffprobe and ffmpeg (decoded to
// floats) and measured with libebur128: every format by its extension with
// the input's tags and cover; sample-rate conversion with dither and without
// offset; rounding without dither; lossy files under the ceiling after
// decoding; a contradicting --format; a full disk and signals leave the old
// output as it was and nothing beside it.
#include "CliFixture.h"

#include <ebur128.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

const std::string kSong = "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg";

// Runs a command with its output into `out` (discarded when empty).
int shell(const std::string& command, const std::string& out = "/dev/null")
{
    const int status = std::system((command + " >'" + out + "' 2>/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string lower(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// What ffprobe says of a file: its first audio stream's rate and codec, its
// tags (keys in lower case, from the container and the streams), and
// whether it carries an attached picture.
struct Probe
{
    int sampleRate = 0;
    std::string codec;
    std::map<std::string, std::string> tags;
    bool picture = false;
};

// Interleaved stereo floats as the ffmpeg program decodes a file.
struct Decoded
{
    std::vector<float> samples;
    int64_t frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

struct Ebur128Deleter
{
    void operator()(ebur128_state* st) const { ebur128_destroy(&st); }
};

struct Loudness
{
    double integrated = -100.0;
    double truePeakDb = -120.0;
};

Loudness measure(const Decoded& d, int rate)
{
    Loudness l;
    std::unique_ptr<ebur128_state, Ebur128Deleter> st(
        ebur128_init(2, static_cast<unsigned long>(rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK));
    ebur128_add_frames_float(st.get(), d.samples.data(), static_cast<size_t>(d.frames()));
    ebur128_loudness_global(st.get(), &l.integrated);
    double peak = 0.0;
    for (unsigned ch = 0; ch < 2; ++ch)
    {
        double p = 0.0;
        ebur128_true_peak(st.get(), ch, &p);
        peak = std::max(peak, p);
    }
    l.truePeakDb = peak > 0.0 ? 20.0 * std::log10(peak) : -120.0;
    return l;
}

class CliDeliveryTest : public CliTest
{
protected:
    Probe probe(const std::string& file) const
    {
        const auto text = path("probe.txt");
        shell("ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate:stream_disposition=attached_pic"
              ":stream_tags:format_tags -of default=nw=1 "
                  + quote(file),
              text);
        Probe p;
        std::ifstream in(text);
        std::string codecType, codecName;
        for (std::string line; std::getline(in, line);)
        {
            const auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            const auto key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key.rfind("TAG:", 0) == 0)
                p.tags[lower(key.substr(4))] = value;
            else if (key == "codec_name")
                codecName = value;
            else if (key == "codec_type")
            {
                codecType = value;
                if (value == "audio" && p.codec.empty())
                    p.codec = codecName;
            }
            else if (key == "sample_rate" && p.sampleRate == 0 && std::atoi(value.c_str()) > 0)
                p.sampleRate = std::atoi(value.c_str());
            else if (key == "DISPOSITION:attached_pic" && value == "1")
                p.picture = true;
        }
        return p;
    }

    Decoded decode(const std::string& file) const
    {
        const auto raw = path("decoded.raw");
        Decoded d;
        if (shell("ffmpeg -nostdin -v error -y -i " + quote(file) + " -map 0:a:0 -ac 2 -f f32le " + quote(raw)) != 0)
            return d;
        std::ifstream in(raw, std::ios::binary | std::ios::ate);
        const auto bytes = static_cast<size_t>(in.tellg());
        d.samples.resize(bytes / sizeof(float));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(d.samples.data()), static_cast<std::streamsize>(d.samples.size() * sizeof(float)));
        std::remove(raw.c_str());
        return d;
    }

    // Part of a produced song at `rate`, as 32-bit float WAV (or FLAC with
    // tags and a cover picture when `tagged`).
    std::string song(const char* name, int rate, double seconds, bool tagged) const
    {
        const auto out = path(name);
        std::string command = "ffmpeg -nostdin -v error -y -ss 40 -t " + std::to_string(seconds) + " -i " + quote(kSong);
        if (tagged)
        {
            const auto cover = path("cover.png");
            shell("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=64x64 -frames:v 1 " + quote(cover));
            command += " -i " + quote(cover) + " -map 0:a -map 1:v -c:v png -disposition:v attached_pic"
                       " -metadata title='Delivery Test' -metadata artist='KV Tester' -metadata album='Test Album'"
                       " -metadata REPLAYGAIN_TRACK_GAIN='-6.00 dB' -metadata REPLAYGAIN_TRACK_PEAK=0.9 -c:a flac";
        }
        else
            command += " -c:a pcm_f32le";
        command += " -ar " + std::to_string(rate) + " " + quote(out);
        EXPECT_EQ(shell(command), 0) << command;
        return out;
    }

    // Every name in a folder, hidden ones too.
    static std::set<std::string> entriesOf(const juce::File& folder)
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& e : std::filesystem::directory_iterator(folder.getFullPathName().toStdString(), error))
            names.insert(e.path().filename().string());
        return names;
    }
    std::set<std::string> entries() const { return entriesOf(dir); }
};

// Every format by its extension reads back at the expected rate and length,
// with the input's tags and cover and without its stale loudness tags;
// --loudness-tags writes ReplayGain (R128 for Opus) for the new file.
TEST_F(CliDeliveryTest, EveryFormatReadsBackWithItsRateLengthTagsAndCover)
{
    const auto in = song("in.flac", 44100, 6.0, true);
    const int64_t inFrames = decode(in).frames();
    ASSERT_GT(inFrames, 44100 * 5);

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        const char* codec;
        int rate;
        bool lossy, cover, loudnessTags;
    };
    const std::vector<Case> cases = {
        { "out.wav", {}, "pcm_s24le", 44100, false, false, false },
        { "out16.wav", { "--bits", "16" }, "pcm_s16le", 44100, false, false, false },
        { "out.flac", {}, "flac", 44100, false, true, false },
        { "out.aiff", { "--bits", "16" }, "pcm_s16be", 44100, false, false, false },
        { "out.aif", { "--bits", "32f" }, "pcm_f32be", 44100, false, false, false },
        { "out48.flac", { "--rate", "48000", "--bits", "16" }, "flac", 48000, false, true, false },
        { "out.mp3", {}, "mp3", 44100, true, true, false },
        { "outv.mp3", { "--quality", "2" }, "mp3", 44100, true, true, false },
        { "out.opus", { "--bitrate", "128" }, "opus", 48000, true, true, false },
        { "out.m4a", {}, "aac", 44100, true, true, false },
        { "tagged.flac", { "--loudness-tags" }, "flac", 44100, false, true, true },
        { "tagged.opus", { "--loudness-tags" }, "opus", 48000, true, true, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto out = path(c.name);
        std::vector<std::string> args = { "master", in, out, "--quiet" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        ASSERT_EQ(r.code, 0) << r.err;

        auto p = probe(out);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.sampleRate, c.rate);
        EXPECT_EQ(p.tags["title"], "Delivery Test");
        EXPECT_EQ(p.tags["artist"], "KV Tester");
        if (c.cover)
        {
            EXPECT_TRUE(p.picture);
        }

        const auto decoded = decode(out);
        const auto expected = static_cast<int64_t>(std::llround(static_cast<double>(inFrames) * c.rate / 44100.0));
        if (! c.lossy)
            // Lossless: exactly the input's length, or its length at the new rate (within a frame of rounding).
            EXPECT_NEAR(static_cast<double>(decoded.frames()), static_cast<double>(expected), c.rate == 44100 ? 0.0 : 1.0);
        else
            // Lossy: within one codec frame of priming or padding.
            EXPECT_NEAR(static_cast<double>(decoded.frames()), static_cast<double>(expected), 2112.0);

        const auto loudness = measure(decoded, c.rate);
        if (! c.loudnessTags)
        {
            for (const auto& [key, value] : p.tags)
                EXPECT_TRUE(key.rfind("replaygain", 0) != 0 && key.rfind("r128", 0) != 0) << key << "=" << value;
        }
        else if (std::string(c.codec) == "opus")
        {
            // Q7.8 relative to -23 LUFS.
            ASSERT_FALSE(p.tags["r128_track_gain"].empty());
            EXPECT_NEAR(std::atof(p.tags["r128_track_gain"].c_str()) / 256.0, -23.0 - loudness.integrated, 0.2);
            EXPECT_TRUE(p.tags["replaygain_track_gain"].empty());
        }
        else
        {
            ASSERT_FALSE(p.tags["replaygain_track_gain"].empty());
            EXPECT_NEAR(std::atof(p.tags["replaygain_track_gain"].c_str()), -18.0 - loudness.integrated, 0.1);
            EXPECT_NEAR(20.0 * std::log10(std::atof(p.tags["replaygain_track_peak"].c_str())), loudness.truePeakDb, 0.2);
        }
    }

    // With a folder for the files, --format sets the extension.
    const auto folder = dir.getChildFile("delivered");
    ASSERT_TRUE(folder.createDirectory());
    const auto r = run({ "master", "--out-dir", folder.getFullPathName().toStdString(), in, "--format", "aac", "--quiet" });
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(entriesOf(folder), (std::set<std::string> { "in.m4a" }));
    EXPECT_EQ(probe(folder.getChildFile("in.m4a").getFullPathName().toStdString()).codec, "aac");
}

// An input's chapters go into every format that has a place for them.
TEST_F(CliDeliveryTest, ChaptersOfTheInputGoIntoTheFormatsThatCarryThem)
{
    const auto source = song("source.wav", 44100, 6.0, false);
    const auto chapters = path("chapters.txt");
    ASSERT_TRUE(juce::File(chapters).replaceWithText(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=3000\n"
                                                     "title=Verse\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=3000\nEND=6000\n"
                                                     "title=Chorus\n"));
    const auto in = path("in.mp3");
    ASSERT_EQ(shell("ffmpeg -nostdin -v error -y -i " + quote(source) + " -i " + quote(chapters)
                    + " -map 0:a -map_chapters 1 -c:a libmp3lame " + quote(in)),
              0);
    for (const char* name : { "out.mp3", "out.opus", "out.m4a", "out.aiff" })
    {
        SCOPED_TRACE(name);
        const auto out = path(name);
        const auto r = run({ "master", in, out, "--quiet" });
        ASSERT_EQ(r.code, 0) << r.err;
        const auto text = path("chapters-out.txt");
        shell("ffprobe -v error -show_chapters -of compact " + quote(out), text);
        const auto listed = juce::File(text).loadFileAsString();
        EXPECT_TRUE(listed.contains("start_time=0.000000") && listed.contains("tag:title=Verse")) << listed;
        EXPECT_TRUE(listed.contains("start_time=3.000000") && listed.contains("tag:title=Chorus")) << listed;
    }
}

// 96 kHz to a 44.1 kHz CD file: dithered by default (and the report says
// so), and without offset: the 16-bit file minus the float file of the same
// command averages well under a hundredth of a step. Dither off rounds: no
// offset and never more than half a step from the float file.
TEST_F(CliDeliveryTest, WordLengthIsReducedWithDitherAndRoundedWithoutOffset)
{
    constexpr double lsb = 32768.0;
    const auto compare = [&](const std::string& a, const std::string& b, double& mean, double& rms, double& worst) {
        const auto x = decode(a), y = decode(b);
        ASSERT_EQ(x.frames(), y.frames());
        ASSERT_GT(x.frames(), 0);
        double sum = 0.0, squares = 0.0;
        worst = 0.0;
        for (size_t i = 0; i < x.samples.size(); ++i)
        {
            const double d = (static_cast<double>(x.samples[i]) - static_cast<double>(y.samples[i])) * lsb;
            sum += d;
            squares += d * d;
            worst = std::max(worst, std::abs(d));
        }
        mean = sum / static_cast<double>(x.samples.size());
        rms = std::sqrt(squares / static_cast<double>(x.samples.size()));
    };

    const auto in96 = song("in96.wav", 96000, 6.0, false);
    const auto r16 = run({ "master", in96, path("cd.wav"), "--rate", "44100", "--bits", "16", "--json" });
    ASSERT_EQ(r16.code, 0) << r16.err;
    EXPECT_NE(r16.out.find("\"dither\": \"TPDF 16-bit\""), std::string::npos) << r16.out;
    EXPECT_NE(r16.out.find("\"convertedFrom\": 96000"), std::string::npos) << r16.out;
    const auto rf = run({ "master", in96, path("cd-float.wav"), "--rate", "44100", "--bits", "32f" });
    ASSERT_EQ(rf.code, 0) << rf.err;
    EXPECT_NE(rf.out.find("dither: none (32-bit float)"), std::string::npos) << rf.out;
    EXPECT_NE(rf.out.find("44100 Hz (converted from 96000 Hz)"), std::string::npos) << rf.out;
    EXPECT_EQ(probe(path("cd.wav")).sampleRate, 44100);
    double mean = 0.0, rms = 0.0, worst = 0.0;
    compare(path("cd.wav"), path("cd-float.wav"), mean, rms, worst);
    EXPECT_LT(std::abs(mean), 0.01) << "mean error in steps";
    // TPDF of two steps' width plus rounding: about half a step rms.
    EXPECT_GT(rms, 0.35);
    EXPECT_LT(rms, 0.75);

    const auto in44 = song("in44.wav", 44100, 6.0, false);
    const auto off = run({ "master", in44, path("off.wav"), "--bits", "16", "--dither", "off" });
    ASSERT_EQ(off.code, 0) << off.err;
    EXPECT_NE(off.out.find("dither: off (--dither off)"), std::string::npos) << off.out;
    ASSERT_EQ(run({ "master", in44, path("off-float.wav"), "--bits", "32f", "--quiet" }).code, 0);
    compare(path("off.wav"), path("off-float.wav"), mean, rms, worst);
    EXPECT_LT(std::abs(mean), 0.01) << "mean error in steps";
    EXPECT_LE(worst, 0.5 + 1e-3) << "largest error in steps";
}

// Loud music delivered lossily reads at or below the ceiling once a player
// decodes it (libebur128's true peak of the ffmpeg program's decode).
TEST_F(CliDeliveryTest, LossyDeliveriesHoldTheCeilingAfterDecoding)
{
    const auto in = song("loud.wav", 44100, 10.0, false);
    for (const char* name : { "loud.mp3", "loud.opus", "loud.m4a" })
    {
        SCOPED_TRACE(name);
        const auto out = path(name);
        const auto r = run({ "master", in, out, "--set", "maxGain=20", "--json" });
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("\"truePeakAfterEncoding\": -"), std::string::npos) << r.out;
        auto p = probe(out);
        const auto loudness = measure(decode(out), p.sampleRate);
        EXPECT_LE(loudness.truePeakDb, -1.0 + 0.1);
        EXPECT_GT(loudness.integrated, -13.0) << "the music is loud";
    }
}

// Options that contradict the output are refused before anything is written.
TEST_F(CliDeliveryTest, ContradictingOrUnfitOptionsAreRefused)
{
    const auto in = writeTestWav("in.wav", 2, 96000.0, 1.0);
    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        { "a .flac name with --format wav", { in, path("x.flac"), "--format", "wav" }, 5 },
        { "--bits for mp3", { in, path("x.mp3"), "--rate", "48000", "--bits", "16" }, 5 },
        { "mp3 at 96 kHz", { in, path("x.mp3") }, 5 },
        { "opus at 44.1 kHz", { in, path("x.opus"), "--rate", "44100" }, 5 },
        { "shaped dither at 24 bits", { in, path("x.wav"), "--dither", "shaped" }, 2 },
        { "--quality for opus", { in, path("x.opus"), "--quality", "2" }, 5 },
        { "unknown extension", { in, path("x.xyz") }, 5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = { "master" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(entries(), (std::set<std::string> { "in.wav" }));
    }
}

// A disk that fills up while the file is written: a failure that says so,
// the old output as it was, nothing beside it.
TEST_F(CliDeliveryTest, FullDiskLeavesTheOldOutputAndNoPartialFile)
{
    const auto in = writeTestWav("in.wav", 2, 44100.0, 12.0);
    const auto mountPoint = dir.getChildFile("small");
    ASSERT_TRUE(mountPoint.createDirectory());
    const auto old = mountPoint.getChildFile("out.wav");
    // 24-bit stereo: 12 s are 3.2 MB; the disk holds the old file and all
    // but the last 64 kB of the new one.
    const int64_t newBytes = 12 * 44100 * 6;
    const std::string oldBytes(100000, 'k');
    const auto size = std::to_string((newBytes + static_cast<int64_t>(oldBytes.size()) - 65536) / 4096 * 4096);
    const auto mountPath = mountPoint.getFullPathName().toStdString();
    if (::mount("tmpfs", mountPath.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    struct Unmount
    {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { mountPath };
    ASSERT_TRUE(old.replaceWithText(oldBytes));

    for (const auto& extra : std::vector<std::vector<std::string>> { {}, { "--to-target" } })
    {
        std::vector<std::string> args = { "master", in, old.getFullPathName().toStdString(), "--force" };
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run(args);
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.code == 6 || r.code == 13) << r.code;
        EXPECT_NE(r.err.find("disk full"), std::string::npos) << r.err;
        EXPECT_EQ(old.loadFileAsString().toStdString(), oldBytes);
        EXPECT_EQ(entriesOf(mountPoint), (std::set<std::string> { "out.wav" }));
    }
}

// SIGINT, SIGTERM and SIGHUP while the file is being written: the tool ends
// (by the signal or with a failure), no hidden file stays, and the old
// output keeps every byte.
TEST_F(CliDeliveryTest, SignalsDuringARenderLeaveTheOldOutputAndNoPartialFile)
{
    const auto in = writeNoiseWav16("long.wav", 44100.0, 240);
    const auto out = dir.getChildFile("out.wav");
    const std::string oldBytes = "the old master, byte for byte";
    for (const int sig : { SIGINT, SIGTERM, SIGHUP })
    {
        SCOPED_TRACE(strsignal(sig));
        ASSERT_TRUE(out.replaceWithText(oldBytes));
        const auto before = entries();
        std::vector<std::string> argv { KVM_CLI_PATH, "master", in, out.getFullPathName().toStdString(), "--quiet", "-f" };
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, KVM_CLI_PATH, nullptr, nullptr, pointers.data(), environ), 0);
        // Until the hidden file appears beside OUT (or the tool ends).
        int status = 0;
        bool ended = false;
        for (int wait = 0; wait < 6000 && entries() == before; ++wait)
        {
            if (waitpid(pid, &status, WNOHANG) == pid)
            {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(ended) << "finished before it could be interrupted";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, sig);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == sig) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
            << status;
        EXPECT_EQ(entries(), before);
        EXPECT_EQ(out.loadFileAsString().toStdString(), oldBytes);
    }
}

} // namespace
