#include "io/AudioFileWriter.h"
#include "io/PendingFiles.h"

#include "WriterTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using namespace kvmtest::io;
using kvm::io::AudioFileWriter;
using kvm::io::EncodeSettings;
using kvm::io::FileFormat;
using kvm::io::WriteError;

const Audio& shortMusic()
{
    static Audio audio = decode("/usr/share/games/hex-a-hop/hex-a-hop/music-game-1.ogg", 2, 44100, 4.0);
    return audio;
}

kvm::io::Metadata coverOnly()
{
    // A large cover puts tens of kilobytes into the MP4's closing moov atom.
    static std::vector<uint8_t> jpeg;
    if (jpeg.empty())
    {
        TempFolder folder;
        run("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=640x480 -frames:v 1 -q:v 1 " + quote(folder / "c.jpg"));
        jpeg = readBytes(folder / "c.jpg");
    }
    kvm::io::Metadata m;
    m.set("title", "Full Disk");
    m.pictures.push_back({ "image/jpeg", "", 3, jpeg });
    return m;
}

// Writes the whole of `audio`; false at the first failure, with its error
// (and in `lastBlock` whether that came from the last write() or commit()).
bool writeAll(AudioFileWriter& writer, const Audio& audio, WriteError& error, bool* lastBlock = nullptr)
{
    if (lastBlock != nullptr)
        *lastBlock = false;
    constexpr size_t block = 4410;
    for (size_t start = 0; start < audio.frames(); start += block)
    {
        const float* at[2] = { audio.channels[0].data() + start, audio.channels[1].data() + start };
        if (! writer.write(at, static_cast<int>(std::min(block, audio.frames() - start))))
        {
            error = writer.error();
            if (lastBlock != nullptr)
                *lastBlock = start + block >= audio.frames();
            return false;
        }
    }
    const bool ok = writer.commit();
    error = writer.error();
    if (lastBlock != nullptr)
        *lastBlock = ! ok;
    return ok;
}

EncodeSettings settingsFor(FileFormat format, int bits)
{
    EncodeSettings s;
    s.format = format;
    s.bits = bits;
    s.sampleRate = format == FileFormat::opus ? 48000 : 44100;
    s.channels = 2;
    return s;
}

// A small tmpfs of the test's own: a disk that really fills up.
struct SmallDisk
{
    TempFolder folder;
    bool mounted = false;
    SmallDisk() { mounted = ::mount("tmpfs", folder.path.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0; }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(folder.path.c_str(), MNT_DETACH);
    }
    int64_t freeBytes() const
    {
        struct statvfs info {};
        ::statvfs(folder.path.c_str(), &info);
        return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    }
};

struct FullDiskCase
{
    const char* name;
    FileFormat format;
    int bits;
    const char* extension;
    bool inTrailer; // the room runs out in the muxer's closing data (MP4's moov), not in the audio
};

class WriterFullDisk : public ::testing::TestWithParam<FullDiskCase>
{
};

// The disk is filled so that the room ends a few kilobytes before the file
// would: in its last block of audio, or (MP4) inside the moov atom its
// trailer writes. The commit fails as "disk full", the old file at the
// destination keeps every byte, and no hidden file is left.
TEST_P(WriterFullDisk, FailsCleanlyAndKeepsTheOldFile)
{
    const auto c = GetParam();
    const Audio& audio = shortMusic();
    ASSERT_GT(audio.frames(), 44100u * 3);
    const auto settings = settingsFor(c.format, c.bits);

    // The file as it comes out with room enough: its size, and where its
    // closing part starts.
    TempFolder reference;
    WriteError error;
    {
        auto writer = AudioFileWriter::create(reference / (std::string("ref") + c.extension), settings, coverOnly(), error);
        ASSERT_NE(writer, nullptr) << error.message;
        ASSERT_TRUE(writeAll(*writer, audio, error)) << error.message;
    }
    const auto written = readBytes(reference / (std::string("ref") + c.extension));
    const auto size = static_cast<int64_t>(written.size());

    SmallDisk disk;
    if (! disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): the full-disk case needs root";

    const std::string name = std::string("out") + c.extension;
    const auto destination = disk.folder / name;
    const auto old = randomBytes(30000, 7);
    writeBytes(destination, old);

    constexpr int64_t page = 4096;
    int64_t room = size - 1500; // the last block does not fit
    if (c.inTrailer)
    {
        const std::string bytes(written.begin(), written.end());
        const auto moov = static_cast<int64_t>(bytes.rfind("moov")) - 4;
        ASSERT_GT(moov, 0);
        ASSERT_GT(size - moov, 3 * page) << "the moov atom must span pages for the fill to land inside it";
        room = moov + (size - moov) / 2;
        room -= room % page;
        ASSERT_GT(room, moov);
    }
    const int64_t filler = (disk.freeBytes() - room + page - 1) / page * page;
    ASSERT_GT(filler, 0);
    writeBytes(disk.folder / "filler", std::vector<uint8_t>(static_cast<size_t>(filler), 0));
    ASSERT_LT(disk.freeBytes(), size);
    ASSERT_GT(disk.freeBytes(), size - (c.inTrailer ? size : 1500 + page));

    auto writer = AudioFileWriter::create(destination, settings, coverOnly(), error);
    ASSERT_NE(writer, nullptr) << error.message;
    bool lastBlock = false;
    EXPECT_FALSE(writeAll(*writer, audio, error, &lastBlock));
    EXPECT_TRUE(lastBlock) << "the room should run out only in the last block (size " << size << ")";
    EXPECT_TRUE(error.diskFull) << error.message;
    EXPECT_NE(error.message.find("disk full while writing"), std::string::npos) << error.message;
    EXPECT_FALSE(writer->commit());
    writer.reset();

    EXPECT_EQ(readBytes(destination), old);
    EXPECT_EQ(disk.folder.names(), (std::vector<std::string> { "filler", name }));
}

INSTANTIATE_TEST_SUITE_P(Formats, WriterFullDisk,
                         ::testing::Values(FullDiskCase { "wav24", FileFormat::wav, 24, ".wav", false },
                                           FullDiskCase { "flac16", FileFormat::flac, 16, ".flac", false },
                                           FullDiskCase { "mp3", FileFormat::mp3, 0, ".mp3", false },
                                           FullDiskCase { "opus", FileFormat::opus, 0, ".opus", false },
                                           FullDiskCase { "aacTrailer", FileFormat::aac, 0, ".m4a", true }),
                         [](const auto& info) { return std::string(info.param.name); });

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// An overwritten file keeps its mode; a new one gets 0666 less the umask.
TEST(WriterFiles, OverwriteKeepsTheModeAndNewFilesFollowTheUmask)
{
    TempFolder folder;
    const Audio& audio = shortMusic();
    const auto settings = settingsFor(FileFormat::flac, 16);
    WriteError error;

    const auto kept = folder / "kept.flac";
    writeBytes(kept, randomBytes(100, 1));
    ::chmod(kept.c_str(), 0640);
    const mode_t previousMask = ::umask(022);
    auto writer = AudioFileWriter::create(kept, settings, {}, error);
    ASSERT_NE(writer, nullptr) << error.message;
    EXPECT_TRUE(writeAll(*writer, audio, error)) << error.message;
    EXPECT_EQ(modeOf(kept), 0640u);
    EXPECT_GT(readBytes(kept).size(), 100u);

    for (const mode_t mask : { 022, 077 })
    {
        ::umask(mask);
        const auto fresh = folder / ("fresh" + std::to_string(mask) + ".flac");
        writer = AudioFileWriter::create(fresh, settings, {}, error);
        ASSERT_NE(writer, nullptr) << error.message;
        EXPECT_TRUE(writeAll(*writer, audio, error)) << error.message;
        EXPECT_EQ(modeOf(fresh), 0666u & ~mask);
    }
    ::umask(previousMask);
    EXPECT_EQ(folder.names(), (std::vector<std::string> { "fresh18.flac", "fresh63.flac", "kept.flac" }));
}

// A writer dropped without commit() leaves nothing behind and the old file as it was.
TEST(WriterFiles, AbandonedWriteLeavesTheOldFile)
{
    TempFolder folder;
    const auto destination = folder / "song.wav";
    const auto old = randomBytes(5000, 3);
    writeBytes(destination, old);
    WriteError error;
    auto writer = AudioFileWriter::create(destination, settingsFor(FileFormat::wav, 16), {}, error);
    ASSERT_NE(writer, nullptr) << error.message;
    const Audio& audio = shortMusic();
    const float* at[2] = { audio.channels[0].data(), audio.channels[1].data() };
    ASSERT_TRUE(writer->write(at, 44100));
    EXPECT_EQ(folder.names().size(), 2u); // the hidden file beside it while writing
    writer.reset();
    EXPECT_EQ(folder.names(), std::vector<std::string> { "song.wav" });
    EXPECT_EQ(readBytes(destination), old);
}

// A write error other than a full disk (here the file-size limit, in a child
// process so the limit stays there) is reported as itself, not as "disk full",
// and loses nothing either.
TEST(WriterFiles, OtherWriteErrorsAreReportedAsThemselves)
{
    TempFolder folder;
    const auto destination = folder / "song.wav";
    const auto old = randomBytes(3000, 11);
    writeBytes(destination, old);
    const Audio& audio = shortMusic();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit { 200000, 200000 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        WriteError error;
        auto writer = AudioFileWriter::create(destination, settingsFor(FileFormat::wav, 16), {}, error);
        if (writer == nullptr)
            ::_exit(2);
        if (writeAll(*writer, audio, error))
            ::_exit(3);
        writer.reset();
        if (error.diskFull)
            ::_exit(4);
        if (error.message.find(std::strerror(EFBIG)) == std::string::npos)
            ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no writer, 3: no error, 4: called a full disk, 5: message without the cause";
    EXPECT_EQ(readBytes(destination), old);
    EXPECT_EQ(folder.names(), std::vector<std::string> { "song.wav" });
}

// Through a symbolic link, the file it points at is replaced and the link stays.
TEST(WriterFiles, SymbolicLinkKeepsPointingAtTheNewFile)
{
    TempFolder folder;
    const auto real = folder / "real.flac";
    const auto link = folder / "link.flac";
    writeBytes(real, randomBytes(100, 9));
    fs::create_symlink("real.flac", link);
    WriteError error;
    auto writer = AudioFileWriter::create(link, settingsFor(FileFormat::flac, 16), {}, error);
    ASSERT_NE(writer, nullptr) << error.message;
    EXPECT_TRUE(writeAll(*writer, shortMusic(), error)) << error.message;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(probe(link).at("streams.stream.0.codec_name"), "flac");
    EXPECT_EQ(folder.names(), (std::vector<std::string> { "link.flac", "real.flac" }));
}

class WriterSignals : public ::testing::TestWithParam<int>
{
};

// A child process writes slowly with the cleanup installed and is sent the
// signal mid-file: it dies by that signal, its hidden file is gone and the
// old destination is as it was.
TEST_P(WriterSignals, SignalRemovesTheHiddenFileAndEndsTheProcess)
{
    const int signalNumber = GetParam();
    TempFolder folder;
    const auto destination = folder / "song.wav";
    const auto old = randomBytes(20000, 5);
    writeBytes(destination, old);
    const Audio& audio = shortMusic();
    ASSERT_GT(audio.frames(), 44100u);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::close(ready[0]);
        kvm::io::installSignalCleanup();
        WriteError error;
        auto writer = AudioFileWriter::create(destination, settingsFor(FileFormat::wav, 24), {}, error);
        if (writer == nullptr)
            ::_exit(2);
        const float* at[2] = { audio.channels[0].data(), audio.channels[1].data() };
        for (int block = 0; block < 30000; ++block) // about a minute at most, then give up
        {
            if (! writer->write(at, 44100))
                ::_exit(3);
            if (block == 2 && ::write(ready[1], "r", 1) != 1)
                ::_exit(4);
            ::usleep(2000);
        }
        ::_exit(5);
    }
    ::close(ready[1]);
    struct pollfd wait { ready[0], POLLIN, 0 };
    char byte = 0;
    const bool started = ::poll(&wait, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (started)
        EXPECT_EQ(folder.names().size(), 2u) << "the hidden file should exist while the child writes";
    ::kill(child, started ? signalNumber : SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started) << "the child did not start writing (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), signalNumber);
    EXPECT_EQ(folder.names(), std::vector<std::string> { "song.wav" });
    EXPECT_EQ(readBytes(destination), old);
}

INSTANTIATE_TEST_SUITE_P(Signals, WriterSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The slots are fixed: once all are taken registration says so, and a
// removed path frees its slot.
TEST(WriterPendingFiles, SlotsAreFixedAndReused)
{
    std::vector<std::string> paths;
    int taken = 0;
    for (int i = 0; i < 1000; ++i)
    {
        paths.push_back("/nonexistent/pending-" + std::to_string(i));
        if (! kvm::io::registerPendingFile(paths.back().c_str()))
            break;
        ++taken;
    }
    EXPECT_GE(taken, 16);
    EXPECT_LT(taken, 1000);
    kvm::io::unregisterPendingFile(paths[3].c_str());
    EXPECT_TRUE(kvm::io::registerPendingFile("/nonexistent/again"));
    EXPECT_FALSE(kvm::io::registerPendingFile("/nonexistent/one-too-many"));
    kvm::io::unregisterPendingFile("/nonexistent/again");
    for (int i = 0; i < taken; ++i)
        kvm::io::unregisterPendingFile(paths[static_cast<size_t>(i)].c_str());
    EXPECT_TRUE(kvm::io::registerPendingFile("/nonexistent/after"));
    kvm::io::unregisterPendingFile("/nonexistent/after");
}

} // namespace

namespace
{

// A WAV that outgrows the 4 GB a RIFF header can count becomes RF64 under
// the same name, and ffprobe reads its full length from the ds64 chunk.
TEST(WriterFiles, WavPastFourGigabytesBecomesRf64)
{
    TempFolder folder;
    const auto destination = folder / "long.wav";
    struct statvfs room {};
    ::statvfs(folder.path.c_str(), &room);
    if (static_cast<double>(room.f_bavail) * static_cast<double>(room.f_frsize) < 6e9)
        GTEST_SKIP() << "needs 6 GB free in " << folder.path;

    const Audio& audio = shortMusic();
    const auto blockFrames = static_cast<int64_t>(audio.frames());
    const int64_t frames = (int64_t { 1 } << 32) / 4 + 44100 * 10; // 16-bit stereo: 10 s past 4 GiB of samples
    WriteError error;
    auto writer = AudioFileWriter::create(destination, settingsFor(FileFormat::wav, 16), {}, error);
    ASSERT_NE(writer, nullptr) << error.message;
    const float* at[2] = { audio.channels[0].data(), audio.channels[1].data() };
    for (int64_t written = 0; written < frames; written += blockFrames)
        ASSERT_TRUE(writer->write(at, static_cast<int>(std::min(blockFrames, frames - written)))) << writer->error().message;
    ASSERT_TRUE(writer->commit()) << writer->error().message;

    const auto head = run("head -c 4 " + quote(destination));
    EXPECT_EQ(head, "RF64");
    const auto info = probe(destination);
    EXPECT_EQ(info.at("streams.stream.0.duration_ts"), std::to_string(frames));
    EXPECT_EQ(info.at("streams.stream.0.codec_name"), "pcm_s16le");
    EXPECT_EQ(folder.names(), std::vector<std::string> { "long.wav" });
}

} // namespace
