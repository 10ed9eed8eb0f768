// Damaged, hostile and foreign files: each gets its clear error (or decodes a
// bounded amount) with bounded memory, whatever its header claims; the time
// each takes is printed (well under a second here).
#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <set>

using namespace kvm::io;
using namespace iotest;

namespace
{

using Bytes = std::vector<uint8_t>;

// Writers that append in file byte order, each built on the narrower one. Little-endian sends the
// low half first, so le32 of 0x12345678 appends 78 56 34 12. le16 keeps only the low 16 bits.
void le16(Bytes& b, uint32_t v) { b.push_back(v & 0xff); b.push_back((v >> 8) & 0xff); }
void le32(Bytes& b, uint32_t v) { le16(b, v & 0xffff); le16(b, v >> 16); }
void le64(Bytes& b, uint64_t v) { le32(b, static_cast<uint32_t>(v)); le32(b, static_cast<uint32_t>(v >> 32)); }
// Big-endian counterparts for AIFF, with the high half first: be32 of 18 appends 00 00 00 12.
void be16(Bytes& b, uint32_t v) { b.push_back((v >> 8) & 0xff); b.push_back(v & 0xff); }
void be32(Bytes& b, uint32_t v) { be16(b, v >> 16); be16(b, v & 0xffff); }
// Copies exactly four characters without the terminator, so a shorter chunk name has to be padded,
// as in "fmt ".
void tag(Bytes& b, const char* four) { b.insert(b.end(), four, four + 4); }

// The byte rate and block size are derived from the arguments, so even an absurd channel count
// gives a consistent header: 1921 channels of 16 bits make 3842 bytes a frame, which still fits
// the 16-bit field.
void fmtChunk(Bytes& b, int channels, uint32_t rate, int bits)
{
    tag(b, "fmt ");
    le32(b, 16);
    le16(b, 1);
    le16(b, static_cast<uint32_t>(channels));
    le32(b, rate);
    le32(b, rate * static_cast<uint32_t>(channels * bits / 8));
    le16(b, static_cast<uint32_t>(channels * bits / 8));
    le16(b, static_cast<uint32_t>(bits));
}

// A WAV whose header says what it likes, over `dataBytes` bytes of noise.
Bytes wav(int channels, uint32_t rate, int bits, uint32_t declaredData, size_t dataBytes, const Bytes& before = {},
          const Bytes& after = {})
{
    Bytes b;
    tag(b, "RIFF");
    // Placeholder for the RIFF size, which is patched once the total length is known.
    le32(b, 0);
    tag(b, "WAVE");
    fmtChunk(b, channels, rate, bits);
    // Extra chunks go between the format and the data, so a reader has to get past them before it
    // finds the sound; those in `after` follow the last sample.
    b.insert(b.end(), before.begin(), before.end());
    tag(b, "data");
    le32(b, declaredData);
    // The fixed seed gives the same bytes on every run. Masking to 0..15 keeps 16-bit samples
    // quiet, at most 0x0f0f.
    std::mt19937 random(1);
    for (size_t i = 0; i < dataBytes; ++i)
        b.push_back(static_cast<uint8_t>(random() & 0x0f));
    b.insert(b.end(), after.begin(), after.end());
    // A RIFF size leaves out the first 8 bytes, the tag and the size itself. The copy uses the
    // machine's own byte order, which is the file's order on a little-endian host.
    const auto riff = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

// In RF64 the 32-bit sizes hold 0xffffffff and the real ones stand in the ds64 chunk, so this
// header can claim lengths no plain WAV could. The amount of data really written is independent of
// the claim.
Bytes rf64(uint64_t declaredData, size_t dataBytes)
{
    Bytes b;
    tag(b, "RF64");
    le32(b, 0xffffffff);
    tag(b, "WAVE");
    tag(b, "ds64");
    // 28 bytes: three 64-bit values and a 32-bit table length of zero.
    le32(b, 28);
    le64(b, declaredData + 36);
    le64(b, declaredData);
    // Frame count at 4 bytes a frame, 16-bit stereo as in the format chunk below; a claim of 2^62
    // bytes becomes 2^60 frames.
    le64(b, declaredData / 4);
    le32(b, 0);
    fmtChunk(b, 2, 48000, 16);
    tag(b, "data");
    le32(b, 0xffffffff);
    b.insert(b.end(), dataBytes, 0x10);
    return b;
}

// An AIFF with its COMM chunk as given; `sound` adds an SSND chunk.
Bytes aiff(int channels, int sampleSize, uint32_t frames, bool sound)
{
    Bytes b;
    tag(b, "FORM");
    be32(b, 0);
    tag(b, "AIFF");
    tag(b, "COMM");
    // 18 bytes: channels 2, frames 4, sample size 2 and the rate 10. The channel field is signed
    // in AIFF, so 32767 is its largest value and 65535 reads as -1.
    be32(b, 18);
    be16(b, static_cast<uint32_t>(channels));
    be32(b, frames);
    be16(b, static_cast<uint32_t>(sampleSize));
    // The rate as an 80-bit extended float: exponent 0x400e less the bias 16383 is 15, and the
    // mantissa's leading 0xac44 is 44100.
    const uint8_t rate44100[10] = { 0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0 };
    b.insert(b.end(), rate44100, rate44100 + 10);
    if (sound)
    {
        tag(b, "SSND");
        // The chunk size counts the two 4-byte fields after it, offset and block size, besides the
        // 4096 sound bytes. The sound stays that long whatever COMM claims.
        be32(b, 8 + 4096);
        be32(b, 0);
        be32(b, 0);
        b.insert(b.end(), 4096, 0x11);
    }
    // The FORM size, again without the first 8 bytes, stored by hand with the high byte first.
    const auto form = static_cast<uint32_t>(b.size() - 8);
    b[4] = static_cast<uint8_t>(form >> 24);
    b[5] = static_cast<uint8_t>(form >> 16);
    b[6] = static_cast<uint8_t>(form >> 8);
    b[7] = static_cast<uint8_t>(form);
    return b;
}

struct Outcome
{
    ReadError error;
    double seconds = 0.0;
    long memoryGrowthKb = 0;
    int64_t framesRead = 0;
};

// Opens `bytes` and, if that works, reads everything; timed and measured.
Outcome tryRead(const Bytes& bytes, const ReadLimits& limits = {})
{
    // Memory growth is the peak during the run less the resident size before it, so a large buffer
    // that is allocated and freed again inside the reader still counts. The peak has to be reset
    // before opening, or an earlier case's high-water mark would be charged to this one.
    Outcome o;
    const auto before = memoryKb(false);
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    auto reader = AudioFileReader::openMemory(bytes.data(), bytes.size(), limits, o.error);
    if (reader != nullptr)
    {
        // One pair of fixed buffers serves every block, so a file claiming 2^60 frames costs this
        // loop no extra memory.
        std::vector<float> a(8192), b(8192);
        float* dest[2] = { a.data(), b.data() };
        const auto frames = reader->info().frames;
        for (int64_t at = 0; at < frames; at += 8192)
        {
            if (! reader->read(at, dest, 2, 8192))
            {
                // The error is copied out because the reader is destroyed when this function
                // returns.
                o.error = reader->error();
                break;
            }
            // Counts whole blocks, also for a last one that runs past the end: 44100 frames are
            // counted as 6 blocks, 49152. A block that failed is not counted.
            o.framesRead += 8192;
        }
    }
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.memoryGrowthKb = memoryKb(true) - before;
    return o;
}

// A damaged file must never cost more memory than this. Its time is printed,
// not asserted: a hang ends at the test's own timeout.
constexpr long memoryBoundKb = 100 * 1024;

struct DamageCase
{
    std::string name;
    Bytes bytes;
    std::set<ReadErrorKind> expected; // none: reads (a bounded amount) without an error
    std::string inMessage;            // a word the message must hold, if any
};

// Returns no bytes when ffmpeg fails, so callers check the result before they index into it or
// damage it.
Bytes encoded(const TempDir& dir, const std::string& name, const std::string& arguments, double seconds = 1.0)
{
    const auto source = musicSource(dir, 44100, 2, seconds);
    const auto file = dir.file(name);
    if (! ffmpeg("-i " + quote(source) + " " + arguments + " " + quote(file)))
        return {};
    return readBytes(file);
}

Bytes half(Bytes b)
{
    b.resize(b.size() / 2);
    return b;
}

} // namespace

TEST(ReaderDamage, EachDamagedFileGetsItsClearErrorQuicklyAndWithBoundedMemory)
{
    TempDir dir;
    auto flac = encoded(dir, "one.flac", "-c:a flac");
    // Also guarantees that byte 22, changed below, exists.
    ASSERT_GT(flac.size(), 1000u);
    auto flippedTotal = flac;
    // STREAMINFO starts at byte 8 and its total-samples field ends at byte 25, so this is bit 28
    // of the total. A short file has it clear, and setting it adds 268435456 samples, over 100
    // minutes at 44.1 kHz.
    flippedTotal[22] ^= 0x10; // a high bit of STREAMINFO's 36-bit total-samples field
    const auto longFlac = encoded(dir, "long.flac", "-c:a flac", 2.0);
    const auto longMp3 = encoded(dir, "long.mp3", "-c:a libmp3lame", 2.0);
    ASSERT_FALSE(longMp3.empty());

    // A chunk that claims almost 4 GiB but holds four bytes; skipping by its size leads far beyond
    // the end of the file.
    Bytes hugeList;
    tag(hugeList, "LIST");
    le32(hugeList, 0xffffffff);
    tag(hugeList, "INFO");
    Bytes png = readBytes(dir.file("none"));
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=red:s=16x16 -frames:v 1 " + quote(dir.file("p.png"))));
    png = readBytes(dir.file("p.png"));
    const std::string textLines = "just some text, not audio\nsecond line\n";

    // Claims are set against what is really there: 384000 * 600 * 6 is 1382400000 bytes, which
    // still fits 32 bits, over 350000 bytes or about 0.15 s of sound. Where several kinds are
    // listed, each of them is an accepted outcome.
    const std::vector<DamageCase> cases = {
        { "wav with 1921 channels", wav(1921, 44100, 16, 4000, 4000), { ReadErrorKind::damaged }, "1921 channels" },
        { "aiff with 32767 channels", aiff(32767, 16, 1000, true), { ReadErrorKind::damaged }, "" },
        { "aiff with 65535 channels", aiff(65535, 16, 1000, true), { ReadErrorKind::damaged }, "" },
        { "aiff with sample size 0", aiff(2, 0, 1000, true), { ReadErrorKind::damaged }, "sample size" },
        { "aiff without SSND", aiff(2, 16, 44100, false), { ReadErrorKind::damaged }, "no sound data" },
        { "wav with a 0xFFFFFFFF metadata chunk before data", wav(2, 44100, 16, 40000, 40000, hugeList),
          { ReadErrorKind::damaged, ReadErrorKind::truncated, ReadErrorKind::none }, "" },
        { "wav with a 0xFFFFFFFF metadata chunk after data", wav(2, 44100, 16, 40000, 40000, {}, hugeList),
          { ReadErrorKind::none }, "" },
        { "350 KB claiming 384 kHz and 600 s", wav(2, 384000, 24, 384000u * 600u * 6u, 350000),
          { ReadErrorKind::truncated }, "10.0 minutes" },
        { "flac with a flipped bit in the total samples", flippedTotal, { ReadErrorKind::truncated }, "missing" },
        { "rf64 claiming 2^62 bytes", rf64(1ull << 62, 100000), { ReadErrorKind::truncated }, "missing" },
        { "half a flac", half(longFlac), { ReadErrorKind::truncated }, "missing" },
        { "half an mp3", half(longMp3), { ReadErrorKind::truncated }, "missing" },
        { "empty file", {}, { ReadErrorKind::unsupported }, "empty" },
        { "text", Bytes(textLines.begin(), textLines.end()), { ReadErrorKind::unsupported }, "" },
        { "an image", png, { ReadErrorKind::unsupported }, "" },
        { "random bytes", [] { Bytes b(50000); std::mt19937 r(3); for (auto& x : b) x = static_cast<uint8_t>(r()); return b; }(),
          { ReadErrorKind::unsupported }, "" },
    };

    // Expectations rather than assertions, so one failing case doesn't hide the ones after it.
    for (const auto& c : cases)
    {
        const auto o = tryRead(c.bytes);
        EXPECT_TRUE(c.expected.count(o.error.kind) == 1)
            << c.name << ": kind " << static_cast<int>(o.error.kind) << ", " << o.error.message;
        if (o.error)
            EXPECT_FALSE(o.error.message.empty()) << c.name;
        if (! c.inMessage.empty())
            EXPECT_NE(o.error.message.find(c.inMessage), std::string::npos) << c.name << ": " << o.error.message;
        EXPECT_LT(o.memoryGrowthKb, memoryBoundKb) << c.name;
        std::printf("  %-50s %-60s %.3f s %ld KB\n", c.name.c_str(), o.error.message.c_str(), o.seconds, o.memoryGrowthKb);
    }
}

TEST(ReaderDamage, WithoutTheExactPassAClaimBeyondTheStreamStillEndsWhereTheAudioDoes)
{
    TempDir dir;
    auto flac = encoded(dir, "one.flac", "-c:a flac");
    flac[22] ^= 0x10;
    ReadLimits lazy;
    // Without the exact pass the wrong length gets through opening, so the error has to come from
    // reading instead.
    lazy.exactLength = false;
    const auto o = tryRead(flac, lazy);
    // The header claims far more: reading stops at the stream's end and says so.
    EXPECT_EQ(o.error.kind, ReadErrorKind::truncated) << o.error.message;
    // One second of sound is 44100 frames; twice that leaves room for counting in blocks of 8192,
    // yet is far below the header's claim.
    EXPECT_LT(o.framesRead, 44100 * 2);
}

TEST(ReaderDamage, FilesOnDiskReportMissingAndUnopenable)
{
    TempDir dir;
    ReadError error;
    EXPECT_EQ(AudioFileReader::open(dir.file("absent.wav"), ReadLimits{}, error), nullptr);
    EXPECT_EQ(error.kind, ReadErrorKind::notFound);
    // A folder exists but is no readable file, so it must be told apart from a missing path.
    EXPECT_EQ(AudioFileReader::open(dir.path, ReadLimits{}, error), nullptr);
    EXPECT_EQ(error.kind, ReadErrorKind::cannotOpen);
}

// Seeded random mutations of small valid files: no crash, no hang, bounded
// memory; whatever opens reads to its end or fails cleanly.
TEST(ReaderDamage, RandomMutationsOfSmallFilesFailCleanly)
{
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> formats = {
        { "m.ogg", "-c:a libvorbis" }, { "m.mp3", "-c:a libmp3lame" }, { "m.flac", "-c:a flac" },
        { "m.wav", "-c:a pcm_s16le" }, { "m.aiff", "-c:a pcm_s16be" }, { "m.m4a", "-c:a aac" },
    };
    // One generator runs through all formats and trials, so adding a format or changing the trial
    // count alters the mutations of everything after it.
    std::mt19937 random(20261217);
    int opened = 0, refused = 0;
    double slowest = 0.0;
    for (const auto& [name, arguments] : formats)
    {
        const auto original = encoded(dir, name, arguments + " -t 0.5");
        ASSERT_FALSE(original.empty()) << name;
        for (int trial = 0; trial < 60; ++trial)
        {
            // Each trial starts from the intact file; damage doesn't build up from one trial to
            // the next.
            auto bytes = original;
            const int edits = std::uniform_int_distribution<int>(1, 12)(random);
            // Mostly in the first kilobytes, where the headers are.
            const size_t span = std::min<size_t>(bytes.size(), trial % 2 == 0 ? 2048 : bytes.size());
            for (int e = 0; e < edits; ++e)
            {
                // The bounds are inclusive. The check above that the original isn't empty keeps
                // span - 1 from wrapping.
                const auto at = std::uniform_int_distribution<size_t>(0, span - 1)(random);
                // A random byte, a single flipped bit, or an extreme value; the extremes tend to
                // turn size and count fields into huge or zero ones.
                switch (random() % 3)
                {
                    case 0: bytes[at] = static_cast<uint8_t>(random()); break;
                    case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                    default: bytes[at] = (random() % 2) ? 0xff : 0x00; break;
                }
            }
            // Trials 0, 7, 14 up to 56 are also cut short, anywhere from nothing to full length,
            // which can remove some of the edits again.
            if (trial % 7 == 0)
                bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(random));
            const auto o = tryRead(bytes);
            (o.error ? refused : opened)++;
            slowest = std::max(slowest, o.seconds);
            EXPECT_LT(o.memoryGrowthKb, memoryBoundKb) << name << " trial " << trial;
            // The original is half a second, 22050 frames or 3 counted blocks, so this lets a
            // damaged file yield up to about four times its real length.
            EXPECT_LE(o.framesRead, 44100 * 2) << name << " trial " << trial;
            if (o.error)
                EXPECT_FALSE(o.error.message.empty());
        }
    }
    // The split between read and refused is only printed, since either outcome is acceptable for a
    // mutated file.
    std::printf("  mutations: %d read, %d refused, slowest %.3f s\n", opened, refused, slowest);
}
