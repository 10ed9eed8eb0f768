#pragma once

// Reading audio files: opening and checking a file, decoding it to float
// frames (gapless, bounded in time and memory), and its tags, chapters and
// pictures. Plain C++ over FFmpeg's libraries; never includes framework,
// editor or wrapper types, so the plug-in, the app, kvmaster and the fuzz
// targets all read through it.

#include "io/AudioMetadata.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace kvm::io
{

enum class ReadErrorKind
{
    none,
    notFound,        // no such file
    cannotOpen,      // exists but cannot be opened (permissions, a folder)
    unsupported,     // not an audio file, or a format or codec we do not read
    damaged,         // the header or the stream is corrupt (what is wrong is in the message)
    truncated,       // the file ends before its header says it should
    tooManyChannels, // more channels than the caller takes
    tooLong,         // longer than the caller's limit allows
    cancelled,       // the caller's cancel flag was set
    timedOut,        // the caller's time limit ran out
    io               // the system failed to read the file
};

struct ReadError
{
    ReadErrorKind kind = ReadErrorKind::none;
    std::string message; // one line for the user: what is wrong, without the path

    explicit operator bool() const noexcept { return kind != ReadErrorKind::none; }
};

// What a caller will accept and how much work it allows.
struct ReadLimits
{
    int maxChannels = 2;             // files with more are refused (tooManyChannels)...
    bool acceptWiderFiles = false;   // ...unless this is set: then the first two channels are read
    double maxSeconds = 0.0;         // 0: the whole file; else only the first maxSeconds are decoded
    bool refuseLonger = false;       // with maxSeconds: a longer file is refused (tooLong) instead of cut
    bool exactLength = true;         // decode once at open, so info().frames is exact and damage is found up front
                                     // (PCM in WAV, AIFF, W64 needs no pass: its header is checked against the size;
                                     // a compressed file whose header gives no length is decoded once all the same)
    double timeLimitSeconds = 0.0;   // 0: none; else open and every read give up after this much wall time
    const std::atomic<bool>* cancel = nullptr; // polled while decoding
};

struct AudioInfo
{
    std::string container;  // short format name as users know it: "WAV", "RF64", "AIFF", "FLAC", "Ogg Vorbis", "Opus", "MP3", "AAC", "ALAC", ...
    std::string codec;      // the decoder's name ("pcm_s24le", "flac", "mp3float", "opus", "aac", ...)
    bool lossy = false;
    int fileChannels = 0;   // channels in the file
    int channels = 0;       // channels read: 1 or 2
    double sampleRate = 0.0;
    int64_t frames = 0;     // exact with ReadLimits::exactLength (and cut to maxSeconds); else the header's claim
                            // (where the header has only an estimate, it becomes the real length once a read reaches the end)
    int bitsPerSample = 0;  // of integer PCM and lossless sources; 0 for lossy and float
    bool floatingPoint = false;
    Metadata metadata;      // tags, chapters and pictures as the file carries them
};

// One opened file. Not thread-safe: one thread at a time reads it.
class AudioFileReader
{
public:
    // Opens and checks `path` (UTF-8). Nothing is decoded past what the
    // checks need, unless `limits.exactLength`. Returns null with `error` set.
    static std::unique_ptr<AudioFileReader> open(const std::string& path, const ReadLimits& limits, ReadError& error);

    // The same over bytes in memory (for fuzzing and tests); `bytes` must
    // outlive the reader.
    static std::unique_ptr<AudioFileReader> openMemory(const uint8_t* bytes, size_t size, const ReadLimits& limits,
                                                       ReadError& error);

    virtual ~AudioFileReader() = default;

    virtual const AudioInfo& info() const noexcept = 0;

    // Reads `numFrames` frames from frame `start` into `numChannels` (1 or 2)
    // arrays; a mono file fills both of two. Frames past the end read as
    // zeros. Any start is allowed: reading on from where the last read ended
    // is the fast path. False on failure, with error() set; a stream found
    // damaged or short while reading is a failure too.
    virtual bool read(int64_t start, float* const* destination, int numChannels, int numFrames) = 0;

    virtual const ReadError& error() const noexcept = 0;
};

// Extensions (lower case, with the dot) of the formats the reader opens, for
// file choosers: ".wav", ".flac", ".mp3", ".opus", ".m4a", ...
const char* const* readableExtensions() noexcept;

} // namespace kvm::io
