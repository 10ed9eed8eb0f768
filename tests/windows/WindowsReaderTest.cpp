// The audio-file reader as cross-built for Windows (over the sysroot's own
// static FFmpeg), run under Wine on files the build machine's ffmpeg program
// made: each must open, report its format, and decode to what that program
// decoded on Linux (see make_reader_files.sh).

#include "io/AudioFileReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// Wine shows the build machine's root folder as drive Z:.
std::string windowsPath(const std::string& buildMachinePath)
{
    std::string path = "Z:" + buildMachinePath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string filesFolder()
{
    return KVM_READER_FILES_DIR;
}

// Interleaved 32-bit float as `ffmpeg -f f32le` writes it (this is a
// little-endian machine as well).
std::vector<float> readRawFloats(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * sizeof(float)),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

struct ReaderCase
{
    const char* file;
    const char* codec;      // the decoder the reader reports
    double sampleRate;
    // Lossless and PCM files decode bit for bit. The float decoders' maths
    // (MDCTs, windows, synthesis filters) runs in FFmpeg's C code here and in
    // its SIMD code in Debian's Linux build, and MinGW's C runtime rounds some
    // of it differently: the bound is 1e-6 (8 float ulps at full scale).
    // Measured: Vorbis, MP2, AC-3 and E-AC-3 identical; Opus, AAC and WMA
    // within 1e-7, MP3 4.8e-7.
    float tolerance;
    // MP4 keeps the exact length in its edit list, but FFmpeg (and so the
    // ffmpeg program) only trims the encoder's priming at the start; the
    // reader also cuts the padding at the end, back to the source's 8 s.
    bool cutToSourceLength = false;
    // The decode to compare with, when another file's (default: FILE.f32).
    const char* reference = nullptr;
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.file;
}

constexpr double sourceSeconds = 8.0;
constexpr float lossyTolerance = 1e-6f;

class WindowsReader : public testing::TestWithParam<ReaderCase>
{
};

TEST_P(WindowsReader, DecodesAsTheLinuxFfmpegProgramDoes)
{
    const auto& c = GetParam();
    const std::string file = filesFolder() + "/" + c.file;
    const std::string reference = filesFolder() + "/" + (c.reference != nullptr ? c.reference : c.file) + ".f32";
    const auto expected = readRawFloats(windowsPath(reference));
    ASSERT_FALSE(expected.empty()) << reference << " is missing: the WindowsReaderFiles test makes it";

    kvm::io::ReadError error;
    const auto reader = kvm::io::AudioFileReader::open(windowsPath(file), kvm::io::ReadLimits{}, error);
    ASSERT_NE(reader, nullptr) << c.file << ": " << error.message;
    const auto& info = reader->info();
    EXPECT_EQ(info.codec, c.codec);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, c.sampleRate);

    const auto decodedFrames = static_cast<int64_t>(expected.size() / 2);
    const auto frames = c.cutToSourceLength ? static_cast<int64_t>(std::lround(sourceSeconds * c.sampleRate)) : decodedFrames;
    ASSERT_LE(frames, decodedFrames);
    ASSERT_EQ(info.frames, frames);

    // In blocks, one more than the file holds: frames past the end read as zeros.
    constexpr int block = 4096;
    std::vector<float> left(block), right(block);
    float* channels[] = { left.data(), right.data() };
    float worst = 0.0f;
    int64_t differing = 0;
    for (int64_t start = 0; start < frames + block; start += block)
    {
        ASSERT_TRUE(reader->read(start, channels, 2, block)) << c.file << " at frame " << start << ": " << reader->error().message;
        for (int64_t i = 0; i < block; ++i)
        {
            const auto frame = start + i;
            for (int ch = 0; ch < 2; ++ch)
            {
                const float want = frame < frames ? expected[static_cast<size_t>(2 * frame + ch)] : 0.0f;
                const float d = std::abs(channels[ch][i] - want);
                ASSERT_FALSE(std::isnan(channels[ch][i])) << "frame " << frame;
                differing += d != 0.0f ? 1 : 0;
                worst = std::max(worst, d);
            }
        }
    }
    EXPECT_LE(worst, c.tolerance) << differing << " samples differ";
    std::printf("%s: %lld frames, %lld of %lld samples differ from the Linux decode, largest difference %g\n", c.file,
                static_cast<long long>(frames), static_cast<long long>(differing), static_cast<long long>(2 * frames),
                static_cast<double>(worst));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, WindowsReader,
    testing::Values(ReaderCase{ "pcm24.wav", "pcm_s24le", 44100.0, 0.0f },
                    ReaderCase{ "pcm16.aiff", "pcm_s16be", 44100.0, 0.0f },
                    ReaderCase{ "float.caf", "pcm_f32le", 44100.0, 0.0f },
                    ReaderCase{ "lossless.flac", "flac", 44100.0, 0.0f },
                    ReaderCase{ "apple-lossless.m4a", "alac", 44100.0, 0.0f },
                    ReaderCase{ "vorbis.ogg", "vorbis", 44100.0, lossyTolerance },
                    ReaderCase{ "vorbis.mka", "vorbis", 44100.0, lossyTolerance },
                    ReaderCase{ "opus.opus", "opus", 48000.0, lossyTolerance },
                    ReaderCase{ "lame.mp3", "mp3float", 44100.0, lossyTolerance },
                    ReaderCase{ "aac.m4a", "aac", 44100.0, lossyTolerance, true },
                    ReaderCase{ "windows-media.wma", "wmav2", 44100.0, lossyTolerance },
                    ReaderCase{ "layer2.mp2", "mp2", 44100.0, lossyTolerance },
                    ReaderCase{ "ac3.mka", "ac3", 44100.0, lossyTolerance },
                    ReaderCase{ "eac3.mka", "eac3", 44100.0, lossyTolerance },
                    ReaderCase{ "wavpack.mka", "wavpack", 44100.0, 0.0f },
                    ReaderCase{ "adpcm.wav", "adpcm_ms", 44100.0, 0.0f },
                    // The path is UTF-8 with characters outside any ANSI code page.
                    ReaderCase{ "Référence ♫ 日本.flac", "flac", 44100.0, 0.0f, false, "lossless.flac" }),
    [](const testing::TestParamInfo<ReaderCase>& param) {
        std::string name;
        for (const char* p = param.param.file; *p != 0; ++p)
        {
            if (static_cast<unsigned char>(*p) >= 0x80)
                return std::string("Utf8Name");
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                name += *p;
        }
        return name;
    });

TEST(WindowsReader, MissingFileIsNotFound)
{
    kvm::io::ReadError error;
    const auto reader = kvm::io::AudioFileReader::open(windowsPath(filesFolder() + "/no such file.flac"), kvm::io::ReadLimits{}, error);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(error.kind, kvm::io::ReadErrorKind::notFound);
}

} // namespace
