/*
 * Decodes one audio file or memory buffer through FFmpeg into planar float, with at most two
 * channels and at the stream's own sample rate. A ByteSource supplies the bytes to an AVIOContext,
 * on which openStreams builds the demuxer and the decoder; checkStream, readMetadata and
 * establishLength then settle what info() reports. read() copies out of `chunk`, the last decoded
 * frame, which decodeChunk refills going forwards and moveTo repositions. position, chunkStart and
 * chunkFrames tie these together and have to change as one. The first failure is kept, and later
 * reads that ask for frames return false.
 */
#include "io/AudioFileReader.h"

// FFmpeg's headers are plain C and carry no linkage guards of their own; without this block the
// linker would search for C++-mangled names.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
 #include <io.h>
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #define WIN32_LEAN_AND_MEAN
 #include <windows.h>
#else
 #include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace kvm::io
{

namespace
{

// The few file calls the reader makes. Windows' C runtime has them with 64-bit
// sizes, binary mode and UTF-16 paths under other names: its plain calls
// would read the UTF-8 path in the ANSI code page and translate line ends.
#ifdef _WIN32
using FileStatus = struct _stat64;

// The first conversion call has no output buffer and just returns the length in UTF-16 units, the
// second fills the string. Because the byte count is passed explicitly, no terminator is counted;
// c_str() supplies it. "é.wav" is 6 bytes of UTF-8 and gives 5 units.
std::wstring widePath(const std::string& path)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}

int statPath(const std::string& path, FileStatus& status) { return _wstat64(widePath(path).c_str(), &status); }
int statFile(int fd, FileStatus& status) { return _fstat64(fd, &status); }
// Text mode would also take a Ctrl-Z byte for the end of the file, hence _O_BINARY. _O_NOINHERIT
// keeps the descriptor out of child processes, as O_CLOEXEC does in the POSIX version.
int openForReading(const std::string& path) { return _wopen(widePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
// _read takes a 32-bit count. The cast loses nothing here: the sizes come from an int that FFmpeg
// passes or from the head buffer of at most 65536 bytes.
int64_t readFile(int fd, void* buffer, size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
int64_t seekFile(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }
void closeFile(int fd) { _close(fd); }

// No pread: read there and go back to where the file was.
int64_t readFileAt(int fd, void* buffer, size_t size, int64_t offset)
{
    const auto position = seekFile(fd, 0, SEEK_CUR);
    if (position < 0 || seekFile(fd, offset, SEEK_SET) != offset)
        return -1;
    const auto got = readFile(fd, buffer, size);
    // A read that worked still counts as failed when the old position cannot be restored, since
    // the next sequential read would start at the wrong byte.
    return seekFile(fd, position, SEEK_SET) == position ? got : -1;
}
#else
using FileStatus = struct stat;

int statPath(const std::string& path, FileStatus& status) { return ::stat(path.c_str(), &status); }
int statFile(int fd, FileStatus& status) { return ::fstat(fd, &status); }
int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
int64_t readFile(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
int64_t seekFile(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
void closeFile(int fd) { ::close(fd); }
// pread leaves the descriptor's own position alone, so nothing has to be put back.
int64_t readFileAt(int fd, void* buffer, size_t size, int64_t offset) { return ::pread(fd, buffer, size, offset); }
#endif

// Containers users have audio in; the names are FFmpeg's demuxer names
// ("mov,mp4,..." and "matroska,webm" match on any of their parts).
constexpr const char* formatWhitelist = "wav,w64,aiff,flac,ogg,mp3,mov,mp4,m4a,matroska,webm,asf,caf,avi";

// Audio decoders we open. Video decoders stay out: find_stream_info may not
// open them for the picture or film streams of a file either.
constexpr const char* codecWhitelist =
    "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_s64le,pcm_s64be,"
    "pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,pcm_s16le_planar,pcm_s24le_planar,"
    "pcm_s32le_planar,flac,alac,wavpack,mp3float,mp3,mp2float,mp2,mp1float,mp1,vorbis,opus,libopus,aac,aac_fixed,"
    "aac_latm,wmav1,wmav2,wmapro,wmalossless,ac3,ac3_fixed,eac3,dca,truehd,mlp,adpcm_ima_wav,adpcm_ms,adpcm_ima_qt";

constexpr int hardChannelLimit = 256;  // no real file has more; a header claiming so is damaged
// 1,048,576 bytes: the most that is read to recognise the container, and also the demuxer's own
// probing limit.
constexpr int64_t probeBytes = 1 << 20;
// AV_TIME_BASE counts microseconds, so this is 5,000,000, or five seconds of stream.
constexpr int64_t analyzeMicroseconds = 5 * AV_TIME_BASE;
constexpr int avioBufferSize = 1 << 16;

// Error reason of the last FFmpeg message at error level on this thread, for
// the user's message; nothing goes to stderr. Decoders run single-threaded,
// so their messages land on the reading thread.
thread_local std::string lastLogReason;

// Turns a message such as "[flac @ 0x55d0] invalid sync code" plus line end into "invalid sync
// code" and keeps it for failFrom and noteDecodeError. Functions that want the reason of one
// particular call clear lastLogReason just before it, otherwise an older message would be quoted.
void logCallback(void* avcl, int level, const char* fmt, va_list args)
{
    // FFmpeg's levels fall as severity rises, so a larger number is a warning or mere information.
    if (level > AV_LOG_ERROR)
        return;
    char line[512];
    int prefix = 0;
    va_list copy;
    // Formatting consumes a va_list, so it works on a copy and the caller's list stays usable.
    va_copy(copy, args);
    av_log_format_line2(avcl, level, fmt, copy, line, sizeof(line), &prefix);
    va_end(copy);
    std::string text(line);
    // Drop the "[flac @ 0x...] " prefix and the line end.
    if (const auto close = text.find("] "); text.rfind('[', 0) == 0 && close != std::string::npos)
        text = text.substr(close + 2);
    // The text ends up behind a colon in a longer message, so a closing full stop goes along with
    // the line end.
    while (! text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    // A message that was nothing but a line end must not wipe out the reason logged before it.
    if (! text.empty())
        lastLogReason = text;
}

// Both settings apply to the whole process, not to one reader, so they are made once, and openFrom
// calls this before it creates a reader. The allocation limit is 256u << 20 = 268,435,456 bytes; a
// larger request from inside FFmpeg fails like lack of memory.
void initialiseLibraries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(logCallback);
        // One allocation never exceeds this, whatever a header claims.
        av_max_alloc(256u << 20);
    });
}

std::string avErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // av_strerror writes a general text even for a code it does not know, so its result can be
    // ignored.
    av_strerror(code, text, sizeof(text));
    return text;
}

std::string lowerCase(std::string s)
{
    // The cast matters for the bytes of UTF-8 text above 0x7F: where char is signed they are
    // negative, and std::tolower is undefined for those.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// 7200 gives "2.0 hours", 150 gives "2.5 minutes" and 90 gives "90.000 s". Short lengths keep
// milliseconds so that two nearly equal lengths can still be told apart in a message.
std::string describeSeconds(double seconds)
{
    char text[64];
    if (seconds >= 3600.0)
        std::snprintf(text, sizeof(text), "%.1f hours", seconds / 3600.0);
    else if (seconds >= 120.0)
        std::snprintf(text, sizeof(text), "%.1f minutes", seconds / 60.0);
    else
        std::snprintf(text, sizeof(text), "%.3f s", seconds);
    return text;
}

// Compares whole entries between commas, with case: "mp3" does not match inside "mp3float". A null
// name is in no list.
bool inList(const char* list, const char* name)
{
    if (name == nullptr)
        return false;
    const std::string needle(name);
    const std::string haystack(list);
    size_t pos = 0;
    // In "flac,alac" the first entry ends at the comma at 4 and the second starts at 5; it has no
    // comma after it, so end is the length 9, pos becomes 10 and the loop stops.
    while (pos <= haystack.size())
    {
        const auto comma = haystack.find(',', pos);
        const auto end = comma == std::string::npos ? haystack.size() : comma;
        if (haystack.compare(pos, end - pos, needle) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

//==============================================================================
// Bytes behind the AVIOContext: a file descriptor or memory.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Returns the number of bytes read, which may be fewer than asked for, or a negative AVERROR.
    // The end is reported as AVERROR_EOF and not as 0, as FFmpeg's read callback requires.
    virtual int read(uint8_t* buffer, int size) = 0;
    // Besides the usual three origins, whence can be AVSEEK_SIZE, a question for the total size
    // that must not move the position, and can carry the AVSEEK_FORCE flag. The result is the new
    // position or a negative AVERROR.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual int64_t size() const = 0;
    // Lets failFrom and decodeChunk tell a system read error from damaged content. A source in
    // memory has no such error and keeps this default.
    virtual bool failed() const { return false; }
    // available receives how many bytes the pointer covers, which can be fewer than size(); the
    // header walkers must stay within it.
    virtual const uint8_t* peek(int64_t& available) const = 0; // the first bytes, for the RIFF kind
};

// Owns the descriptor and closes it in the destructor, so whoever hands one over must not close
// it. The size is taken once at opening and answers later questions even if the file grows
// meanwhile. read and seek share the descriptor's own position.
class FileSource final : public ByteSource
{
public:
    FileSource(int fd_, int64_t size_) : fd(fd_), total(size_)
    {
        // A file of 1000 bytes gets a head of 1000, a long one 65536. If the head cannot be read
        // in full it is emptied, and peek then reports 0 bytes, on which the header walkers say
        // they found nothing. Reading at an offset leaves the position at the first byte for
        // FFmpeg.
        head.resize(static_cast<size_t>(std::min<int64_t>(65536, total)));
        if (! head.empty() && readFileAt(fd, head.data(), head.size(), 0) != static_cast<int64_t>(head.size()))
            head.clear();
    }
    ~FileSource() override { closeFile(fd); }

    int read(uint8_t* buffer, int size) override
    {
        for (;;)
        {
            const auto got = readFile(fd, buffer, static_cast<size_t>(size));
            if (got > 0)
                return static_cast<int>(got);
            if (got == 0)
                return AVERROR_EOF;
            // A signal interrupted the call before it delivered a byte; that is no error, so the
            // read is tried again.
            if (errno == EINTR)
                continue;
            // Stays set for the rest of the source's life, so a failure that FFmpeg reports later
            // under another code is still put down to the file.
            ioFailed = true;
            return AVERROR(errno);
        }
    }

    int64_t seek(int64_t offset, int whence) override
    {
        // The system's seek knows neither AVSEEK_SIZE nor AVSEEK_FORCE, so the first is answered
        // here and the second is masked out of both uses.
        if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE)
            return total;
        const auto result = seekFile(fd, offset, whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : result;
    }

    int64_t size() const override { return total; }
    bool failed() const override { return ioFailed; }
    const uint8_t* peek(int64_t& available) const override
    {
        available = static_cast<int64_t>(head.size());
        return head.data();
    }

private:
    int fd;
    int64_t total;
    bool ioFailed = false;
    std::vector<uint8_t> head;
};

// Borrows the bytes without copying them: the caller's buffer has to stay in place and unchanged
// for as long as the reader exists.
class MemorySource final : public ByteSource
{
public:
    MemorySource(const uint8_t* bytes_, size_t size_) : bytes(bytes_), total(static_cast<int64_t>(size_)) {}

    int read(uint8_t* buffer, int size) override
    {
        // With 100 bytes in total, a position of 90 and a request for 64 this gives 10, and the
        // next call ends. A position past the end makes it negative, which also reads as the end.
        const auto n = std::min<int64_t>(size, total - position);
        if (n <= 0)
            return AVERROR_EOF;
        std::memcpy(buffer, bytes + position, static_cast<size_t>(n));
        position += n;
        return static_cast<int>(n);
    }

    int64_t seek(int64_t offset, int whence) override
    {
        int64_t target = 0;
        switch (whence & ~AVSEEK_FORCE)
        {
            case AVSEEK_SIZE: return total;
            case SEEK_SET: target = offset; break;
            case SEEK_CUR: target = position + offset; break;
            case SEEK_END: target = total + offset; break;
            default: return AVERROR(EINVAL);
        }
        // A target past the end is accepted, as it is for a file; the following read then reports
        // the end.
        if (target < 0)
            return AVERROR(EINVAL);
        position = target;
        return position;
    }

    int64_t size() const override { return total; }
    const uint8_t* peek(int64_t& available) const override
    {
        available = total;
        return bytes;
    }

private:
    const uint8_t* bytes;
    int64_t total;
    int64_t position = 0;
};

// These two functions adapt FFmpeg's C callbacks to the virtual calls. opaque is the raw pointer
// that makeAvio takes from `source`, so the source has to outlive the AVIOContext.
int readPacket(void* opaque, uint8_t* buffer, int size)
{
    return static_cast<ByteSource*>(opaque)->read(buffer, size);
}

int64_t seekSource(void* opaque, int64_t offset, int whence)
{
    return static_cast<ByteSource*>(opaque)->seek(offset, whence);
}

// Nothing but the one file is ever opened: no playlists, no references.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

// Cover art is a stream whose codec is the image format, so the codec ID is enough and no picture
// is decoded. Formats not listed get the general binary type.
const char* mimeOf(AVCodecID id)
{
    switch (id)
    {
        case AV_CODEC_ID_MJPEG: return "image/jpeg";
        case AV_CODEC_ID_PNG: return "image/png";
        case AV_CODEC_ID_BMP: return "image/bmp";
        case AV_CODEC_ID_GIF: return "image/gif";
        case AV_CODEC_ID_WEBP: return "image/webp";
        case AV_CODEC_ID_TIFF: return "image/tiff";
        default: return "application/octet-stream";
    }
}

// FFmpeg names the ID3v2 / FLAC picture type in the stream's "comment".
int pictureTypeOf(const char* comment)
{
    // The position in this array is the picture type number that is returned, so entries must keep
    // their order, and their spelling must match FFmpeg's exactly for strcmp to find them.
    static const char* const names[] = { "Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)",
                                         "Cover (back)", "Leaflet page", "Media (e.g. label side of CD)",
                                         "Lead artist/lead performer/soloist", "Artist/performer", "Conductor",
                                         "Band/Orchestra", "Composer", "Lyricist/text writer", "Recording Location",
                                         "During recording", "During performance", "Movie/video screen capture",
                                         "A bright coloured fish", "Illustration", "Band/artist logotype",
                                         "Publisher/Studio logotype" };
    if (comment != nullptr)
        for (int i = 0; i < static_cast<int>(std::size(names)); ++i)
            if (std::strcmp(comment, names[i]) == 0)
                return i;
    // A missing or unknown comment counts as type 3, the front cover.
    return 3;
}

// The first value of a key wins, so the order of calls decides: readMetadata passes the
// container's tags before the stream's. With TITLE=A in the container and title=B in the stream,
// one entry, title = A, is kept.
void addTags(Metadata& metadata, const AVDictionary* dictionary)
{
    const AVDictionaryEntry* entry = nullptr;
    // An empty key together with AV_DICT_IGNORE_SUFFIX matches whatever entry comes next, and
    // passing the previous entry back continues from it: FFmpeg's way of walking a dictionary.
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
    {
        auto key = lowerCase(entry->key);
        // ID3's name for the recording code is renamed before the search for duplicates, so a file
        // with both spellings yields a single tag.
        if (key == "tsrc")
            key = "isrc";
        if (key.empty() || entry->value == nullptr)
            continue;
        const bool seen = std::any_of(metadata.tags.begin(), metadata.tags.end(),
                                      [&](const Tag& t) { return t.key == key; });
        if (! seen)
            metadata.tags.push_back({ key, entry->value });
    }
}

// Goes by FFmpeg's codec name, so the A-law and mu-law variants count as PCM too, while the adpcm_
// codecs, whose names start differently, do not. An ID without a descriptor is not PCM.
bool isPcm(AVCodecID id)
{
    const auto* d = avcodec_descriptor_get(id);
    return d != nullptr && std::strncmp(d->name, "pcm_", 4) == 0;
}

// The data size a RIFF or RF64 header declares, or -1: FFmpeg's WAV demuxer
// does not pass on a claim that the file cannot hold, but the claim is what
// tells a cut file from a whole one. Only the chunk sizes are walked.
int64_t declaredRiffDataBytes(const ByteSource& source)
{
    int64_t available = 0;
    const uint8_t* bytes = source.peek(available);
    // Does no range check: the caller makes sure that at + 3 is within the peeked bytes. Each byte
    // is widened before its shift, so a top byte of 0x80 or more does not turn the value negative.
    auto le32 = [&](int64_t at) -> uint64_t {
        return static_cast<uint64_t>(bytes[at]) | static_cast<uint64_t>(bytes[at + 1]) << 8
               | static_cast<uint64_t>(bytes[at + 2]) << 16 | static_cast<uint64_t>(bytes[at + 3]) << 24;
    };
    if (available < 12 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return -1;
    const bool rf64 = std::memcmp(bytes, "RF64", 4) == 0 || std::memcmp(bytes, "BW64", 4) == 0;
    if (! rf64 && std::memcmp(bytes, "RIFF", 4) != 0)
        return -1;
    int64_t ds64Data = -1;
    int64_t at = 12;
    while (at + 8 <= available)
    {
        const auto size = static_cast<int64_t>(le32(at + 4));
        // The ds64 chunk has 8 bytes of chunk header, then the 64-bit RIFF size at 8 and the
        // 64-bit data size at 16, hence the 24 bytes that must be there. The clamp keeps an absurd
        // claim positive after the cast.
        if (std::memcmp(bytes + at, "ds64", 4) == 0 && at + 24 <= available)
            ds64Data = static_cast<int64_t>(std::min<uint64_t>(le32(at + 16) | le32(at + 20) << 32, INT64_MAX / 2));
        if (std::memcmp(bytes + at, "data", 4) == 0)
        {
            // In RF64 the 32-bit field is filled with ones and the real size is in ds64, which
            // comes earlier in the file; if no ds64 was met, the answer is still -1.
            if (rf64 && size == 0xffffffff)
                return ds64Data;
            // 0 and 0xFFFFFFFF are what streaming writers leave: no claim.
            return size == 0 || size == 0xffffffff ? -1 : size;
        }
        // Chunks start at even offsets, so an odd size has one byte of padding: size 5 moves on by
        // 14. In a plain WAV the 16-byte fmt chunk at 12 leads to 12 + 8 + 16 = 36, where the data
        // chunk begins. The step is at least 8, so the walk ends even on sizes of 0.
        at += 8 + size + (size & 1);
    }
    return -1;
}

// What an AIFF header says about its samples that FFmpeg's demuxer papers
// over: a sample size of 0 (read as 8 bits) and a missing sound chunk (read
// from wherever the header ends).
struct AiffHeaderFacts
{
    bool isAiff = false;
    bool hasSound = false;
    // Stays -1 when no COMM chunk is met, which checkStream refuses just like a size of 0.
    int sampleSize = -1;
};

AiffHeaderFacts aiffHeaderFacts(const ByteSource& source)
{
    AiffHeaderFacts facts;
    int64_t available = 0;
    const uint8_t* bytes = source.peek(available);
    if (available < 12 || std::memcmp(bytes, "FORM", 4) != 0
        || (std::memcmp(bytes + 8, "AIFF", 4) != 0 && std::memcmp(bytes + 8, "AIFC", 4) != 0))
        return facts;
    facts.isAiff = true;
    int64_t at = 12;
    while (at + 8 <= available)
    {
        // AIFF stores numbers with the high byte first, unlike RIFF. The bytes are widened to
        // unsigned before shifting, so a size of 2 GiB or more stays positive.
        const auto size = static_cast<int64_t>(static_cast<uint32_t>(bytes[at + 4]) << 24 | static_cast<uint32_t>(bytes[at + 5]) << 16
                                               | static_cast<uint32_t>(bytes[at + 6]) << 8 | bytes[at + 7]);
        // After the 8-byte chunk header COMM holds the channels at 8 (2 bytes), the frame count at
        // 10 (4 bytes) and the sample size at 14 (2 bytes), so 16 bytes must have been read.
        if (std::memcmp(bytes + at, "COMM", 4) == 0 && at + 16 <= available)
            facts.sampleSize = bytes[at + 14] << 8 | bytes[at + 15];
        if (std::memcmp(bytes + at, "SSND", 4) == 0)
            facts.hasSound = true;
        at += 8 + size + (size & 1);
    }
    // A header longer than what was looked at may still hold the sound chunk.
    if (at + 8 > available && available < source.size())
        facts.hasSound = true;
    return facts;
}

//==============================================================================
class FfmpegReader final : public AudioFileReader
{
public:
    FfmpegReader(std::unique_ptr<ByteSource> source_, const ReadLimits& limits_)
        : source(std::move(source_)), limits(limits_)
    {
        // The clock starts before open(), so probing and a full pass over the stream share this
        // one allowance; read() starts a new one for itself. A limit of 0 or less means no limit,
        // and interrupted() then does not look at the deadline.
        if (limits.timeLimitSeconds > 0.0)
            deadline = std::chrono::steady_clock::now()
                       + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(limits.timeLimitSeconds));
    }

    // Runs before the members are destroyed, so the AVIOContext is gone before the source it
    // points to.
    ~FfmpegReader() override { closeStreams(); }

    const AudioInfo& info() const noexcept override { return information; }
    const ReadError& error() const noexcept override { return failure; }

    // The order of steps matters. checkStream fills in the channels, the rate and blockAlign that
    // establishLength and storeFrame calculate with, and the metadata is copied before
    // establishLength may throw this demuxer away and open another.
    bool open()
    {
        if (! openStreams(true))
            return false;
        if (! checkStream())
            return false;
        readMetadata();
        // Spares the demuxer from delivering pictures and film. openStreams repeats this on a
        // reopening, because the setting belongs to the demuxer context.
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (static_cast<int>(i) != streamIndex)
                format->streams[i]->discard = AVDISCARD_ALL;
        if (! establishLength())
            return false;
        return true;
    }

    // Frames before 0 or past information.frames are delivered as zeros and count as success;
    // false means cancelled, timed out or failed. If more channels are asked for than are decoded,
    // the last one is repeated, so mono lands on both sides of a stereo buffer.
    bool read(int64_t start, float* const* destination, int numChannels, int numFrames) override
    {
        if (numFrames <= 0 || numChannels <= 0)
            return true;
        // Zeroing first lets the later returns leave without touching the buffer again: what is
        // not copied over is already silence.
        for (int c = 0; c < numChannels; ++c)
            std::fill(destination[c], destination[c] + numFrames, 0.0f);
        if (failure)
            return false;
        if (limits.timeLimitSeconds > 0.0)
            deadline = std::chrono::steady_clock::now()
                       + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(limits.timeLimitSeconds));

        // With 1000 frames in the file, start 990 and 20 frames asked for, end is 1000 and the
        // last 10 stay zero.
        const int64_t end = std::min<int64_t>(start + numFrames, information.frames);
        if (start < 0)
        {
            // Frames before the start read as zeros too.
            const auto skip = std::min<int64_t>(-start, numFrames);
            // For start = -30 and 100 frames, skip is 30 and the remaining 70 are read from frame
            // 0 into the buffer from index 30 on. If the request ends before frame 0, there is
            // nothing to read.
            float* shifted[2] = { destination[0] + skip, numChannels > 1 ? destination[1] + skip : nullptr };
            return skip >= numFrames ? true : read(0, shifted, numChannels, static_cast<int>(numFrames - skip));
        }
        if (start >= end)
            return true;

        // The decoder runs forwards, so a move is needed when start lies before the held chunk,
        // behind the decoder with no chunk held, or too far ahead to decode up to. With frames
        // 4096 to 8191 held and position 8192, start 5000 is copied at once, 9000 is reached by
        // decoding on, and 100 needs moveTo.
        if (start < chunkStart || (chunkValid() == false && start < position) || start - position > seekAheadFrames())
            if (! moveTo(start))
                return false;

        int64_t at = start;
        while (at < end)
        {
            // Each round either copies what the chunk holds from `at` on or decodes the next
            // chunk. Chunks that end before `at` are decoded and passed over, which is how a short
            // way forward is covered.
            const int64_t chunkEnd = chunkStart + chunkFrames;
            if (at >= chunkStart && at < chunkEnd)
            {
                const auto n = std::min(end, chunkEnd) - at;
                const auto from = static_cast<size_t>(at - chunkStart);
                const auto to = static_cast<size_t>(at - start);
                for (int c = 0; c < numChannels; ++c)
                {
                    const auto& src = chunk[static_cast<size_t>(std::min(c, information.channels - 1))];
                    std::copy(src.begin() + static_cast<std::ptrdiff_t>(from),
                              src.begin() + static_cast<std::ptrdiff_t>(from + static_cast<size_t>(n)),
                              destination[c] + to);
                }
                at += n;
                continue;
            }
            // False means either the end of the stream or a failure; the checks after the loop
            // tell them apart.
            if (! decodeChunk())
                break;
            if (chunkValid() && at < chunkStart)
            {
                // A seek landed past the frame asked for: decode from the start.
                if (! openStreams(false))
                    return false;
            }
        }
        if (failure)
            return false;
        // With exactLength, establishLength checks for damage in its own pass over the stream.
        // Without it nobody has looked yet, so errors met on the way are reported here, after the
        // frames have been copied.
        if (! decodeErrorReason.empty() && limits.exactLength == false)
        {
            fail(ReadErrorKind::damaged, "the audio stream is damaged: " + decodeErrorReason);
            return false;
        }
        return true;
    }

private:
    //--------------------------------------------------------------------------
    bool fail(ReadErrorKind kind, std::string message)
    {
        // Keeps the first cause. What fails afterwards is often a consequence of it and would make
        // a poorer message.
        if (! failure)
            failure = { kind, std::move(message) };
        // The constant result lets callers write return fail(...) in one statement.
        return false;
    }

    // Asked by decodeChunk on each round and by FFmpeg, through interruptCallback, while it waits
    // for input. Relaxed order is enough because the flag is just a signal: nothing here reads
    // other data on the strength of it.
    bool interrupted() const
    {
        return (limits.cancel != nullptr && limits.cancel->load(std::memory_order_relaxed))
               || (limits.timeLimitSeconds > 0.0 && std::chrono::steady_clock::now() > deadline);
    }

    static int interruptCallback(void* opaque) { return static_cast<FfmpegReader*>(opaque)->interrupted() ? 1 : 0; }

    bool failInterrupted()
    {
        // Cancellation is tested first, so a read that was cancelled and is also past its deadline
        // is reported as cancelled.
        if (limits.cancel != nullptr && limits.cancel->load(std::memory_order_relaxed))
            return fail(ReadErrorKind::cancelled, "reading was cancelled");
        return fail(ReadErrorKind::timedOut, "reading took longer than the time limit");
    }

    // A library failure in words: interruption, the system, or the reason the
    // library logged.
    bool failFrom(int code, ReadErrorKind otherwise, const std::string& what)
    {
        // The order of these tests matters: an interruption or a disk error can reach FFmpeg's
        // caller as a code that looks like bad data, and would be blamed on the file's content.
        // AVERROR_EXIT is what FFmpeg returns when the interrupt callback stops it.
        if (interrupted() || code == AVERROR_EXIT)
            return failInterrupted();
        if (source->failed())
            return fail(ReadErrorKind::io, "the file could not be read: " + avErrorText(code));
        // The logged text names the actual problem, while the code often stands for no more than
        // invalid data.
        const auto reason = lastLogReason.empty() ? avErrorText(code) : lastLogReason;
        return fail(otherwise, what + ": " + reason);
    }

    //--------------------------------------------------------------------------
    void closeStreams()
    {
        // These calls accept a pointer that is already null and set it to null afterwards, so this
        // can run on a half-built reader or twice in a row.
        swr_free(&resampler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        if (format != nullptr)
            avformat_close_input(&format);
        // With AVFMT_FLAG_CUSTOM_IO, closing the demuxer leaves the I/O context to its owner, so
        // it is freed here, after the demuxer that uses it. The buffer is taken from the context
        // and not from makeAvio's pointer, because FFmpeg may have replaced it.
        if (avio != nullptr)
        {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
    }

    bool makeAvio()
    {
        // The buffer has to come from av_malloc, as FFmpeg may free or reallocate it. The 0 and
        // the null callback make the context read-only.
        auto* buffer = static_cast<uint8_t*>(av_malloc(avioBufferSize));
        avio = buffer != nullptr ? avio_alloc_context(buffer, avioBufferSize, 0, source.get(), readPacket, nullptr, seekSource)
                                 : nullptr;
        if (avio == nullptr)
        {
            // No context took over the buffer, so it is still ours to free; av_free accepts null.
            av_free(buffer);
            return fail(ReadErrorKind::io, "out of memory");
        }
        return true;
    }

    // Opens the container and the decoder from the first byte; used at open
    // and again to go back in a compressed stream.
    bool openStreams(bool first)
    {
        // When first is false, inputFormat and streamIndex keep their values from the first
        // opening, so the container is not probed and the stream not chosen again. Clearing the
        // log reason keeps an earlier attempt's message out of this one's errors.
        closeStreams();
        lastLogReason.clear();
        source->seek(0, SEEK_SET);

        if (first)
        {
            // Probe through a context of its own, so the one the demuxer gets
            // starts cleanly at the first byte.
            if (! makeAvio())
                return false;
            const AVInputFormat* detected = nullptr;
            const int score = av_probe_input_buffer2(avio, &detected, "", nullptr, 0, static_cast<unsigned>(probeBytes));
            if (interrupted())
                return failInterrupted();
            if (source->failed())
                return fail(ReadErrorKind::io, "the file could not be read");
            // A score below the retry mark is a weak guess that more data might overturn, and a
            // failed probe returns a negative number, which falls below it too.
            if (detected == nullptr || score < AVPROBE_SCORE_RETRY)
                return fail(ReadErrorKind::unsupported, source->size() == 0 ? "the file is empty"
                                                                         : "not a recognised audio format");
            // One demuxer can have several names joined by commas; it passes if one of them is in
            // the list. The same list is given to the demuxer context below, but testing here
            // gives a clearer message.
            if (! av_match_list(detected->name, formatWhitelist, ','))
                return fail(ReadErrorKind::unsupported,
                            std::string("not an audio format we read: ") + detected->long_name);
            inputFormat = detected;
            // The probing context has already read ahead, so it is dropped and the source rewound
            // for a new one.
            closeStreams();
        }
        source->seek(0, SEEK_SET);
        if (! makeAvio())
            return false;

        format = avformat_alloc_context();
        if (format == nullptr)
            return fail(ReadErrorKind::io, "out of memory");
        format->pb = avio;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The demuxer context frees these strings itself, so they have to be copies made by
        // FFmpeg's allocator and not the constants.
        format->format_whitelist = av_strdup(formatWhitelist);
        format->codec_whitelist = av_strdup(codecWhitelist);
        format->protocol_whitelist = av_strdup("none");
        format->io_open = refuseOpen;
        format->probesize = probeBytes;
        format->format_probesize = static_cast<int>(probeBytes);
        format->max_analyze_duration = analyzeMicroseconds;
        format->max_streams = 64;
        format->interrupt_callback = { interruptCallback, this };

        AVDictionary* options = nullptr;
        const int opened = avformat_open_input(&format, nullptr, inputFormat, &options);
        av_dict_free(&options);
        if (opened < 0)
        {
            format = nullptr; // freed by avformat_open_input
            return failFrom(opened, ReadErrorKind::damaged, "the file's header is damaged");
        }
        // Has to be taken before avformat_find_stream_info reads on. For PCM in one piece this is
        // where the samples begin, and establishLength works out the frame count from it.
        headerEnd = avio_tell(avio);

        const int found = avformat_find_stream_info(format, nullptr);
        if (found < 0)
            return failFrom(found, ReadErrorKind::damaged, "the file's streams cannot be read");

        if (first)
        {
            const AVCodec* codec = nullptr;
            streamIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
            if (streamIndex < 0)
            {
                if (interrupted())
                    return failInterrupted();
                // Separates a file that has audio in an unknown codec from one that has no audio
                // stream.
                if (streamIndex == AVERROR_DECODER_NOT_FOUND)
                    return fail(ReadErrorKind::unsupported, "its audio is in a codec we do not read");
                return fail(ReadErrorKind::unsupported, "the file holds no audio");
            }
        }
        // The index dates from the first opening; fewer streams now mean that the bytes are no
        // longer the same.
        if (streamIndex >= static_cast<int>(format->nb_streams))
            return fail(ReadErrorKind::damaged, "the file changed while it was read");
        stream = format->streams[streamIndex];

        // The list is checked against the decoder's name, not the codec's: an MP3 stream, for
        // example, may be decoded by mp3float.
        const auto* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec == nullptr || ! inList(codecWhitelist, codec->name))
            return fail(ReadErrorKind::unsupported, std::string("its audio is in a codec we do not read: ")
                                                        + avcodec_get_name(stream->codecpar->codec_id));
        if (! first)
            for (unsigned i = 0; i < format->nb_streams; ++i)
                if (static_cast<int>(i) != streamIndex)
                    format->streams[i]->discard = AVDISCARD_ALL;

        const auto channels = stream->codecpar->ch_layout.nb_channels;
        if (channels < 1 || channels > hardChannelLimit)
            return fail(ReadErrorKind::damaged, "the header claims " + std::to_string(channels) + " channels");
        // With acceptWiderFiles a six-channel file is opened all the same, and the first two
        // channels are delivered.
        if (channels > limits.maxChannels && ! limits.acceptWiderFiles)
            return fail(ReadErrorKind::tooManyChannels, "it has " + std::to_string(channels)
                                                            + " channels; at most " + std::to_string(limits.maxChannels)
                                                            + " are read");
        const auto rate = stream->codecpar->sample_rate;
        if (rate < 8000 || rate > 384000)
            return fail(ReadErrorKind::damaged, "the header claims a sample rate of " + std::to_string(rate)
                                                    + " Hz; 8000 to 384000 are read");

        // Returning early from here on needs no clean-up: closeStreams frees whatever exists at
        // the next opening or in the destructor.
        decoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (decoder == nullptr || packet == nullptr || frame == nullptr)
            return fail(ReadErrorKind::io, "out of memory");
        if (avcodec_parameters_to_context(decoder, stream->codecpar) < 0)
            return fail(ReadErrorKind::damaged, "the audio stream's parameters are invalid");
        decoder->pkt_timebase = stream->time_base;
        // lastLogReason belongs to one thread, so a message from a worker thread would not reach
        // the error text.
        decoder->thread_count = 1;
        // Makes decoders check checksums and the bitstream's form, so that damage comes back as an
        // error that noteDecodeError can record.
        decoder->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM;
        // A request that the decoder may ignore; storeFrame converts whatever other format
        // arrives.
        decoder->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
        AVDictionary* codecOptions = nullptr;
        av_dict_set(&codecOptions, "codec_whitelist", codecWhitelist, 0);
        const int codecOpened = avcodec_open2(decoder, codec, &codecOptions);
        av_dict_free(&codecOptions);
        if (codecOpened < 0)
            return failFrom(codecOpened, ReadErrorKind::damaged, "the audio stream cannot be decoded");

        // MP4's edit list gives the exact length, but FFmpeg only trims the
        // priming at the start: the encoder's padding at the end is cut here.
        // Likewise Vorbis in Ogg, whose last granule position is the length
        // but whose last packet FFmpeg does not always cut to it.
        endCap = std::numeric_limits<int64_t>::max();
        // The demuxer's name is a list that contains "mov", hence the search within it. PCM has no
        // encoder padding and is left out.
        const bool movCompressed = std::strstr(format->iformat->name, "mov") != nullptr && ! isPcm(stream->codecpar->codec_id);
        const bool oggVorbis = std::strcmp(format->iformat->name, "ogg") == 0 && stream->codecpar->codec_id == AV_CODEC_ID_VORBIS;
        if (movCompressed || oggVorbis)
        {
            const auto declared = declaredFrames();
            if (declared > 0)
                endCap = declared;
        }

        // A new decoder stands at frame 0 with nothing decoded. Lengths, the failure and noted
        // decode errors are not reset here, as they concern the reader and not this one opening.
        position = 0;
        chunkStart = 0;
        chunkFrames = 0;
        demuxerDone = false;
        decoderDone = false;
        positionFromPts = false;
        return true;
    }

    //--------------------------------------------------------------------------
    bool checkStream()
    {
        const auto* par = stream->codecpar;
        const auto* descriptor = avcodec_descriptor_get(par->codec_id);
        pcm = isPcm(par->codec_id);
        // Where the samples follow the header in one piece, their length is
        // the header's and the file's size, and any frame is a seek away.
        const std::string demuxer = format->iformat->name;
        contiguousPcm = pcm && (demuxer == "wav" || demuxer == "w64" || demuxer == "aiff");

        information.codec = decoder->codec->name;
        information.lossy = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0;
        information.fileChannels = par->ch_layout.nb_channels;
        // Two channels at most are delivered; fileChannels keeps the real count, which storeFrame
        // needs to check and convert frames.
        information.channels = std::min(information.fileChannels, 2);
        information.sampleRate = par->sample_rate;
        information.floatingPoint = par->codec_id == AV_CODEC_ID_PCM_F32LE || par->codec_id == AV_CODEC_ID_PCM_F32BE
                                    || par->codec_id == AV_CODEC_ID_PCM_F64LE || par->codec_id == AV_CODEC_ID_PCM_F64BE;
        // The raw value is the true precision where the decoder's samples are wider than the
        // source's; the coded size is the fallback. For lossy and floating-point audio the field
        // is left alone, since it would say little.
        if (! information.lossy && ! information.floatingPoint)
            information.bitsPerSample = par->bits_per_raw_sample > 0 ? par->bits_per_raw_sample : par->bits_per_coded_sample;
        information.container = containerName();

        if (contiguousPcm)
        {
            const int bits = av_get_bits_per_sample(par->codec_id);
            // A stereo frame of 24 bits must be 2 * 24 / 8 = 6 bytes. Later length calculations
            // divide by block_align, so a header that disagrees, or gives 0, is refused before
            // that.
            if (par->bits_per_coded_sample <= 0 || bits <= 0 || bits > 64 || par->block_align <= 0
                || par->block_align != par->ch_layout.nb_channels * bits / 8)
                return fail(ReadErrorKind::damaged, "the header's sample size is invalid: "
                                                        + std::to_string(par->bits_per_coded_sample) + " bits, "
                                                        + std::to_string(par->block_align) + " bytes a frame");
            blockAlign = par->block_align;
            const auto aiff = aiffHeaderFacts(*source);
            if (aiff.isAiff && (aiff.sampleSize < 1 || aiff.sampleSize > 64))
                return fail(ReadErrorKind::damaged, "the header's sample size is invalid: "
                                                        + std::to_string(aiff.sampleSize) + " bits");
            if (aiff.isAiff && ! aiff.hasSound)
                return fail(ReadErrorKind::damaged, "the file holds no sound data: no SSND chunk");
        }
        else if (information.bitsPerSample < 0 || information.bitsPerSample > 64)
            return fail(ReadErrorKind::damaged, "the header's sample size is invalid");
        return true;
    }

    // FFmpeg uses one demuxer for WAV and RF64, so the first four bytes decide between them, and
    // for MP4 files the codec gives the more telling name. Matroska and MP4 are searched for with
    // find because their demuxer names are lists.
    std::string containerName() const
    {
        const std::string name = format->iformat->name;
        const auto id = stream->codecpar->codec_id;
        if (name == "wav")
        {
            int64_t n = 0;
            const auto* head = source->peek(n);
            if (n >= 4 && (std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0))
                return "RF64";
            return "WAV";
        }
        if (name == "w64")
            return "W64";
        if (name == "aiff")
            return "AIFF";
        if (name == "flac")
            return "FLAC";
        if (name == "mp3")
            return "MP3";
        if (name == "caf")
            return "CAF";
        if (name == "asf")
            return "WMA";
        if (name == "avi")
            return "AVI";
        if (name == "ogg")
            return id == AV_CODEC_ID_OPUS ? "Opus" : id == AV_CODEC_ID_FLAC ? "Ogg FLAC" : "Ogg Vorbis";
        if (name.find("matroska") != std::string::npos)
            return "Matroska";
        if (name.find("mov") != std::string::npos)
            return id == AV_CODEC_ID_AAC ? "AAC" : id == AV_CODEC_ID_ALAC ? "ALAC" : "MP4";
        return name;
    }

    // Copies everything out of FFmpeg's structures, since a reopening frees them. The container's
    // tags come first and so win over the stream's.
    void readMetadata()
    {
        auto& m = information.metadata;
        addTags(m, format->metadata);
        addTags(m, stream->metadata);
        for (unsigned i = 0; i < format->nb_chapters; ++i)
        {
            const auto* c = format->chapters[i];
            Chapter chapter;
            // Chapter times count in units of their own time base: 90000 in a base of 1/1000 is
            // 90.0 seconds.
            chapter.startSeconds = static_cast<double>(c->start) * av_q2d(c->time_base);
            chapter.endSeconds = static_cast<double>(c->end) * av_q2d(c->time_base);
            if (const auto* title = av_dict_get(c->metadata, "title", nullptr, 0))
                chapter.title = title->value;
            m.chapters.push_back(std::move(chapter));
        }
        for (unsigned i = 0; i < format->nb_streams; ++i)
        {
            const auto* s = format->streams[i];
            // Cover art appears as a stream with its one packet stored in attached_pic; other
            // streams, and covers without data, are passed over.
            if ((s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || s->attached_pic.size <= 0)
                continue;
            Picture picture;
            picture.mimeType = mimeOf(s->codecpar->codec_id);
            if (const auto* title = av_dict_get(s->metadata, "title", nullptr, 0))
                picture.description = title->value;
            const auto* comment = av_dict_get(s->metadata, "comment", nullptr, 0);
            picture.type = pictureTypeOf(comment != nullptr ? comment->value : nullptr);
            picture.data.assign(s->attached_pic.data, s->attached_pic.data + s->attached_pic.size);
            m.pictures.push_back(std::move(picture));
        }
    }

    //--------------------------------------------------------------------------
    // Frames the header declares, or -1 where it declares none or only an
    // estimate (a bit-rate guess is no claim to hold a file to).
    int64_t declaredFrames() const
    {
        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        {
            if (format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
                return -1;
            auto duration = stream->duration;
            // A start time past zero is the encoder delay the decoder skips
            // (MP3's LAME header): not part of the audio's length.
            if (stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0 && stream->start_time < duration)
                duration -= stream->start_time;
            // With a time base of 1/44100, a duration of 442105 and a start of 1105 leave 441000
            // frames. In a base of 1/14112000, 141120000 units are likewise 441000 frames at 44100
            // Hz.
            return av_rescale_q(duration, stream->time_base, AVRational{ 1, stream->codecpar->sample_rate });
        }
        return -1;
    }

    int64_t cutFrames() const
    {
        // No limit is expressed as the largest number, so callers can take a minimum without a
        // special case. Ten seconds at 44100 Hz give 441000.
        if (limits.maxSeconds <= 0.0)
            return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(std::llround(limits.maxSeconds * information.sampleRate));
    }

    // How far short of the header's claim a complete stream may end: the
    // codec's own delay, which some headers count and some do not.
    int64_t allowedShortfall() const
    {
        const auto id = stream->codecpar->codec_id;
        if (id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC || id == AV_CODEC_ID_WAVPACK)
            return 0;
        // Some codecs leave frame_size at 0, and 1152 then stands in. With frames of 1024 or 1152
        // samples and no declared padding the allowance is 2 * 1152 = 2304 frames; the lossless
        // codecs above get none.
        const int frameSize = std::max(stream->codecpar->frame_size, 1152);
        return 2 * frameSize + stream->codecpar->initial_padding + stream->codecpar->trailing_padding;
    }

    std::string shortfallMessage(int64_t declared, int64_t got) const
    {
        return "the header declares " + describeSeconds(static_cast<double>(declared) / information.sampleRate)
               + " of audio but the file holds " + describeSeconds(static_cast<double>(got) / information.sampleRate)
               + ": " + std::to_string(declared - got) + " frames are missing";
    }

    bool establishLength()
    {
        // There are three ways to the length: by arithmetic for PCM in one piece, from the header
        // when the caller does not ask for the exact length, and otherwise by decoding the stream
        // once to its end or just past the limit.
        const int64_t cut = cutFrames();
        int64_t declared = declaredFrames();
        if (contiguousPcm)
        {
            const int64_t dataStart = std::max<int64_t>(headerEnd, 0);
            // A file of 176444 bytes with samples from byte 44 and 4 bytes a frame has 44100
            // frames. A last incomplete frame is dropped by the division.
            const int64_t available = std::max<int64_t>(source->size() - dataStart, 0) / blockAlign;
            if (available == 0)
                return fail(ReadErrorKind::damaged, "the file holds no sound data");
            int64_t frames = available;
            // The claim in the RIFF header replaces the demuxer's figure. It also keeps chunks
            // that follow the samples from being read as sound, because `available` runs to the
            // end of the file.
            if (const auto riffBytes = declaredRiffDataBytes(*source); riffBytes >= 0)
                declared = riffBytes / blockAlign;
            if (declared >= 0)
            {
                if (declared > available)
                    return fail(ReadErrorKind::truncated, shortfallMessage(declared, available));
                frames = declared;
            }
            // Without refuseLonger a file past the limit is accepted and simply ends at the cut.
            if (limits.refuseLonger && frames > cut)
                return fail(ReadErrorKind::tooLong, "it lasts " + describeSeconds(static_cast<double>(frames) / information.sampleRate)
                                                        + "; at most " + describeSeconds(limits.maxSeconds) + " are read");
            information.frames = std::min(frames, cut);
            return true;
        }

        int64_t estimate = declared;
        // The container's overall duration is in microseconds: 2,500,000 at 48000 Hz gives 120000
        // frames.
        if (estimate < 0 && format->duration != AV_NOPTS_VALUE && format->duration > 0)
            estimate = av_rescale(format->duration, stream->codecpar->sample_rate, AV_TIME_BASE);
        // Without any length in the header the file is decoded once all the same:
        // a caller needs to know where it ends.
        if (! limits.exactLength && estimate > 0)
        {
            const int64_t frames = estimate;
            if (limits.refuseLonger && frames > cut)
                return fail(ReadErrorKind::tooLong, "it lasts " + describeSeconds(static_cast<double>(frames) / information.sampleRate)
                                                        + "; at most " + describeSeconds(limits.maxSeconds) + " are read");
            // A claim is not trusted for the output's length: decoding stops
            // where the stream ends, whatever the header says.
            information.frames = std::min(frames, cut);
            // This is the declared length and not the estimate: when it is -1, decodeChunk takes
            // an early end as the real length instead of a truncated file.
            claimed = declared;
            return true;
        }

        // Decode once: the length is what the stream really holds, and damage
        // or a missing end is found before the caller reads anything.
        const int64_t stopAt = cut == std::numeric_limits<int64_t>::max() ? cut : cut + 1;
        int64_t total = 0;
        // The decoded samples are not used, just the growth of position. information.frames is
        // still 0 here, so establishing() holds and decodeChunk does not stop at a length. One
        // frame past the cut is enough to know that the file is longer.
        while (total < stopAt)
        {
            if (! decodeChunk())
                break;
            total = position;
        }
        if (failure)
            return false;
        total = std::min(total, position);
        if (total >= stopAt)
        {
            if (limits.refuseLonger)
                return fail(ReadErrorKind::tooLong, "it lasts longer than " + describeSeconds(limits.maxSeconds));
        }
        else
        {
            // Tested before damage, because a file that was cut off often ends in a decoding error
            // too, and the missing length is the better explanation.
            if (declared > 0 && total < declared - allowedShortfall())
                return fail(ReadErrorKind::truncated, shortfallMessage(declared, total));
            if (! decodeErrorReason.empty())
                return fail(ReadErrorKind::damaged, "the audio stream is damaged: " + decodeErrorReason);
            if (total == 0)
                return fail(ReadErrorKind::damaged, "the audio stream holds no decodable audio");
        }
        // A length above 0 also ends the establishing() state, so the decodeChunk calls that
        // follow stop at it.
        information.frames = std::min(total, cut);
        // Back to the start for the caller's reads.
        return openStreams(false);
    }

    //--------------------------------------------------------------------------
    bool chunkValid() const { return chunkFrames > 0; }

    // Beyond this many frames ahead of the decoder, PCM seeks instead of
    // decoding its way there.
    int64_t seekAheadFrames() const
    {
        // Four seconds are 176400 frames at 44100 Hz. Other streams get the largest number, so
        // they go forwards by decoding alone.
        return contiguousPcm ? static_cast<int64_t>(information.sampleRate) * 4 : std::numeric_limits<int64_t>::max();
    }

    // Goes to start or somewhere before it; read() then decodes forwards to the frame it wants.
    // Streams that are not PCM in one piece, and PCM whose seek fails, begin again at frame 0.
    bool moveTo(int64_t start)
    {
        if (contiguousPcm)
        {
            // PCM: each frame's byte position is known, so a seek lands exactly;
            // the packet's time stamp says where.
            const auto ts = av_rescale_q(start, AVRational{ 1, stream->codecpar->sample_rate }, stream->time_base)
                            + (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0);
            // The backward flag asks for a landing at or before the frame, as frames that were
            // jumped over could not be reached by going forwards.
            if (av_seek_frame(format, streamIndex, ts, AVSEEK_FLAG_BACKWARD) >= 0)
            {
                // Drops what the decoder still holds from before the seek, which would otherwise
                // come out under the new position.
                avcodec_flush_buffers(decoder);
                chunkFrames = 0;
                chunkStart = 0;
                position = 0; // until the first packet's time stamp says where the seek landed
                demuxerDone = false;
                decoderDone = false;
                positionFromPts = true;
                return true;
            }
        }
        // Decoding again from the start meets the same damage and notes it anew, so the old note
        // is dropped.
        decodeErrorReason.clear();
        return openStreams(false);
    }

    // Decodes the next frames into `chunk`; false at the end of the stream or
    // on failure (then `failure` is set).
    bool decodeChunk()
    {
        // Each round first asks the decoder for a frame; when it wants input, a packet is read and
        // sent, and the round starts over. One packet may yield several frames or none, so the two
        // steps are not paired.
        for (;;)
        {
            if (interrupted())
                return failInterrupted();
            // Spares decoding what lies past a cut or the known end; while the length is being
            // established there is no such end yet.
            if (position >= information.frames && information.frames > 0 && ! establishing())
                return false;
            if (position >= endCap)
            {
                chunkFrames = 0;
                chunkStart = position;
                return false;
            }

            int ret = decoderDone ? AVERROR_EOF : avcodec_receive_frame(decoder, frame);
            if (ret == 0)
            {
                const bool stored = storeFrame();
                av_frame_unref(frame);
                if (! stored)
                    return false;
                // A frame can turn out empty, for instance when it lies wholly past endCap; it is
                // passed over so that true means there is something to copy.
                if (chunkFrames > 0)
                    return true;
                continue;
            }
            if (ret == AVERROR_EOF)
            {
                decoderDone = true;
                chunkFrames = 0;
                chunkStart = position;
                // With a claim of 441000 frames and an allowance of 2304, a stream that ends
                // before frame 438696 is truncated and a later end is accepted. A cut below the
                // claim counts as complete once it is reached.
                if (! establishing() && claimed > 0 && position < claimed - allowedShortfall() && position < information.frames)
                    return fail(ReadErrorKind::truncated, shortfallMessage(claimed, position));
                // Only an estimate was known: now the real end is.
                if (! establishing() && claimed <= 0 && position < information.frames && ! limits.exactLength)
                    information.frames = position;
                return false;
            }
            if (ret != AVERROR(EAGAIN))
            {
                noteDecodeError(ret);
                // A bad packet is noted and decoding goes on with the next one. The count runs
                // over the reader's whole life, together with errors from sending packets, and
                // past 1000 the stream is given up.
                if (++decodeErrors > 1000)
                    return fail(ReadErrorKind::damaged, "the audio stream is damaged: " + decodeErrorReason);
                continue;
            }

            if (demuxerDone)
            {
                // The decoder wants input but none is left: drain it.
                avcodec_send_packet(decoder, nullptr);
                continue;
            }
            lastLogReason.clear();
            ret = av_read_frame(format, packet);
            if (ret < 0)
            {
                if (ret == AVERROR_EXIT || interrupted())
                    return failInterrupted();
                if (source->failed())
                    return fail(ReadErrorKind::io, "the file could not be read: " + avErrorText(ret));
                // A demuxer error short of the file's end is noted as damage, but then handled as
                // the end, so the frames decoded up to here still come out.
                if (ret != AVERROR_EOF && ! avio_feof(avio))
                    noteDecodeError(ret);
                // The null packet sent next tells the decoder that no more input comes, so that it
                // hands out the frames it still holds back.
                demuxerDone = true;
                avcodec_send_packet(decoder, nullptr);
                continue;
            }
            if (packet->stream_index != streamIndex)
            {
                av_packet_unref(packet);
                continue;
            }
            // The first packet after a seek tells where the seek landed. In a time base of 1/48000
            // with a start of 0, a time stamp of 96000 puts position at frame 96000 for 48 kHz.
            if (positionFromPts && packet->pts != AV_NOPTS_VALUE)
            {
                const auto startTs = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
                position = av_rescale_q(packet->pts - startTs, stream->time_base, AVRational{ 1, stream->codecpar->sample_rate });
                chunkStart = position;
                positionFromPts = false;
            }
            else if (positionFromPts)
            {
                // Without a time stamp the landing place is unknown, and counting on from a wrong
                // position would deliver the wrong frames; so the stream is opened again from
                // frame 0, where the position is certain.
                av_packet_unref(packet);
                positionFromPts = false;
                if (! openStreams(false))
                    return false;
                continue;
            }
            lastLogReason.clear();
            ret = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (ret < 0 && ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
            {
                noteDecodeError(ret);
                if (++decodeErrors > 1000)
                    return fail(ReadErrorKind::damaged, "the audio stream is damaged: " + decodeErrorReason);
            }
        }
    }

    // information.frames stays 0 until establishLength sets it, so 0 marks the pass that finds the
    // length.
    bool establishing() const { return information.frames == 0 && ! failure; }

    void noteDecodeError(int code)
    {
        // Keeps the first error, which is closest to where the damage begins.
        if (decodeErrorReason.empty())
            decodeErrorReason = lastLogReason.empty() ? avErrorText(code) : lastLogReason;
    }

    bool storeFrame()
    {
        // Cuts the frame at endCap: at position 440320 with an endCap of 441000, 680 of 1024
        // samples are kept. Past endCap n is 0 and the chunk stays empty.
        const int n = static_cast<int>(std::min<int64_t>(frame->nb_samples, std::max<int64_t>(endCap - position, 0)));
        chunkStart = position;
        chunkFrames = 0;
        if (n <= 0)
            return true;
        const int fileChannels = information.fileChannels;
        // The header's channel count and rate are what info() has promised and what the resampler
        // is set up for, so a change midway cannot be followed.
        if (frame->ch_layout.nb_channels != fileChannels || frame->sample_rate != stream->codecpar->sample_rate)
            return fail(ReadErrorKind::damaged, "the audio stream changes its channels or rate midway");

        const int channels = information.channels;
        // The buffers grow but do not shrink, so their size can exceed the frames held;
        // chunkFrames is the valid count.
        for (int c = 0; c < channels; ++c)
            if (chunk[static_cast<size_t>(c)].size() < static_cast<size_t>(n))
                chunk[static_cast<size_t>(c)].resize(static_cast<size_t>(n));

        const auto fmt = static_cast<AVSampleFormat>(frame->format);
        if (fmt == AV_SAMPLE_FMT_FLTP)
        {
            for (int c = 0; c < channels; ++c)
            {
                const auto* src = reinterpret_cast<const float*>(frame->extended_data[c]);
                std::copy(src, src + n, chunk[static_cast<size_t>(c)].begin());
            }
        }
        else
        {
            // One converter serves all frames of the same sample format and is rebuilt when the
            // format changes or after closeStreams has freed it.
            if (resampler == nullptr || fmt != resamplerFormat)
            {
                swr_free(&resampler);
                // Sample format only: same layout, same rate; the first
                // channels are taken from the planar output.
                AVChannelLayout layout;
                av_channel_layout_default(&layout, fileChannels);
                if (swr_alloc_set_opts2(&resampler, &layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate, &layout, fmt,
                                        frame->sample_rate, 0, nullptr) < 0
                    || swr_init(resampler) < 0)
                    return fail(ReadErrorKind::damaged, "the audio stream's sample format cannot be converted");
                resamplerFormat = fmt;
            }
            // The converter writes a plane for each channel of the file. Of six channels, 0 and 1
            // go straight into chunk and 2 to 5 into these spare planes, which are not read.
            converted.resize(static_cast<size_t>(fileChannels));
            std::vector<uint8_t*> outputs(static_cast<size_t>(fileChannels));
            for (int c = 0; c < fileChannels; ++c)
            {
                auto& plane = c < channels ? chunk[static_cast<size_t>(c)] : converted[static_cast<size_t>(c)];
                if (plane.size() < static_cast<size_t>(n))
                    plane.resize(static_cast<size_t>(n));
                outputs[static_cast<size_t>(c)] = reinterpret_cast<uint8_t*>(plane.data());
            }
            const int got = swr_convert(resampler, outputs.data(), n, const_cast<const uint8_t**>(frame->extended_data), n);
            // The rate is unchanged, so n samples in must give n out; another count would put
            // later frames out of step with position.
            if (got != n)
                return fail(ReadErrorKind::damaged, "the audio stream's samples cannot be converted");
        }

        // The decoder itself can hand out NaN from a damaged stream.
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
            {
                auto& x = chunk[static_cast<size_t>(c)][static_cast<size_t>(i)];
                if (! std::isfinite(x))
                    x = 0.0f;
            }
        // Set last, so a failed conversion leaves an empty chunk. From here position = chunkStart
        // + chunkFrames, which read() relies on.
        chunkFrames = n;
        position += n;
        return true;
    }

    //--------------------------------------------------------------------------
    std::unique_ptr<ByteSource> source;
    ReadLimits limits;
    AudioInfo information;
    ReadError failure;
    std::chrono::steady_clock::time_point deadline{};

    AVIOContext* avio = nullptr;
    AVFormatContext* format = nullptr;
    // Points to FFmpeg's own static description of the format, so it is not freed and stays valid
    // across reopenings.
    const AVInputFormat* inputFormat = nullptr;
    // Belongs to `format`; openStreams fetches it anew for each demuxer context.
    AVStream* stream = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* resampler = nullptr;
    AVSampleFormat resamplerFormat = AV_SAMPLE_FMT_NONE;
    int streamIndex = -1;
    int64_t headerEnd = 0;
    bool pcm = false;
    bool contiguousPcm = false;
    // Bytes in one frame across all channels; set for PCM in one piece and 0 otherwise.
    int blockAlign = 0;
    // -1 means no claim. Set when the length is taken from the header without decoding the stream.
    int64_t claimed = -1;
    int64_t endCap = std::numeric_limits<int64_t>::max(); // frames past this are the encoder's padding // the header's length, held to when reading without the exact pass

    int64_t position = 0;   // frames decoded so far (the end of `chunk`)
    int64_t chunkStart = 0; // frame index of chunk[.][0]
    int chunkFrames = 0;
    bool demuxerDone = false;
    bool decoderDone = false;
    // True between a PCM seek and the first packet after it, while position is a placeholder.
    bool positionFromPts = false;
    int decodeErrors = 0;
    std::string decodeErrorReason;
    std::vector<float> chunk[2];
    std::vector<std::vector<float>> converted;
};

std::unique_ptr<AudioFileReader> openFrom(std::unique_ptr<ByteSource> source, const ReadLimits& limits, ReadError& error)
{
    initialiseLibraries();
    auto reader = std::make_unique<FfmpegReader>(std::move(source), limits);
    if (! reader->open())
    {
        // The error has to be copied before the return, which destroys the reader that holds it.
        error = reader->error();
        if (! error)
            error = { ReadErrorKind::damaged, "the file cannot be read" };
        return nullptr;
    }
    error = {};
    return reader;
}

} // namespace

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, const ReadLimits& limits, ReadError& error)
{
    FileStatus status {};
    if (statPath(path, status) != 0)
    {
        error = errno == ENOENT || errno == ENOTDIR ? ReadError{ ReadErrorKind::notFound, "no such file" }
                                                    : ReadError{ ReadErrorKind::cannotOpen, std::strerror(errno) };
        return nullptr;
    }
    // Tested by name before opening, so that a folder gets a message of its own.
    if (S_ISDIR(status.st_mode))
    {
        error = { ReadErrorKind::cannotOpen, "it is a folder" };
        return nullptr;
    }
    const int fd = openForReading(path);
    if (fd < 0)
    {
        error = { ReadErrorKind::cannotOpen, std::strerror(errno) };
        return nullptr;
    }
    // Asks the open descriptor again, because the path may have come to name something else since
    // the first check; the size used from here on is this one too.
    FileStatus opened {};
    if (statFile(fd, opened) != 0 || ! S_ISREG(opened.st_mode))
    {
        // No FileSource has taken over the descriptor yet, so this path has to close it. After the
        // last statement of this function the source does.
        closeFile(fd);
        error = { ReadErrorKind::cannotOpen, "not a regular file" };
        return nullptr;
    }
    return openFrom(std::make_unique<FileSource>(fd, static_cast<int64_t>(opened.st_size)), limits, error);
}

std::unique_ptr<AudioFileReader> AudioFileReader::openMemory(const uint8_t* bytes, size_t size, const ReadLimits& limits,
                                                             ReadError& error)
{
    return openFrom(std::make_unique<MemorySource>(bytes, size), limits, error);
}

// The list ends with a null pointer, so callers can walk it without a count. Entries are lower
// case with their dot. Opening does not consult it: the format is recognised from the content.
const char* const* readableExtensions() noexcept
{
    static const char* const extensions[] = { ".wav", ".wave", ".bwf", ".rf64", ".w64", ".aif", ".aiff", ".aifc",
                                              ".flac", ".ogg", ".oga", ".opus", ".mp3", ".m4a", ".mp4", ".m4b",
                                              ".mov", ".mkv", ".mka", ".webm", ".wma", ".asf",
                                              ".caf", ".avi", nullptr };
    return extensions;
}

} // namespace kvm::io
