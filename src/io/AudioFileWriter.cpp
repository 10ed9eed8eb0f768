/*
 * Encodes float audio to WAV, AIFF, FLAC, MP3, Opus or AAC through FFmpeg, into a hidden file that
 * takes the destination's name only on commit. AudioFileWriter::create checks the settings,
 * creates the hidden file, then sets up encoder and muxer and writes the header. Calls to write()
 * fill one reusable frame; full frames are encoded, muxed and passed to the file descriptor
 * through writePacket. commit() comes last: it drains the encoder, writes the trailer, syncs and
 * renames. Errors in the writer meet in fail(), which frees the FFmpeg objects and removes the
 * hidden file, as destroying an uncommitted writer does.
 */
#include "io/AudioFileWriter.h"

#include "io/PendingFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm::io
{

namespace
{

// Rounds half away from zero, as lround does, and clips to the word; NaN
// gives 0. Inline and branch-light, since every sample of a file goes
// through it: adding ±0.5 and truncating is exact in double for float input.
inline int32_t quantiseTo(float sample, double scale) noexcept
{
    // With a scale of 32768 (16 bits), 0.5 becomes 16384, and 1.0 becomes 32768, one more than the
    // word holds.
    double v = static_cast<double>(sample) * scale;
    // Only NaN differs from itself. It has to leave here, since converting NaN to an integer is
    // undefined.
    if (! (v == v))
        return 0;
    // Clipping comes before rounding, so the half step cannot leave the range: 1.0 at 16 bits is
    // clipped to 32767, becomes 32767.5 and truncates to 32767; -1.0 becomes -32768.5 and
    // truncates to -32768. Infinities end at the same limits.
    v = std::min(std::max(v, -scale), scale - 1.0);
    return static_cast<int32_t>(static_cast<int64_t>(v + (v >= 0.0 ? 0.5 : -0.5)));
}

std::string lowerCase(std::string text)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes of
    // UTF-8 text can be where char is signed.
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

struct FormatTraits
{
    const char* muxer;
    AVCodecID (*codec)(int bits);
    const char* displayName;
};

// WAV stores little-endian words. Whatever is not 16 or 24 maps to float here; checkSettings
// refuses widths other than 16, 24 and 32 before the codec is used.
AVCodecID wavCodec(int bits)
{
    return bits == 16 ? AV_CODEC_ID_PCM_S16LE : bits == 24 ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_F32LE;
}

// The big-endian counterpart of wavCodec, with the same fallback to float.
AVCodecID aiffCodec(int bits)
{
    return bits == 16 ? AV_CODEC_ID_PCM_S16BE : bits == 24 ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_F32BE;
}

// Returns null when this FFmpeg build lacks the encoder; checkSettings turns that into a message.
// The lossy encoders are asked for by name, because a build may hold several for one codec and the
// default choice could differ.
const AVCodec* findEncoder(FileFormat format, int bits)
{
    switch (format)
    {
        case FileFormat::wav: return avcodec_find_encoder(wavCodec(bits));
        case FileFormat::aiff: return avcodec_find_encoder(aiffCodec(bits));
        case FileFormat::flac: return avcodec_find_encoder(AV_CODEC_ID_FLAC);
        case FileFormat::mp3: return avcodec_find_encoder_by_name("libmp3lame");
        case FileFormat::opus: return avcodec_find_encoder_by_name("libopus");
        case FileFormat::aac: return avcodec_find_encoder_by_name("aac");
    }
    return nullptr;
}

// Opus travels in an Ogg container, and AAC in FFmpeg's "ipod" flavour of MP4, the one used for
// .m4a files.
const char* muxerName(FileFormat format)
{
    switch (format)
    {
        case FileFormat::wav: return "wav";
        case FileFormat::aiff: return "aiff";
        case FileFormat::flac: return "flac";
        case FileFormat::mp3: return "mp3";
        case FileFormat::opus: return "ogg";
        case FileFormat::aac: return "ipod";
    }
    return "";
}

const char* displayName(FileFormat format)
{
    switch (format)
    {
        case FileFormat::wav: return "WAV";
        case FileFormat::aiff: return "AIFF";
        case FileFormat::flac: return "FLAC";
        case FileFormat::mp3: return "MP3";
        case FileFormat::opus: return "Opus";
        case FileFormat::aac: return "AAC";
    }
    return "";
}

// True when samples must be quantised to integers. 32 bits means float in this writer, and the
// lossy encoders are fed float whatever `bits` says.
bool integerWords(const EncodeSettings& s)
{
    return ! isLossy(s.format) && s.bits != 32;
}

// The settings a format cannot take, in words; empty when they fit.
std::string checkSettings(const EncodeSettings& s, const AVCodec* codec)
{
    // The settings are judged before the codec pointer, so a bad width or rate gets its own
    // message even when the encoder is absent too.
    const std::string name = displayName(s.format);
    if (s.channels != 1 && s.channels != 2)
        return name + " output takes one or two channels, not " + std::to_string(s.channels);
    // The range test is written as a negation so that a NaN rate fails it. Whole numbers are
    // required because the rate is later cast to int and used as the time base's denominator.
    if (! (s.sampleRate >= 1000.0 && s.sampleRate <= 768000.0) || s.sampleRate != std::floor(s.sampleRate))
        return "the sample rate must be a whole number of Hz between 1 and 768 kHz";
    if (s.format == FileFormat::wav || s.format == FileFormat::aiff)
    {
        if (s.bits != 16 && s.bits != 24 && s.bits != 32)
            return name + " takes 16, 24 or 32 (float) bits, not " + std::to_string(s.bits);
    }
    else if (s.format == FileFormat::flac)
    {
        if (s.bits != 16 && s.bits != 24)
            return "FLAC takes 16 or 24 bits, not " + std::to_string(s.bits);
        if (s.sampleRate > 655350.0)
            return "FLAC takes at most 655.35 kHz";
    }
    if (codec == nullptr)
        return "this FFmpeg has no " + name + " encoder";

    // A null list means the encoder names no restriction; otherwise the list ends with 0. The
    // accepted rates are gathered along the way so that the message can name them.
    if (codec->supported_samplerates != nullptr)
    {
        bool found = false;
        std::string list;
        for (const int* r = codec->supported_samplerates; *r != 0; ++r)
        {
            found = found || *r == static_cast<int>(s.sampleRate);
            list += (list.empty() ? "" : ", ") + std::to_string(*r);
        }
        if (! found)
            return name + " cannot be written at " + std::to_string(static_cast<int>(s.sampleRate))
                   + " Hz (it takes " + list + " Hz): resample first";
    }

    if (s.format == FileFormat::mp3)
    {
        // -1 turns VBR off. With a VBR quality set, the bit rate goes unchecked because setUpMuxer
        // does not use it.
        if (s.vbrQuality != -1 && (s.vbrQuality < 0 || s.vbrQuality > 9))
            return "MP3 VBR quality runs from 0 (best) to 9, not " + std::to_string(s.vbrQuality);
        if (s.vbrQuality == -1 && s.bitrateKbps != 0 && (s.bitrateKbps < 32 || s.bitrateKbps > 320))
            return "MP3 bit rates run from 32 to 320 kbit/s, not " + std::to_string(s.bitrateKbps);
    }
    else if (s.format == FileFormat::opus)
    {
        // 0 asks for defaultBitrate. The ceiling grows with the channels: 256 kbit/s for mono, 512
        // for stereo.
        if (s.bitrateKbps != 0 && (s.bitrateKbps < 6 || s.bitrateKbps > 256 * s.channels))
            return "Opus bit rates run from 6 to " + std::to_string(256 * s.channels) + " kbit/s, not "
                   + std::to_string(s.bitrateKbps);
    }
    else if (s.format == FileFormat::aac)
    {
        if (s.bitrateKbps != 0 && (s.bitrateKbps < 16 || s.bitrateKbps > 320 * s.channels))
            return "AAC bit rates run from 16 to " + std::to_string(320 * s.channels) + " kbit/s, not "
                   + std::to_string(s.bitrateKbps);
    }
    return {};
}

// In kbit/s, used when the caller leaves the bit rate at 0. setUpMuxer asks only for lossy
// formats, so the 0 for the others never reaches an encoder.
int defaultBitrate(FileFormat format)
{
    switch (format)
    {
        case FileFormat::mp3: return 320;
        case FileFormat::opus: return 160;
        case FileFormat::aac: return 256;
        default: return 0;
    }
}

// The names of the ID3v2 picture types, which FFmpeg's ID3 and FLAC muxers
// read from a picture stream's "comment" to choose the type.
const char* const pictureTypeNames[] = {
    "Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)", "Cover (back)", "Leaflet page",
    "Media (e.g. label side of CD)", "Lead artist/lead performer/soloist", "Artist/performer", "Conductor",
    "Band/Orchestra", "Composer", "Lyricist/text writer", "Recording Location", "During recording",
    "During performance", "Movie/video screen capture", "A bright coloured fish", "Illustration",
    "Band/artist logotype", "Publisher/Studio logotype",
};

// Judges by the declared MIME type, not by the bytes. AV_CODEC_ID_NONE makes addPictures leave the
// picture out.
AVCodecID pictureCodec(const Picture& picture)
{
    const auto mime = lowerCase(picture.mimeType);
    if (mime == "image/jpeg" || mime == "image/jpg")
        return AV_CODEC_ID_MJPEG;
    if (mime == "image/png")
        return AV_CODEC_ID_PNG;
    return AV_CODEC_ID_NONE;
}

// Width and height of an encoded picture, by decoding it (0 when it cannot be).
void pictureSize(const Picture& picture, AVCodecID id, int& width, int& height)
{
    // Zeroed first, so each failure below simply leaves 0 by 0. An undecodable picture is still
    // embedded, just without its dimensions.
    width = height = 0;
    const AVCodec* decoder = avcodec_find_decoder(id);
    AVCodecContext* context = decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // av_new_packet allocates the padding that decoders may read past the data, which the caller's
    // own vector does not promise. The cast to int holds because addPictures has already refused
    // anything above 64 MiB.
    if (context != nullptr && packet != nullptr && frame != nullptr && avcodec_open2(context, decoder, nullptr) >= 0
        && av_new_packet(packet, static_cast<int>(picture.data.size())) >= 0)
    {
        std::memcpy(packet->data, picture.data.data(), picture.data.size());
        if (avcodec_send_packet(context, packet) >= 0)
        {
            // An empty packet marks the end of input, so a decoder that holds frames back hands
            // over the one picture now.
            avcodec_send_packet(context, nullptr);
            if (avcodec_receive_frame(context, frame) >= 0)
            {
                width = frame->width;
                height = frame->height;
            }
        }
    }
    // These run on every path; FFmpeg's free functions accept pointers that are still null.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

// Appends the most significant byte first: 0x01020304 is stored as 01 02 03 04.
void putBigEndian32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// The METADATA_BLOCK_PICTURE comment of Ogg files: a FLAC picture block in
// base64, the form Opus players read cover art from.
std::string pictureComment(const Picture& picture, int width, int height)
{
    // Eight 32-bit fields make 32 bytes, plus the texts and the data. A picture of 1000 bytes with
    // type "image/png" and no description gives 32 + 9 + 1000 = 1041 bytes. The field order is
    // fixed by the FLAC format, and each length must directly precede what it measures.
    std::vector<uint8_t> block;
    putBigEndian32(block, static_cast<uint32_t>(picture.type));
    putBigEndian32(block, static_cast<uint32_t>(picture.mimeType.size()));
    block.insert(block.end(), picture.mimeType.begin(), picture.mimeType.end());
    putBigEndian32(block, static_cast<uint32_t>(picture.description.size()));
    block.insert(block.end(), picture.description.begin(), picture.description.end());
    putBigEndian32(block, static_cast<uint32_t>(width));
    putBigEndian32(block, static_cast<uint32_t>(height));
    putBigEndian32(block, 24); // colour depth
    putBigEndian32(block, 0);  // palette size
    putBigEndian32(block, static_cast<uint32_t>(picture.data.size()));
    block.insert(block.end(), picture.data.begin(), picture.data.end());
    // Base64 turns 3 bytes into 4 characters and av_base64_encode counts in int, so a larger block
    // would overflow the length. The empty result makes addPictures skip the picture.
    if (block.size() > static_cast<size_t>((INT_MAX - 1) / 4 * 3))
        return {};
    // AV_BASE64_SIZE includes the terminator: 1041 bytes need 347 groups of 4 characters plus one,
    // 1389 in all. The resize below trims the string to the 1388 real ones.
    std::string text(AV_BASE64_SIZE(block.size()), '\0');
    if (av_base64_encode(text.data(), static_cast<int>(text.size()), block.data(), static_cast<int>(block.size())) == nullptr)
        return {};
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The tag name a format's muxer writes a neutral key under where FFmpeg's
// own conversion has none: ISRC is TSRC in ID3v2 and ISRC in RIFF INFO.
std::string tagKeyFor(FileFormat format, const std::string& key)
{
    // Matching ignores case, so "ISRC" and "isrc" are treated alike; keys without a special name
    // go on in lower case.
    const auto lower = lowerCase(key);
    if (lower == "isrc")
    {
        if (format == FileFormat::mp3 || format == FileFormat::aiff)
            return "TSRC";
        if (format == FileFormat::wav)
            return "ISRC";
    }
    return lower;
}

// addChapters drops the chapters silently for the remaining formats, WAV and FLAC.
bool hasChapters(FileFormat format)
{
    return format == FileFormat::mp3 || format == FileFormat::aac || format == FileFormat::opus || format == FileFormat::aiff;
}

// Formats whose muxers take cover art as an attached video stream. Opus is absent because it gets
// its pictures as a comment, and WAV gets none.
bool picturesAsStreams(FileFormat format)
{
    return format == FileFormat::mp3 || format == FileFormat::aac || format == FileFormat::flac || format == FileFormat::aiff;
}

// "a.wav" gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out". The result is never empty, so
// it can be opened as a folder or prefixed to a name.
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Owns the hidden file and the FFmpeg objects for one output. After open() succeeds it accepts
// write() until commit() or the first failure; both set `finished`, and later calls are refused.
class FfmpegWriter final : public AudioFileWriter
{
public:
    FfmpegWriter(const std::string& destinationPath, const EncodeSettings& encodeSettings)
        : destination(destinationPath), settings(encodeSettings)
    {
    }

    // After a successful commit both calls find nothing left to do, so the finished file stays.
    ~FfmpegWriter() override
    {
        releaseFfmpeg();
        discardHiddenFile();
    }

    // The settings are checked before anything touches the disk, and the hidden file must exist
    // before setUpMuxer, because writing the header already sends bytes to `fd`.
    bool open(const Metadata& metadata)
    {
        const AVCodec* codec = findEncoder(settings.format, settings.bits);
        if (auto problem = checkSettings(settings, codec); ! problem.empty())
            return fail(problem);
        if (! openHiddenFile())
            return false;
        if (! setUpMuxer(codec, metadata))
            return false;
        return true;
    }

    // `channels` must hold settings.channels arrays of at least numFrames floats. The frames need
    // not match the encoder's frame size: what does not fill a frame waits in it for the next call
    // or for commit().
    bool write(const float* const* channels, int numFrames) override
    {
        // After a failure the first message is repeated. After a successful commit the call fails
        // too, but fail() then has no hidden file to remove, so the output is untouched.
        if (failed || finished)
            return fail(failed ? err.message : "the file is already finished");
        if (numFrames <= 0)
            return true;
        if (channels == nullptr)
            return fail("no audio given for " + quoted());
        int done = 0;
        while (done < numFrames)
        {
            // The encoder may still hold a reference to the buffer sent last, and writing into it
            // would alter audio not yet encoded. A copy is made if so. Checking at the start of a
            // frame is enough, since a partly filled buffer has not been sent.
            if (filled == 0 && av_frame_make_writable(frame) < 0)
                return fail("out of memory while writing " + quoted());
            // With frameSize 4096, 4000 frames waiting and 200 arriving, the first pass takes 96
            // and sends the frame; the second puts the other 104 at the start of the next.
            const int n = std::min(numFrames - done, frameSize - filled);
            copyIntoFrame(channels, done, n);
            filled += n;
            done += n;
            if (filled == frameSize && ! sendFrame())
                return false;
        }
        return true;
    }

    bool commit() override
    {
        if (failed || finished)
            return fail(failed ? err.message : "the file is already finished");
        // Set before the work, so a commit cannot be repeated whether or not it succeeds.
        finished = true;
        // The partial frame must go before the null frame below, after which the encoder takes no
        // more input.
        if (filled > 0 && ! sendFrame())
            return false;
        if (! encode(nullptr))
            return false;
        // Besides the end of the file, muxers go back here to fill in sizes and lengths in the
        // header, which is why the output has to be seekable.
        const int trailer = av_write_trailer(format);
        // The last bytes may still sit in the 64 KiB buffer, and releaseFfmpeg frees it without
        // writing. The flush also has to precede the error checks, so that its own failure is
        // seen.
        avio_flush(io);
        // The system's error is looked at before FFmpeg's code, because it names the cause and
        // lets failIo recognise a full disk.
        if (ioErrno != 0)
            return failIo(ioErrno);
        if (trailer < 0)
            return fail("could not finish " + quoted() + ": " + ffmpegError(trailer));
        if (io->error < 0)
            return fail("could not write " + quoted() + ": " + ffmpegError(io->error));
        releaseFfmpeg();

        // The data must be on disk before the rename; otherwise a power cut could leave the
        // destination's name on an incomplete file, with the old one gone.
        if (::fsync(fd) != 0)
            return failIo(errno);
        // The member is cleared before closing, so that fail() does not close the same number
        // again if close() reports an error. By then the number may belong to another file.
        const int descriptor = fd;
        fd = -1;
        if (::close(descriptor) != 0)
            return failIo(errno);
        // Until this succeeds the old file at the destination is unchanged, and on failure fail()
        // unlinks the hidden one.
        if (::rename(hiddenPath.c_str(), target.c_str()) != 0)
            return fail("could not move the finished file over " + quoted() + ": " + std::strerror(errno));
        // Unregistered only after the rename: up to that moment an interrupting signal must still
        // find the hidden file registered.
        unregisterPendingFile(hiddenPath.c_str());
        hiddenPath.clear();

        // The rename itself is on disk only once the folder is.
        const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // By now the output is in place, so failing to open or sync the folder does not fail the
        // commit.
        if (folder >= 0)
        {
            ::fsync(folder);
            ::close(folder);
        }
        return true;
    }

    const WriteError& error() const noexcept override { return err; }

    int64_t encoderDelay() const noexcept override
    {
        // MP3 carries its delay in the LAME header, Opus as pre-skip and AAC
        // in the MP4 edit list; PCM and FLAC have none.
        return 0;
    }

private:
    std::string quoted() const { return "'" + destination + "'"; }

    // Returns false so that callers can write `return fail(...)`. Only the first failure is
    // recorded, since later ones tend to be consequences of it. The FFmpeg objects are gone
    // afterwards, so callers must return without touching `frame`, `packet` or `stream`.
    bool fail(const std::string& message, bool diskFull = false)
    {
        if (! failed)
        {
            err.message = message;
            err.diskFull = diskFull;
        }
        failed = true;
        finished = true;
        releaseFfmpeg();
        discardHiddenFile();
        return false;
    }

    // An exhausted quota counts as a full disk, and both set the diskFull flag for the caller.
    bool failIo(int code)
    {
        if (code == ENOSPC || code == EDQUOT)
            return fail("disk full while writing " + quoted(), true);
        return fail("could not write " + quoted() + ": " + std::strerror(code));
    }

    bool openHiddenFile()
    {
        // Through a symbolic link the file it points at is replaced (as
        // writing through the link would), not the link.
        target = destination;
        struct stat link {};
        if (::lstat(destination.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            if (char* resolved = ::realpath(destination.c_str(), nullptr))
            {
                // From here on `target` names the real file, so the hidden file is made in the
                // real file's folder, perhaps on another file system than the link's.
                target = resolved;
                std::free(resolved);
            }

        struct stat existing {};
        mode_t mode = 0666;
        bool keepMode = false;
        // A missing destination is the ordinary case: the file is then created with 0666 less the
        // umask.
        if (::stat(target.c_str(), &existing) == 0)
        {
            if (S_ISDIR(existing.st_mode))
                return fail(quoted() + " is a folder");
            if (S_ISREG(existing.st_mode))
            {
                // Keeps the permission bits along with set-user-ID, set-group-ID and sticky, and
                // drops the file type bits.
                mode = existing.st_mode & 07777;
                keepMode = true;
            }
        }

        // A dot name in the destination's own folder: invisible in listings,
        // and on the same file system, so the final rename is atomic. The
        // cleanup signals wait until the new file is registered, so none can
        // come between its creation and its registration.
        sigset_t cleanupSignals, previousMask;
        sigemptyset(&cleanupSignals);
        sigaddset(&cleanupSignals, SIGINT);
        sigaddset(&cleanupSignals, SIGTERM);
        sigaddset(&cleanupSignals, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &cleanupSignals, &previousMask);
        std::random_device entropy;
        // For "out/a.wav" the candidates look like "out/.a.wav.kvm-0012abcd.part".
        const std::string base = folderOf(target) + "/." + nameOf(target) + ".kvm-";
        int openError = 0;
        // O_EXCL makes open() fail on an existing name instead of reusing it, so two writers
        // cannot share a file. Only that clash is worth another random tag; other errors would
        // come back on each attempt, so they end the loop.
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
        {
            char tag[16];
            std::snprintf(tag, sizeof(tag), "%08x", static_cast<unsigned>(entropy()));
            const std::string candidate = base + tag + ".part";
            fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd >= 0)
            {
                hiddenPath = candidate;
                registerPendingFile(hiddenPath.c_str());
            }
            else if (errno != EEXIST)
            {
                openError = errno;
                break;
            }
        }
        // Restored before the early returns below, so that no path leaves the signals blocked. One
        // that arrived meanwhile is delivered here, when the file is already registered.
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
        if (openError == ENOSPC || openError == EDQUOT)
            return failIo(openError);
        if (openError != 0)
            return fail("cannot create a file beside " + quoted() + ": " + std::strerror(openError));
        if (fd < 0)
            return fail("cannot create a file beside " + quoted() + ": too many leftover files");

        if (keepMode)
        {
            // open() took the umask off; the overwritten file's mode and owner
            // are what the new one should have (owner only where allowed).
            ::fchmod(fd, mode);
            // Changing the owner can clear the set-user-ID and set-group-ID bits, so the mode is
            // applied again. The earlier fchmod covers the case where the owner may not be
            // changed.
            if (::fchown(fd, existing.st_uid, existing.st_gid) == 0)
                ::fchmod(fd, mode);
        }
        return true;
    }

    // FFmpeg calls this with the bytes of its I/O buffer. It must take the whole block or report
    // an error, hence the loop over short and interrupted writes.
    static int writePacket(void* opaque, uint8_t* data, int size)
    {
        auto& self = *static_cast<FfmpegWriter*>(opaque);
        // The first system error sticks: nothing is written after a gap, and callers find the
        // original cause in `ioErrno` even if FFmpeg swallowed the return value.
        if (self.ioErrno != 0)
            return AVERROR(self.ioErrno);
        int written = 0;
        while (written < size)
        {
            const ssize_t n = ::write(self.fd, data + written, static_cast<size_t>(size - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                // A write that takes nothing without an error is a full disk too.
                self.ioErrno = n < 0 ? errno : ENOSPC;
                return AVERROR(self.ioErrno);
            }
            written += static_cast<int>(n);
        }
        return size;
    }

    // Lets the muxer return to fields it could not know at the start, such as the data size in a
    // WAV header.
    static int64_t seekFile(void* opaque, int64_t offset, int whence)
    {
        auto& self = *static_cast<FfmpegWriter*>(opaque);
        if (self.ioErrno != 0)
            return AVERROR(self.ioErrno);
        // With AVSEEK_SIZE FFmpeg asks for the file's size, and the position must not move.
        if (whence & AVSEEK_SIZE)
        {
            struct stat info {};
            if (::fstat(self.fd, &info) != 0)
                return AVERROR(errno);
            return info.st_size;
        }
        // AVSEEK_FORCE is a hint of FFmpeg's that lseek would reject, so it is masked out to leave
        // a plain SEEK_SET, SEEK_CUR or SEEK_END.
        const off_t position = ::lseek(self.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        if (position < 0)
        {
            self.ioErrno = errno;
            return AVERROR(self.ioErrno);
        }
        return position;
    }

    // The order is binding: the encoder is opened before its parameters are copied to the stream,
    // the audio stream comes before the picture streams, and tags, chapters and pictures are in
    // place before the header is written. Half-built objects are released by fail().
    bool setUpMuxer(const AVCodec* codec, const Metadata& metadata)
    {
        if (avformat_alloc_output_context2(&format, nullptr, muxerName(settings.format), nullptr) < 0 || format == nullptr)
            return fail("this FFmpeg has no " + std::string(displayName(settings.format)) + " muxer");

        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        if (buffer != nullptr)
            io = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, writePacket, seekFile);
        // The I/O context takes over the buffer only when it is created, so a failed allocation
        // leaves the buffer to be freed here; av_free accepts null.
        if (io == nullptr)
        {
            av_free(buffer);
            return fail("out of memory while opening " + quoted());
        }
        io->seekable = AVIO_SEEKABLE_NORMAL;
        // Muxers mark a flush point after every packet; without this each
        // packet would be a system call of its own.
        io->min_packet_size = bufferSize;
        format->pb = io;
        // Muxers look at the name's extension only (the MP4 one warns when it
        // is not .m4a); the data goes through `io`.
        av_freep(&format->url);
        format->url = av_strdup(destination.c_str());

        encoder = avcodec_alloc_context3(codec);
        if (encoder == nullptr)
            return fail("out of memory while opening " + quoted());
        const int rate = static_cast<int>(settings.sampleRate);
        encoder->sample_rate = rate;
        // One tick is one sample, which lets sendFrame use its running sample count as the
        // timestamp.
        encoder->time_base = AVRational { 1, rate };
        av_channel_layout_default(&encoder->ch_layout, settings.channels);
        encoder->sample_fmt = chooseSampleFormat(codec);
        // 24-bit audio travels in 32-bit samples, so the encoder must be told how many of the bits
        // are real.
        if (settings.format == FileFormat::flac || (settings.bits == 24 && ! isLossy(settings.format)))
            encoder->bits_per_raw_sample = settings.bits;
        if (isLossy(settings.format))
        {
            // FFmpeg expresses quality in lambda units, so the LAME scale from 0 to 9 is
            // multiplied by FF_QP2LAMBDA.
            if (settings.format == FileFormat::mp3 && settings.vbrQuality >= 0)
            {
                encoder->flags |= AV_CODEC_FLAG_QSCALE;
                encoder->global_quality = settings.vbrQuality * FF_QP2LAMBDA;
            }
            else
                encoder->bit_rate = int64_t { 1000 } * (settings.bitrateKbps > 0 ? settings.bitrateKbps : defaultBitrate(settings.format));
        }
        // Containers such as MP4 keep the codec's setup data in the file header and not in the
        // packets. The flag has to be set before the encoder is opened, as that is when the data
        // is made.
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

        if (const int opened = avcodec_open2(encoder, codec, nullptr); opened < 0)
            return fail("the " + std::string(displayName(settings.format)) + " encoder refused these settings: " + ffmpegError(opened));

        stream = avformat_new_stream(format, nullptr);
        if (stream == nullptr || avcodec_parameters_from_context(stream->codecpar, encoder) < 0)
            return fail("out of memory while opening " + quoted());
        // A wish, not a fact: avformat_write_header may pick another time base, so encode()
        // rescales each packet's timestamps.
        stream->time_base = encoder->time_base;

        addTags(metadata);
        addChapters(metadata);
        addPictures(metadata);

        AVDictionary* options = nullptr;
        if (settings.format == FileFormat::wav)
        {
            // Switches to RF64 when the sizes outgrow WAV's 32-bit fields. Stereo at 24 bits and
            // 48 kHz takes 288000 bytes a second, so 4 GiB are reached after about 14900 seconds,
            // a little over four hours.
            av_dict_set(&options, "rf64", "auto", 0);
            // Broadcast WAV's bext chunk, when there is something to put in it.
            for (const char* key : { "description", "originator", "originator_reference", "origination_date",
                                     "origination_time", "time_reference", "umid", "coding_history" })
                if (! metadata.get(key).empty())
                    av_dict_set(&options, "write_bext", "1", 0);
        }
        // Without this option the AIFF muxer writes no ID3v2 chunk, which carries the pictures and
        // the tags its own text chunks have no place for.
        if (settings.format == FileFormat::aiff)
            av_dict_set(&options, "write_id3v2", "1", 0);
        if (settings.format == FileFormat::mp3)
            av_dict_set(&options, "write_xing", "1", 0);
        // The muxer removes the options it used from the dictionary; the rest still has to be
        // freed, whether or not the call succeeded.
        const int header = avformat_write_header(format, &options);
        av_dict_free(&options);
        if (ioErrno != 0)
            return failIo(ioErrno);
        if (header < 0)
            return fail("could not start " + quoted() + ": " + ffmpegError(header));

        // An attached picture is one packet on its own stream, accepted only after the header.
        // They go before the audio because the ID3 tag of an MP3 stands at the front of the file,
        // and the muxer holds audio back until the pictures are in.
        for (auto& [index, data] : pictureData)
        {
            AVPacket* picturePacket = av_packet_alloc();
            if (picturePacket == nullptr || av_new_packet(picturePacket, static_cast<int>(data.size())) < 0)
            {
                av_packet_free(&picturePacket);
                return fail("out of memory while opening " + quoted());
            }
            std::memcpy(picturePacket->data, data.data(), data.size());
            picturePacket->stream_index = index;
            picturePacket->flags |= AV_PKT_FLAG_KEY;
            picturePacket->pts = picturePacket->dts = 0;
            const int written = av_write_frame(format, picturePacket);
            av_packet_free(&picturePacket);
            if (ioErrno != 0)
                return failIo(ioErrno);
            if (written < 0)
                return fail("could not write the picture into " + quoted() + ": " + ffmpegError(written));
        }
        // The copies can be large and are not needed again.
        pictureData.clear();

        // Encoders with a fixed frame size must get exactly that many samples at a time. PCM has
        // none, so 4096 is used as a convenient block.
        frameSize = (encoder->frame_size > 0 && ! (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
                        ? encoder->frame_size
                        : 4096;
        // True for a fixed-size encoder that does not accept a shorter last frame; sendFrame then
        // fills it up with silence.
        padLastFrame = encoder->frame_size > 0 && ! (codec->capabilities & (AV_CODEC_CAP_VARIABLE_FRAME_SIZE | AV_CODEC_CAP_SMALL_LAST_FRAME));
        frame = av_frame_alloc();
        packet = av_packet_alloc();
        if (frame == nullptr || packet == nullptr)
            return fail("out of memory while opening " + quoted());
        // av_frame_get_buffer works out its allocation from the sample count, format and layout,
        // so these are set first.
        frame->nb_samples = frameSize;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = rate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame, 0) < 0)
            return fail("out of memory while opening " + quoted());
        return true;
    }

    // The planar and packed layouts of a type are accepted alike, since copyIntoFrame handles
    // both. If nothing fits, the encoder's first format is taken and the samples are converted to
    // it.
    AVSampleFormat chooseSampleFormat(const AVCodec* codec) const
    {
        // Floats straight through where the encoder takes them; integer
        // words as the narrowest integer format that holds them.
        const bool wantFloat = ! integerWords(settings);
        AVSampleFormat best = AV_SAMPLE_FMT_NONE;
        for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
        {
            const auto packed = av_get_packed_sample_fmt(*f);
            const bool isFloat = packed == AV_SAMPLE_FMT_FLT;
            const bool fits = wantFloat ? isFloat
                                        : (settings.bits == 16 ? packed == AV_SAMPLE_FMT_S16 : packed == AV_SAMPLE_FMT_S32);
            if (fits)
                return *f;
            if (best == AV_SAMPLE_FMT_NONE)
                best = *f;
        }
        return best;
    }

    // Needs `stream` to exist already. With flags of 0 a repeated key replaces the earlier value,
    // so the last one counts.
    void addTags(const Metadata& metadata)
    {
        for (const auto& tag : metadata.tags)
        {
            if (tag.key.empty() || tag.value.empty())
                continue;
            const auto key = tagKeyFor(settings.format, tag.key);
            av_dict_set(&format->metadata, key.c_str(), tag.value.c_str(), 0);
            // Ogg carries its comments with the stream, not the file.
            if (settings.format == FileFormat::opus)
                av_dict_set(&stream->metadata, key.c_str(), tag.value.c_str(), 0);
        }
    }

    void addChapters(const Metadata& metadata)
    {
        if (! hasChapters(settings.format))
            return;
        int id = 0;
        for (const auto& chapter : metadata.chapters)
        {
            // Skips chapters that are empty or run backwards; the negated comparison also catches
            // NaN times. Skipped chapters use up no id.
            if (! (chapter.endSeconds > chapter.startSeconds) || chapter.startSeconds < 0.0)
                continue;
            auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (out == nullptr)
                return;
            out->id = ++id;
            // Times are in milliseconds, so a start of 2.5 seconds is stored as 2500.
            out->time_base = AVRational { 1, 1000 };
            out->start = std::llround(chapter.startSeconds * 1000.0);
            out->end = std::llround(chapter.endSeconds * 1000.0);
            if (! chapter.title.empty())
                av_dict_set(&out->metadata, "title", chapter.title.c_str(), 0);
            // The muxer's context frees its chapter array and each chapter.
            auto* grown = static_cast<AVChapter**>(av_realloc_array(format->chapters, format->nb_chapters + 1, sizeof(AVChapter*)));
            // On failure the old array is still valid and still belongs to `format`; only the new
            // chapter has no owner yet and must be freed here.
            if (grown == nullptr)
            {
                av_dict_free(&out->metadata);
                av_free(out);
                return;
            }
            format->chapters = grown;
            format->chapters[format->nb_chapters++] = out;
        }
    }

    // Has two routes: a comment on the audio stream for Opus, or an extra stream for the formats
    // in picturesAsStreams, whose bytes wait in `pictureData` until the header is written.
    void addPictures(const Metadata& metadata)
    {
        for (const auto& picture : metadata.pictures)
        {
            const AVCodecID id = pictureCodec(picture);
            // The 64 MiB limit also keeps the later casts of the size to int in range.
            if (id == AV_CODEC_ID_NONE || picture.data.empty() || picture.data.size() > (64u << 20))
                continue;
            int width = 0, height = 0;
            pictureSize(picture, id, width, height);
            if (settings.format == FileFormat::opus)
            {
                const auto comment = pictureComment(picture, width, height);
                // AV_DICT_MULTIKEY adds an entry instead of replacing, so several pictures can
                // share the one key.
                if (! comment.empty())
                    av_dict_set(&stream->metadata, "METADATA_BLOCK_PICTURE", comment.c_str(), AV_DICT_MULTIKEY);
                continue;
            }
            if (! picturesAsStreams(settings.format))
                continue;
            AVStream* pictureStream = avformat_new_stream(format, nullptr);
            if (pictureStream == nullptr)
                return;
            pictureStream->disposition = AV_DISPOSITION_ATTACHED_PIC;
            pictureStream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            pictureStream->codecpar->codec_id = id;
            pictureStream->codecpar->width = width;
            pictureStream->codecpar->height = height;
            pictureStream->time_base = AVRational { 1, 90000 };
            // The table has 21 names, for types 0 to 20. Type 3 gives "Cover (front)", and a
            // number outside the range falls back to "Other".
            const int type = picture.type >= 0 && picture.type < 21 ? picture.type : 0;
            av_dict_set(&pictureStream->metadata, "comment", pictureTypeNames[type], 0);
            if (! picture.description.empty())
                av_dict_set(&pictureStream->metadata, "title", picture.description.c_str(), 0);
            pictureData.emplace_back(pictureStream->index, picture.data);
        }
    }

    // Converts `count` samples per channel, from index `from` of the input to position `filled` of
    // the frame. The caller keeps filled + count within frameSize and advances `filled` itself.
    void copyIntoFrame(const float* const* channels, int from, int count)
    {
        const int numChannels = settings.channels;
        const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
        const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
        const auto packed = av_get_packed_sample_fmt(sampleFormat);
        const int shift = settings.bits == 24 ? 8 : 0;
        // Half the word's range: 2^23 for 24 bits, 2^15 for 16-bit samples, 2^31 for 32-bit ones.
        // The 24-bit case differs from its container, and `shift` makes up the other 8 bits.
        const double scale = std::ldexp(1.0, (settings.bits == 24 ? 24 : packed == AV_SAMPLE_FMT_S16 ? 16 : 32) - 1);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* in = channels[c] + from;
            const int step = planar ? 1 : numChannels;
            uint8_t* base = frame->data[planar ? c : 0];
            // Planar data has an array per channel; packed data interleaves them. For packed
            // stereo with 100 frames already in, channel 1 starts at 100 * 2 + 1 = 201 and goes on
            // to 203, 205 and so on.
            const size_t first = static_cast<size_t>(planar ? filled : filled * numChannels + c);
            if (packed == AV_SAMPLE_FMT_FLT)
            {
                auto* out = reinterpret_cast<float*>(base) + first;
                // NaN and infinity become silence, so they reach neither an encoder nor a float
                // file. Values beyond ±1.0 pass unclipped.
                for (int i = 0; i < count; ++i)
                    out[i * step] = std::isfinite(in[i]) ? in[i] : 0.0f;
            }
            else if (packed == AV_SAMPLE_FMT_S16)
            {
                auto* out = reinterpret_cast<int16_t*>(base) + first;
                for (int i = 0; i < count; ++i)
                    out[i * step] = static_cast<int16_t>(quantiseTo(in[i], scale));
            }
            else // S32: 24-bit words sit in the top three bytes, as FFmpeg's encoders expect
            {
                auto* out = reinterpret_cast<int32_t*>(base) + first;
                // At 24 bits 0.5 quantises to 0x400000 and is stored as 0x40000000. The shift is
                // done unsigned, because shifting a negative number left was undefined before
                // C++20.
                for (int i = 0; i < count; ++i)
                    out[i * step] = static_cast<int32_t>(static_cast<uint32_t>(quantiseTo(in[i], scale)) << shift);
            }
        }
    }

    // Called with a full frame by write(), and perhaps with a partial one by commit(). On success
    // the frame is empty and ready to be filled again.
    bool sendFrame()
    {
        if (filled < frameSize && padLastFrame)
        {
            av_samples_set_silence(frame->data, filled, frameSize - filled, settings.channels,
                                   static_cast<AVSampleFormat>(frame->format));
            filled = frameSize;
        }
        frame->nb_samples = filled;
        // The timestamp is the number of samples sent before this frame: 0, 4096, 8192 and so on
        // for frames of 4096.
        frame->pts = samplesSent;
        samplesSent += filled;
        filled = 0;
        if (! encode(frame))
            return false; // the frame went with everything else
        // A short last frame lowered the count. It is put back so that the frame again describes
        // its whole buffer, which av_frame_make_writable relies on when it copies.
        frame->nb_samples = frameSize;
        return true;
    }

    // Sends one frame, or null to drain, then takes out packets until the encoder wants more input
    // or has ended. One frame may yield no packet or several, and emptying the encoder each time
    // means the next send is not refused with EAGAIN.
    bool encode(const AVFrame* input)
    {
        int sent = avcodec_send_frame(encoder, input);
        if (sent < 0)
            return fail("the encoder failed on " + quoted() + ": " + ffmpegError(sent));
        for (;;)
        {
            const int received = avcodec_receive_packet(encoder, packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return true;
            if (received < 0)
                return fail("the encoder failed on " + quoted() + ": " + ffmpegError(received));
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // Packets go straight to the muxer without FFmpeg's interleaving queue, since audio is
            // the only stream still being written. av_write_frame leaves the packet with the
            // caller, hence the unref on both outcomes.
            const int written = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (ioErrno != 0)
                return failIo(ioErrno);
            if (written < 0)
                return fail("could not write " + quoted() + ": " + ffmpegError(written));
        }
    }

    // May be called repeatedly, as the pointers end up null. It writes nothing: unflushed bytes
    // are dropped, so commit() flushes before calling it.
    void releaseFfmpeg()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        if (format != nullptr)
        {
            // The I/O context belongs to this class, so it is detached before the format context
            // goes and is freed separately below.
            format->pb = nullptr;
            avformat_free_context(format);
            format = nullptr;
        }
        if (io != nullptr)
        {
            // Freed through the context and not through the pointer from setUpMuxer, because
            // FFmpeg may have replaced the buffer since. avio_context_free does not free it.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        // The stream was owned by `format` and went with it.
        stream = nullptr;
    }

    // Does nothing after a successful commit, which leaves `fd` at -1 and `hiddenPath` empty.
    void discardHiddenFile()
    {
        if (fd >= 0)
        {
            ::close(fd);
            fd = -1;
        }
        if (! hiddenPath.empty())
        {
            ::unlink(hiddenPath.c_str());
            // Unlinked first and unregistered second, so the file stays registered for as long as
            // it exists.
            unregisterPendingFile(hiddenPath.c_str());
            hiddenPath.clear();
        }
    }

    std::string destination; // as the caller named it, for messages
    std::string target;      // the file replaced: the destination, or where its link points
    EncodeSettings settings;
    WriteError err;
    // Not empty exactly while a hidden file exists that this writer has to rename or remove.
    std::string hiddenPath;
    int fd = -1;
    // The first errno from writePacket or seekFile, 0 while there is none. FFmpeg's callbacks
    // cannot call fail(), so the code around the muxer calls checks this afterwards.
    int ioErrno = 0;
    bool failed = false;
    bool finished = false;

    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    // Stream index and encoded bytes of each picture, kept from addPictures until the header is
    // out.
    std::vector<std::pair<int, std::vector<uint8_t>>> pictureData;
    int frameSize = 4096;
    // Samples per channel waiting in `frame`; between successful calls it stays below frameSize.
    int filled = 0;
    bool padLastFrame = false;
    // Samples per channel handed to the encoder so far, including padding; it supplies the next
    // timestamp.
    int64_t samplesSent = 0;
};

} // namespace

const char* formatName(FileFormat format) noexcept
{
    switch (format)
    {
        case FileFormat::wav: return "wav";
        case FileFormat::flac: return "flac";
        case FileFormat::aiff: return "aiff";
        case FileFormat::mp3: return "mp3";
        case FileFormat::opus: return "opus";
        case FileFormat::aac: return "aac";
    }
    return "";
}

// Accepts the names formatName gives, in either case. `format` is left alone when nothing matches.
bool formatFromName(const std::string& name, FileFormat& format)
{
    const auto lower = lowerCase(name);
    for (auto f : { FileFormat::wav, FileFormat::flac, FileFormat::aiff, FileFormat::mp3, FileFormat::opus, FileFormat::aac })
        if (lower == formatName(f))
        {
            format = f;
            return true;
        }
    return false;
}

// Expects the leading dot, so "wav" does not match but ".WAV" does. AAC is known here by ".m4a",
// the container it is written in, and `format` is unchanged on failure.
bool formatFromExtension(const std::string& extension, FileFormat& format)
{
    const auto lower = lowerCase(extension);
    struct Entry { const char* extension; FileFormat format; };
    static const Entry entries[] = {
        { ".wav", FileFormat::wav },   { ".flac", FileFormat::flac }, { ".aif", FileFormat::aiff }, { ".aiff", FileFormat::aiff },
        { ".mp3", FileFormat::mp3 },   { ".opus", FileFormat::opus }, { ".m4a", FileFormat::aac },
    };
    for (const auto& e : entries)
        if (lower == e.extension)
        {
            format = e.format;
            return true;
        }
    return false;
}

// Decides more than a label: lossy formats get a bit rate or quality and float input, while for
// the others `bits` sets the sample format.
bool isLossy(FileFormat format) noexcept
{
    return format == FileFormat::mp3 || format == FileFormat::opus || format == FileFormat::aac;
}

// Gives the same values as the integer files get, before 24-bit words are shifted into place:
// quantise(0.5f, 16) is 16384 and quantise(1.0f, 24) is 8388607. Widths outside 2 to 32 give 0.
int32_t quantise(float sample, int bits) noexcept
{
    if (bits < 2 || bits > 32)
        return 0;
    return quantiseTo(sample, std::ldexp(1.0, bits - 1));
}

std::unique_ptr<AudioFileWriter> AudioFileWriter::create(const std::string& destination, const EncodeSettings& settings,
                                                         const Metadata& metadata, WriteError& error)
{
    // Cleared first, so an error left from an earlier call is not mistaken for one of this call.
    error = {};
    if (destination.empty())
    {
        error.message = "no output file given";
        return nullptr;
    }
    auto writer = std::make_unique<FfmpegWriter>(destination, settings);
    if (! writer->open(metadata))
    {
        // The error is copied before the return, which destroys the writer that holds it.
        error = writer->error();
        return nullptr;
    }
    return writer;
}

} // namespace kvm::io
