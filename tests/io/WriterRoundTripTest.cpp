#include "io/AudioFileWriter.h"

#include "WriterTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

namespace
{

using namespace kvmtest::io;
using kvm::io::AudioFileWriter;
using kvm::io::EncodeSettings;
using kvm::io::FileFormat;
using kvm::io::Metadata;
using kvm::io::WriteError;

const std::string musicFile = "/usr/share/games/hex-a-hop/hex-a-hop/music-game.ogg";
constexpr double sourceSeconds = 8.0;

// Real music at the rate and channel count a case asks for, decoded (and
// resampled) by ffmpeg; made once per rate and count.
const Audio& music(int rate, int channels)
{
    static std::map<std::pair<int, int>, Audio> made;
    auto& audio = made[{ rate, channels }];
    if (audio.frames() == 0)
        audio = decode(musicFile, channels, rate, sourceSeconds);
    return audio;
}

// A JPEG cover made by ffmpeg, once.
const std::vector<uint8_t>& coverJpeg()
{
    static std::vector<uint8_t> bytes;
    if (bytes.empty())
    {
        TempFolder folder;
        const auto path = folder / "cover.jpg";
        run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240 -frames:v 1 -q:v 2 " + quote(path));
        bytes = readBytes(path);
    }
    return bytes;
}

Metadata fullMetadata()
{
    Metadata m;
    m.set("title", "Mastered Title");
    m.set("artist", "The Artist");
    m.set("album", "An Album");
    m.set("track", "3");
    m.set("isrc", "GBAYE0601498");
    m.set("originator", "KV-Master"); // Broadcast WAV's bext field; a plain tag elsewhere
    m.chapters = { { 0.0, 3.0, "Intro" }, { 3.0, sourceSeconds, "Main" } };
    kvm::io::Picture cover;
    cover.mimeType = "image/jpeg";
    cover.description = "Front";
    cover.data = coverJpeg();
    m.pictures.push_back(cover);
    return m;
}

// Writes audio in blocks of an odd size, as a caller streaming a render does.
bool writeFile(const std::string& path, const EncodeSettings& settings, const Metadata& metadata, const Audio& audio,
               WriteError& error)
{
    auto writer = AudioFileWriter::create(path, settings, metadata, error);
    if (writer == nullptr)
        return false;
    std::vector<const float*> at(audio.channels.size());
    constexpr int block = 1000;
    for (size_t start = 0; start < audio.frames(); start += block)
    {
        for (size_t c = 0; c < at.size(); ++c)
            at[c] = audio.channels[c].data() + start;
        if (! writer->write(at.data(), static_cast<int>(std::min<size_t>(block, audio.frames() - start))))
        {
            error = writer->error();
            return false;
        }
    }
    const bool ok = writer->commit();
    error = writer->error();
    EXPECT_EQ(writer->encoderDelay(), 0);
    return ok;
}

struct RoundTrip
{
    const char* name;
    FileFormat format;
    int bits;
    int rate;
    int channels;
    int kbps = 0;
    int vbr = -1;
    const char* codec = "";
    const char* extension = "";
};

bool hasChaptersIn(FileFormat f)
{
    return f == FileFormat::mp3 || f == FileFormat::aac || f == FileFormat::opus || f == FileFormat::aiff;
}

// The lag (in samples, within ±range) at which `b` best matches `a`.
int bestLag(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t length, int range)
{
    int best = 0;
    double bestScore = -1e300;
    for (int lag = -range; lag <= range; ++lag)
    {
        double score = 0.0;
        for (size_t i = from; i < from + length; ++i)
            score += static_cast<double>(a[i]) * b[static_cast<size_t>(static_cast<int64_t>(i) + lag)];
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

class WriterRoundTrip : public ::testing::TestWithParam<RoundTrip>
{
};

// Every format and option, written from real music and read back by
// Debian's ffprobe and ffmpeg: rate, channels and codec; the exact length
// (for lossy formats the gapless length ffmpeg decodes); the samples
// themselves for lossless files; loudness and alignment for lossy ones; the
// tags, the cover and the chapters.
TEST_P(WriterRoundTrip, DebiansDecodersReadBackWhatWasWritten)
{
    const auto c = GetParam();
    const Audio& source = music(c.rate, c.channels);
    ASSERT_GT(source.frames(), static_cast<size_t>(c.rate * 7)) << "cannot decode " << musicFile;
    const auto n = static_cast<int64_t>(source.frames());

    TempFolder folder;
    const auto path = folder / (std::string("out") + c.extension);
    EncodeSettings settings;
    settings.format = c.format;
    settings.sampleRate = c.rate;
    settings.channels = c.channels;
    settings.bits = c.bits;
    settings.bitrateKbps = c.kbps;
    settings.vbrQuality = c.vbr;
    WriteError error;
    ASSERT_TRUE(writeFile(path, settings, fullMetadata(), source, error)) << error.message;
    EXPECT_EQ(folder.names(), std::vector<std::string> { std::string("out") + c.extension });

    const auto info = probe(path);
    EXPECT_EQ(info.at("streams.stream.0.codec_name"), c.codec);
    EXPECT_EQ(info.at("streams.stream.0.sample_rate"), std::to_string(c.rate));
    EXPECT_EQ(info.at("streams.stream.0.channels"), std::to_string(c.channels));

    if (c.format == FileFormat::mp3)
    {
        // The first frame is the LAME tag: "Info" for constant, "Xing" for variable bit rate.
        const auto bytes = readBytes(path);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find(c.vbr >= 0 ? "Xing" : "Info"), std::string::npos);
        EXPECT_EQ(text.find(c.vbr >= 0 ? "Info" : "Xing"), std::string::npos);
        EXPECT_NE(text.find("LAME"), std::string::npos);
    }

    const Audio back = decode(path, c.channels);
    if (! kvm::io::isLossy(c.format))
    {
        EXPECT_EQ(info.at("streams.stream.0.duration_ts"), std::to_string(n));
        ASSERT_EQ(static_cast<int64_t>(back.frames()), n);
        // Integer words: exactly the rounded source; float: bit for bit.
        size_t mismatches = 0;
        for (size_t ch = 0; ch < source.channels.size(); ++ch)
            for (size_t i = 0; i < source.frames(); ++i)
            {
                const float x = source.channels[ch][i];
                const float expected = c.bits == 32 ? x
                                                    : static_cast<float>(kvm::io::quantise(x, c.bits) / std::ldexp(1.0, c.bits - 1));
                mismatches += back.channels[ch][i] != expected;
            }
        EXPECT_EQ(mismatches, 0u);
    }
    else
    {
        if (c.format == FileFormat::aac)
        {
            // The edit list holds the exact length and removes the priming;
            // FFmpeg 5.1's MP4 reader does not cut the last frame's padding,
            // so its decode runs on to the end of that 1024-sample frame.
            EXPECT_EQ(info.at("streams.stream.0.duration_ts"), std::to_string(n));
            EXPECT_EQ(static_cast<int64_t>(back.frames()), (n + 1024 + 1023) / 1024 * 1024 - 1024);
        }
        else
            EXPECT_EQ(static_cast<int64_t>(back.frames()), n);
        ASSERT_GE(static_cast<int64_t>(back.frames()), n);

        // Gapless: the decode lines up with the source, no delay left at the start.
        EXPECT_EQ(bestLag(source.channels[0], back.channels[0], static_cast<size_t>(c.rate * 3), 8192, 1500), 0);

        // Tolerance 0.3 LU: lossy coding at these rates moves the loudness
        // of produced music by a few hundredths.
        Audio trimmed = back;
        for (auto& channel : trimmed.channels)
            channel.resize(source.frames());
        EXPECT_NEAR(integratedLoudness(trimmed, c.rate), integratedLoudness(source, c.rate), 0.3);
    }

    EXPECT_EQ(probedTag(info, { "title" }), "Mastered Title");
    EXPECT_EQ(probedTag(info, { "artist" }), "The Artist");
    EXPECT_EQ(probedTag(info, { "album" }), "An Album");
    EXPECT_EQ(probedTag(info, { "track" }), "3");
    if (c.format != FileFormat::aac) // the MP4 muxer has no ISRC atom to write
        EXPECT_EQ(probedTag(info, { "isrc", "tsrc" }), "GBAYE0601498");
    if (c.format == FileFormat::wav)
        EXPECT_EQ(probedTag(info, { "encoded_by" }), "KV-Master"); // FFmpeg reads bext's originator back under this name

    bool cover = false;
    for (const auto& [key, value] : info)
        cover = cover || (key.find(".disposition.attached_pic") != std::string::npos && value == "1");
    EXPECT_EQ(cover, c.format != FileFormat::wav) << "WAV has no picture; every other format has the cover";

    if (hasChaptersIn(c.format))
    {
        EXPECT_EQ(info.count("chapters.chapter.0.tags.title") ? info.at("chapters.chapter.0.tags.title") : "", "Intro");
        EXPECT_EQ(info.count("chapters.chapter.1.tags.title") ? info.at("chapters.chapter.1.tags.title") : "", "Main");
        EXPECT_NEAR(std::atof(info.count("chapters.chapter.1.start_time") ? info.at("chapters.chapter.1.start_time").c_str() : "0"), 3.0, 0.001);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WriterRoundTrip,
    ::testing::Values(RoundTrip { "wav16", FileFormat::wav, 16, 44100, 2, 0, -1, "pcm_s16le", ".wav" },
                      RoundTrip { "wav24_96k", FileFormat::wav, 24, 96000, 2, 0, -1, "pcm_s24le", ".wav" },
                      RoundTrip { "wav32f_mono", FileFormat::wav, 32, 48000, 1, 0, -1, "pcm_f32le", ".wav" },
                      RoundTrip { "aiff16", FileFormat::aiff, 16, 44100, 2, 0, -1, "pcm_s16be", ".aiff" },
                      RoundTrip { "aiff24_mono", FileFormat::aiff, 24, 48000, 1, 0, -1, "pcm_s24be", ".aif" },
                      RoundTrip { "aiff32f", FileFormat::aiff, 32, 44100, 2, 0, -1, "pcm_f32be", ".aiff" },
                      RoundTrip { "flac16", FileFormat::flac, 16, 44100, 2, 0, -1, "flac", ".flac" },
                      RoundTrip { "flac24_96k", FileFormat::flac, 24, 96000, 2, 0, -1, "flac", ".flac" },
                      RoundTrip { "flac16_mono", FileFormat::flac, 16, 48000, 1, 0, -1, "flac", ".flac" },
                      RoundTrip { "mp3cbr", FileFormat::mp3, 0, 44100, 2, 320, -1, "mp3", ".mp3" },
                      RoundTrip { "mp3vbr_mono", FileFormat::mp3, 0, 48000, 1, 0, 2, "mp3", ".mp3" },
                      RoundTrip { "opus", FileFormat::opus, 0, 48000, 2, 0, -1, "opus", ".opus" },
                      RoundTrip { "opus_mono", FileFormat::opus, 0, 48000, 1, 96, -1, "opus", ".opus" },
                      RoundTrip { "aac", FileFormat::aac, 0, 44100, 2, 0, -1, "aac", ".m4a" },
                      RoundTrip { "aac_mono", FileFormat::aac, 0, 48000, 1, 128, -1, "aac", ".m4a" }),
    [](const auto& info) { return std::string(info.param.name); });

// Settings a format cannot take are refused up front with a clear message,
// and nothing is left in the folder.
TEST(WriterSettings, RefusesWhatAFormatCannotTake)
{
    struct Refusal
    {
        FileFormat format;
        int bits, rate, channels, kbps, vbr;
        const char* says;
    };
    const Refusal cases[] = {
        { FileFormat::opus, 0, 44100, 2, 0, -1, "resample" },
        { FileFormat::mp3, 0, 96000, 2, 0, -1, "resample" },
        { FileFormat::flac, 32, 44100, 2, 0, -1, "16 or 24" },
        { FileFormat::wav, 20, 44100, 2, 0, -1, "16, 24 or 32" },
        { FileFormat::wav, 16, 44100, 3, 0, -1, "one or two channels" },
        { FileFormat::mp3, 0, 44100, 2, 0, 11, "0 (best) to 9" },
        { FileFormat::mp3, 0, 44100, 2, 500, -1, "32 to 320" },
        { FileFormat::aac, 0, 44100, 2, 0, -1, "" }, // fine: the control case
    };
    for (const auto& r : cases)
    {
        TempFolder folder;
        EncodeSettings s;
        s.format = r.format;
        s.bits = r.bits;
        s.sampleRate = r.rate;
        s.channels = r.channels;
        s.bitrateKbps = r.kbps;
        s.vbrQuality = r.vbr;
        WriteError error;
        auto writer = AudioFileWriter::create(folder / "out", s, {}, error);
        if (std::string(r.says).empty())
        {
            EXPECT_NE(writer, nullptr) << error.message;
            continue;
        }
        EXPECT_EQ(writer, nullptr);
        EXPECT_NE(error.message.find(r.says), std::string::npos) << error.message;
        EXPECT_FALSE(error.diskFull);
        EXPECT_TRUE(folder.names().empty());
    }
}

TEST(WriterSettings, RefusesAFolderOrAMissingFolderAsDestination)
{
    TempFolder folder;
    EncodeSettings s;
    WriteError error;
    EXPECT_EQ(AudioFileWriter::create(folder.path.string(), s, {}, error), nullptr);
    EXPECT_NE(error.message.find("folder"), std::string::npos) << error.message;
    EXPECT_EQ(AudioFileWriter::create(folder / "missing/out.wav", s, {}, error), nullptr);
    EXPECT_NE(error.message.find("No such file"), std::string::npos) << error.message;
}

TEST(WriterSettings, FormatNamesAndExtensions)
{
    FileFormat f {};
    EXPECT_TRUE(kvm::io::formatFromName("FLAC", f));
    EXPECT_EQ(f, FileFormat::flac);
    EXPECT_FALSE(kvm::io::formatFromName("ogg", f));
    EXPECT_TRUE(kvm::io::formatFromExtension(".AIF", f));
    EXPECT_EQ(f, FileFormat::aiff);
    EXPECT_TRUE(kvm::io::formatFromExtension(".m4a", f));
    EXPECT_EQ(f, FileFormat::aac);
    EXPECT_FALSE(kvm::io::formatFromExtension(".ogg", f));
    for (auto format : { FileFormat::wav, FileFormat::flac, FileFormat::aiff, FileFormat::mp3, FileFormat::opus, FileFormat::aac })
    {
        EXPECT_TRUE(kvm::io::formatFromName(kvm::io::formatName(format), f));
        EXPECT_EQ(f, format);
    }
}

// quantise() rounds to the nearest step and clips at the word's ends.
TEST(WriterQuantise, RoundsToNearestAndClips)
{
    EXPECT_EQ(kvm::io::quantise(0.4f / 32768.0f, 16), 0);
    EXPECT_EQ(kvm::io::quantise(0.6f / 32768.0f, 16), 1);
    EXPECT_EQ(kvm::io::quantise(-0.6f / 32768.0f, 16), -1);
    EXPECT_EQ(kvm::io::quantise(1.0f, 16), 32767);
    EXPECT_EQ(kvm::io::quantise(-1.0f, 16), -32768);
    EXPECT_EQ(kvm::io::quantise(-7.0f, 24), -8388608);
    EXPECT_EQ(kvm::io::quantise(std::nanf(""), 16), 0);
}

// A known float signal written at 16 bits and decoded back by ffmpeg as
// integers: the error is that of rounding, mean below 0.01 LSB and never
// beyond half a step (truncation would give a mean of -0.5 LSB).
TEST(WriterQuantise, SixteenBitFilesRoundNotTruncate)
{
    for (auto format : { FileFormat::wav, FileFormat::flac, FileFormat::aiff })
    {
        constexpr int rate = 48000, frames = rate * 4;
        Audio signal;
        signal.channels.assign(1, std::vector<float>(frames));
        for (int i = 0; i < frames; ++i) // 997 Hz at -3 dBFS: every fraction of a step comes up
            signal.channels[0][static_cast<size_t>(i)] = static_cast<float>(0.7071 * std::sin(2.0 * 3.14159265358979 * 997.0 * i / rate));

        TempFolder folder;
        const auto path = folder / (std::string("sine.") + kvm::io::formatName(format));
        EncodeSettings s;
        s.format = format;
        s.bits = 16;
        s.sampleRate = rate;
        s.channels = 1;
        WriteError error;
        ASSERT_TRUE(writeFile(path, s, {}, signal, error)) << error.message;

        const std::string raw = run("ffmpeg -nostdin -loglevel error -i " + quote(path) + " -f s16le -");
        ASSERT_EQ(raw.size(), static_cast<size_t>(frames) * 2);
        const auto* words = reinterpret_cast<const int16_t*>(raw.data());
        double sum = 0.0, worst = 0.0;
        for (int i = 0; i < frames; ++i)
        {
            const double e = words[i] - static_cast<double>(signal.channels[0][static_cast<size_t>(i)]) * 32768.0;
            sum += e;
            worst = std::max(worst, std::abs(e));
        }
        EXPECT_LT(std::abs(sum / frames), 0.01) << kvm::io::formatName(format);
        EXPECT_LE(worst, 0.5) << kvm::io::formatName(format);
    }
}

} // namespace
