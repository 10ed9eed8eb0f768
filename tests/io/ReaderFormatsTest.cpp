// Every input format decodes to what FFmpeg's own program makes of it, at the
// original's length: bit-exact for PCM and lossless, and for the lossy
// formats the same decoder's output with the encoder's delay and padding gone.
#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kvm::io;
using namespace iotest;

namespace
{

// `lossy` selects the sample tolerance and `gapless` selects which length is expected, the
// source's or that of FFmpeg's decode. `name` is also the file name and the test's name.
struct FormatCase
{
    const char* name;
    const char* extension;
    const char* encode; // ffmpeg arguments between input and output
    int rate;
    int channels;
    const char* container;
    bool lossy;
    bool gapless;       // decodes to exactly the source's length and timing
    bool withVideo;     // the audio of a file that also has a picture stream
};

// The container column holds the reader's own labels, which don't always name the wrapper: m4a
// files are reported by codec as AAC or ALAC, while PCM in a mov is reported as MP4.
const FormatCase formatCases[] = {
    { "wav16", "wav", "-c:a pcm_s16le", 44100, 2, "WAV", false, true, false },
    { "wav24", "wav", "-c:a pcm_s24le", 96000, 2, "WAV", false, true, false },
    { "wav32f", "wav", "-c:a pcm_f32le", 48000, 1, "WAV", false, true, false },
    { "rf64", "wav", "-c:a pcm_s24le -rf64 always", 48000, 2, "RF64", false, true, false },
    { "w64", "w64", "-c:a pcm_s16le", 44100, 2, "W64", false, true, false },
    { "aiff16", "aiff", "-c:a pcm_s16be", 44100, 1, "AIFF", false, true, false },
    { "aiff24", "aiff", "-c:a pcm_s24be", 96000, 2, "AIFF", false, true, false },
    { "flac", "flac", "-c:a flac", 96000, 2, "FLAC", false, true, false },
    { "flacMono", "flac", "-c:a flac", 44100, 1, "FLAC", false, true, false },
    { "alac", "m4a", "-c:a alac", 44100, 2, "ALAC", false, true, false },
    { "vorbis", "ogg", "-c:a libvorbis -q:a 5", 44100, 2, "Ogg Vorbis", true, true, false },
    { "vorbisMono", "ogg", "-c:a libvorbis", 48000, 1, "Ogg Vorbis", true, true, false },
    { "opus", "opus", "-c:a libopus -b:a 128k", 48000, 2, "Opus", true, true, false },
    { "opusMono", "opus", "-c:a libopus", 48000, 1, "Opus", true, true, false },
    { "mp3", "mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, "MP3", true, true, false },
    { "mp3Mono", "mp3", "-c:a libmp3lame -q:a 4", 48000, 1, "MP3", true, true, false },
    { "aac", "m4a", "-c:a aac -b:a 192k", 44100, 2, "AAC", true, true, false },
    { "aacMono", "m4a", "-c:a aac", 48000, 1, "AAC", true, true, false },
    { "aac96", "m4a", "-c:a aac", 96000, 2, "AAC", true, true, false },
    // WMA's encoder drops a partial last frame: the reference is FFmpeg's decode.
    { "wma", "wma", "-c:a wmav2 -b:a 128k", 44100, 2, "WMA", true, false, false },
    { "mp4Video", "mp4", "-c:v mpeg4 -c:a aac", 48000, 2, "AAC", true, true, true },
    { "movPcm", "mov", "-c:a pcm_s16le", 48000, 2, "MP4", false, true, false },
    { "cafPcm", "caf", "-c:a pcm_s24le", 44100, 1, "CAF", false, true, false },
    { "mkvVideo", "mkv", "-c:v ffv1 -c:a flac", 44100, 2, "Matroska", false, true, true },
};

// The lag (in frames, within +-range) at which b best matches a.
int bestLag(const std::vector<float>& a, const std::vector<float>& b, int range)
{
    // Starting at range + 2000 keeps every shifted index inside b and skips the opening of the
    // music. With a range of 1200, i runs from 3200 to 23199 and b is read from 2000 to 24399.
    // Both inputs must be longer than 2 * range + 2000 frames, since the subtraction below is
    // unsigned.
    const size_t from = static_cast<size_t>(range) + 2000;
    const size_t length = std::min<size_t>(20000, std::min(a.size(), b.size()) - from - static_cast<size_t>(range));
    // Lower than any sum audio samples can reach, so the first lag tried replaces it.
    double best = -1e30;
    int lag = 0;
    for (int l = -range; l <= range; ++l)
    {
        // The plain correlation at this lag. A positive result means b is late: a[i] is matched
        // with b[i + l].
        double sum = 0.0;
        for (size_t i = from; i < from + length; ++i)
            sum += static_cast<double>(a[i]) * b[static_cast<size_t>(static_cast<long>(i) + l)];
        // Strictly greater, so among equal sums the earliest lag tried is kept.
        if (sum > best)
        {
            best = sum;
            lag = l;
        }
    }
    return lag;
}

class ReaderFormats : public ::testing::TestWithParam<FormatCase>
{
protected:
    // One folder for all the parameterized cases, made on first use and removed at program exit.
    // Sharing it lets cases with the same rate and channel count reuse one music source instead of
    // making it again.
    static TempDir& dir()
    {
        static TempDir folder;
        return folder;
    }
};

} // namespace

TEST_P(ReaderFormats, DecodesLikeFfmpegAtTheOriginalsLength)
{
    const auto& c = GetParam();
    const auto source = musicSource(dir(), c.rate, c.channels);
    const auto file = dir().file(std::string(c.name) + "." + c.extension);
    // Adds a generated grey picture as second input and maps it before the audio, so the reader
    // has to look for the audio stream instead of taking the first one.
    const std::string video = c.withVideo ? "-f lavfi -t 3 -i color=c=gray:s=32x32:r=5 -map 1:v -map 0:a " : "";
    ASSERT_TRUE(ffmpeg("-i " + quote(source) + " " + video + c.encode + " " + quote(file))) << c.name;

    ReadError error;
    auto reader = AudioFileReader::open(file, ReadLimits{}, error);
    ASSERT_NE(reader, nullptr) << c.name << ": " << error.message;
    const auto& info = reader->info();
    EXPECT_EQ(info.container, c.container);
    EXPECT_EQ(info.lossy, c.lossy);
    // `fileChannels` is what the file holds and `channels` what the reader delivers; they agree
    // here because no case is wider than stereo.
    EXPECT_EQ(info.fileChannels, c.channels);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, c.rate);

    Planar decoded;
    ASSERT_TRUE(readAll(*reader, decoded)) << reader->error().message;

    // Two references: the source before encoding gives the true length and timing, and FFmpeg's
    // decode of the encoded file gives the sample values.
    const auto original = referenceDecode(source, c.channels);
    const auto originalFrames = original.size() / static_cast<size_t>(c.channels);
    const auto reference = referenceDecode(file, c.channels);
    const auto referenceFrames = reference.size() / static_cast<size_t>(c.channels);
    // At least a second has to come out of ffmpeg. An empty decode would leave nothing to compare,
    // and the sample check below would pass without testing anything.
    ASSERT_GT(referenceFrames, static_cast<size_t>(c.rate));

    // The source's length is the measure here, so encoder delay or padding left in the output
    // fails even if FFmpeg's own decode has it too.
    if (c.gapless)
        EXPECT_EQ(decoded.size(), originalFrames) << c.name << ": the source had " << originalFrames << " frames";
    else
        EXPECT_EQ(decoded.size(), referenceFrames);

    // The same decoder as the reference: PCM and lossless bit-exact; lossy
    // within float rounding of the conversion path.
    const float tolerance = c.lossy ? 1e-5f : 0.0f;
    // Only the common part is compared, because FFmpeg's decode may be longer or shorter than the
    // source.
    const size_t compared = std::min(decoded.size(), referenceFrames);
    float worst = 0.0f;
    // The reader delivers one buffer per channel and the reference is interleaved: in stereo,
    // frame 10 of the right channel is reference[21].
    for (int ch = 0; ch < c.channels; ++ch)
        for (size_t i = 0; i < compared; ++i)
            worst = std::max(worst, std::abs(decoded.channel[ch][i] - reference[i * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)]));
    EXPECT_LE(worst, tolerance) << c.name;

    if (c.lossy && c.gapless)
    {
        // Timing: the decoded audio lines up with the source at lag 0.
        std::vector<float> left(originalFrames);
        // Takes the first channel out of the interleaved source, as the lag search needs plain
        // consecutive samples.
        for (size_t i = 0; i < originalFrames; ++i)
            left[i] = original[i * static_cast<size_t>(c.channels)];
        // Comparing with FFmpeg's decode can't reveal a shift that both share, so timing is
        // checked against the source. Searching 1200 frames each way would show a leftover AAC
        // frame of 1024.
        EXPECT_EQ(bestLag(left, decoded.channel[0], 1200), 0) << c.name;
    }
}

// The test framework accepts only letters, digits and underscores in these names and needs them to
// be unique, which the table's `name` entries have to respect.
INSTANTIATE_TEST_SUITE_P(AllFormats, ReaderFormats, ::testing::ValuesIn(formatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads from any start give the same frames as one pass from the beginning:
// PCM by seeking, compressed by decoding again.
TEST(ReaderRandomAccess, AnyStartReadsTheSameFramesAsASequentialPass)
{
    TempDir dir;
    const auto source = musicSource(dir, 44100, 2);
    std::mt19937 random(7);
    for (const std::string format : { "wav", "flac", "mp3", "m4a" })
    {
        const auto file = dir.file("random." + format);
        // For the other extensions ffmpeg picks the codec itself; only m4a names one.
        ASSERT_TRUE(ffmpeg("-i " + quote(source) + (format == "m4a" ? " -c:a aac " : " ") + quote(file)));
        ReadError error;
        auto reader = AudioFileReader::open(file, ReadLimits{}, error);
        ASSERT_NE(reader, nullptr) << error.message;
        Planar whole;
        // The sequential pass is the truth for the random reads. Its blocks of 1000 frames differ
        // from the random lengths below, so results that depended on how reads are divided would
        // show up.
        ASSERT_TRUE(readAll(*reader, whole, 1000));
        const auto frames = reader->info().frames;
        for (int trial = 0; trial < 12; ++trial)
        {
            // Starts reach 100 frames beyond both ends, and lengths up to 30000 often cross the
            // end of the file as well.
            const int64_t start = std::uniform_int_distribution<int64_t>(-100, frames + 100)(random);
            const int n = std::uniform_int_distribution<int>(1, 30000)(random);
            // Filled with 1.0 so that samples the reader fails to write can't pass for the silence
            // expected outside the file.
            std::vector<float> left(static_cast<size_t>(n), 1.0f), right(static_cast<size_t>(n), 1.0f);
            float* dest[2] = { left.data(), right.data() };
            // Reading outside the file is no error: it must succeed even when the whole stretch
            // lies past the end.
            ASSERT_TRUE(reader->read(start, dest, 2, n)) << reader->error().message;
            for (int i = 0; i < n; ++i)
            {
                const auto at = start + i;
                // With start -40 and 100 frames, the first 40 are silence and the rest are frames
                // 0 to 59 of the file.
                const float expectL = at >= 0 && at < frames ? whole.channel[0][static_cast<size_t>(at)] : 0.0f;
                const float expectR = at >= 0 && at < frames ? whole.channel[1][static_cast<size_t>(at)] : 0.0f;
                // Stops at the first difference; one wrong offset would otherwise report
                // thousands.
                ASSERT_EQ(left[static_cast<size_t>(i)], expectL) << format << " start " << start << " +" << i;
                ASSERT_EQ(right[static_cast<size_t>(i)], expectR) << format << " start " << start << " +" << i;
            }
        }
    }
}

// maxSeconds cuts the decode there; with refuseLonger the file is refused;
// a mono file fills both of two channels.
TEST(ReaderLimits, MaxSecondsCutsOrRefusesAndMonoFillsTwoChannels)
{
    TempDir dir;
    const auto source = musicSource(dir, 48000, 1);
    for (const std::string format : { "wav", "opus" })
    {
        const auto file = dir.file("mono." + format);
        ASSERT_TRUE(ffmpeg("-i " + quote(source) + " " + quote(file)));
        ReadLimits limits;
        limits.maxSeconds = 1.5;
        ReadError error;
        auto reader = AudioFileReader::open(file, limits, error);
        ASSERT_NE(reader, nullptr) << error.message;
        // 1.5 s at 48000 Hz, half of the three-second source.
        EXPECT_EQ(reader->info().frames, 72000) << format;

        // Both buffers start at the same value, so a and b being equal proves little alone; the
        // check against zeros rules out that both were simply silenced.
        std::vector<float> a(1000, 9.0f), b(1000, 9.0f);
        float* dest[2] = { a.data(), b.data() };
        ASSERT_TRUE(reader->read(10000, dest, 2, 1000));
        EXPECT_EQ(a, b);
        EXPECT_NE(a, std::vector<float>(1000, 0.0f));

        // Same file and same limit, but now the extra length is an error instead of being cut off.
        limits.refuseLonger = true;
        EXPECT_EQ(AudioFileReader::open(file, limits, error), nullptr);
        EXPECT_EQ(error.kind, ReadErrorKind::tooLong) << format;
    }
}

TEST(ReaderLimits, WiderFilesAreRefusedOrReadAsTheirFirstTwoChannels)
{
    TempDir dir;
    const auto file = dir.file("six.flac");
    // Six channels made from two tones, with 440 Hz in the first and 880 Hz in the second. Because
    // the first two differ, a swap or a mix of channels would be noticed.
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=1 -f lavfi -i sine=frequency=880:duration=1 "
                       "-filter_complex \"[0][1][0][0][0][0]amerge=inputs=6\" -c:a flac " + quote(file)));
    ReadError error;
    // The default limits refuse more than two channels, and the message has to say how many there
    // were.
    EXPECT_EQ(AudioFileReader::open(file, ReadLimits{}, error), nullptr);
    EXPECT_EQ(error.kind, ReadErrorKind::tooManyChannels);
    EXPECT_NE(error.message.find("6 channels"), std::string::npos) << error.message;

    ReadLimits wide;
    wide.acceptWiderFiles = true;
    auto reader = AudioFileReader::open(file, wide, error);
    ASSERT_NE(reader, nullptr) << error.message;
    EXPECT_EQ(reader->info().fileChannels, 6);
    EXPECT_EQ(reader->info().channels, 2);
    Planar decoded;
    ASSERT_TRUE(readAll(*reader, decoded));
    // Asking for all six channels keeps ffmpeg from mixing them down, so the reference holds the
    // file's own samples.
    const auto reference = referenceDecode(file, 6);
    ASSERT_EQ(reference.size(), decoded.size() * 6);
    for (size_t i = 0; i < decoded.size(); ++i)
    {
        // Exact equality, since FLAC is lossless: frame i starts at i * 6 and its first two values
        // are the ones expected.
        ASSERT_EQ(decoded.channel[0][i], reference[i * 6]);
        ASSERT_EQ(decoded.channel[1][i], reference[i * 6 + 1]);
    }
}

TEST(ReaderLimits, CancelAndTimeLimitStopTheExactPass)
{
    TempDir dir;
    // Thirty seconds give the exact pass real work to be stopped in.
    const auto source = musicSource(dir, 44100, 2, 30.0);
    const auto file = dir.file("long.mp3");
    ASSERT_TRUE(ffmpeg("-i " + quote(source) + " " + quote(file)));
    // Set before opening, so the outcome doesn't depend on the timing of another thread. The
    // limits hold only a pointer, so the flag has to outlive the call.
    std::atomic<bool> cancel{ true };
    ReadLimits limits;
    limits.cancel = &cancel;
    ReadError error;
    EXPECT_EQ(AudioFileReader::open(file, limits, error), nullptr);
    EXPECT_EQ(error.kind, ReadErrorKind::cancelled);

    ReadLimits timed;
    // A microsecond is over long before thirty seconds of MP3 can be decoded, so the limit is hit
    // on any machine.
    timed.timeLimitSeconds = 1e-6;
    EXPECT_EQ(AudioFileReader::open(file, timed, error), nullptr);
    EXPECT_EQ(error.kind, ReadErrorKind::timedOut);
}

// Ogg Vorbis ends at its last granule position, even where FFmpeg's decoder
// hands out a whole last packet past it (as on some of the orchestral files).
TEST(ReaderOggVorbis, LengthIsTheLastGranulePosition)
{
    // A local list, extended with the orchestral files and one game track. Each file has to be
    // present on the machine, as a missing one ends the test at the check for an empty granule.
    auto files = kvmtest::musicFiles();
    const auto orchestral = kvmtest::orchestralFiles();
    files.insert(files.end(), orchestral.begin(), orchestral.end());
    files.push_back("/usr/share/games/wesnoth/1.16/data/core/music/sad.ogg");
    for (const auto& file : files)
    {
        std::string granule;
        // The duration in the stream's own time base, which for Vorbis is one sample, so the
        // number can be compared with frames directly. The csv option prints it bare, without a
        // section name.
        if (FILE* pipe = popen(("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 "
                                + quote(file)).c_str(), "r"))
        {
            char line[64] = {};
            if (fgets(line, sizeof(line), pipe) != nullptr)
                granule = line;
            pclose(pipe);
        }
        // Catches ffprobe failing to run or finding no audio stream, before the text is parsed as
        // a number.
        ASSERT_FALSE(granule.empty()) << file;
        ReadError error;
        auto reader = AudioFileReader::open(file, ReadLimits{}, error);
        ASSERT_NE(reader, nullptr) << file << ": " << error.message;
        // stoll stops at the newline that fgets leaves at the end of the text.
        EXPECT_EQ(reader->info().frames, std::stoll(granule)) << file;
    }
}
