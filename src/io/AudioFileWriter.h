#pragma once

// Writing audio files: the formats we deliver (WAV/RF64, FLAC, AIFF, MP3,
// Opus, AAC in M4A) through FFmpeg's encoders and muxers, with the tags,
// chapters and pictures of a Metadata in each format's own form. A file is
// written under a hidden name beside its destination and moved over it only
// once complete and on disk, so a failed or interrupted write leaves the old
// file as it was. Plain C++; no framework types.

#include "io/AudioMetadata.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kvm::io
{

enum class FileFormat { wav, flac, aiff, mp3, opus, aac };

// Names as --format takes them: "wav", "flac", "aiff", "mp3", "opus", "aac".
// Extensions (with the dot, any case): ".wav", ".flac", ".aif", ".aiff",
// ".mp3", ".opus", ".m4a"; false for anything else. A WAV that outgrows
// 4 GB is written as RF64 under the same name.
const char* formatName(FileFormat format) noexcept;
bool formatFromName(const std::string& name, FileFormat& format);
bool formatFromExtension(const std::string& extension, FileFormat& format);
bool isLossy(FileFormat format) noexcept;

struct EncodeSettings
{
    FileFormat format = FileFormat::wav;
    double sampleRate = 44100.0;
    int channels = 2;         // 1 or 2
    int bits = 24;            // WAV, AIFF: 16, 24 or 32 (32 is float); FLAC: 16 or 24; ignored for lossy
    int bitrateKbps = 0;      // lossy: 0 for the format's default (MP3 320, Opus 160, AAC 256)
    int vbrQuality = -1;      // MP3: LAME's -V 0..9 instead of a bit rate; -1 for none
};

struct WriteError
{
    std::string message; // one line for the user
    bool diskFull = false;

    explicit operator bool() const noexcept { return ! message.empty(); }
};

// Float samples are written as they are to float files; for integer files
// they are scaled, rounded to the nearest step and clipped (dither, when
// wanted, is the caller's: it must be added before). NaN is written as 0.
//
// What goes where: WAV has RIFF INFO tags (ISRC as INFO's ISRC) and a
// Broadcast WAV bext chunk when a bext field (originator, description,
// origination_date, ...) is set, no pictures or chapters; AIFF and MP3 have
// ID3v2.4 with APIC pictures and CHAP chapters; FLAC has Vorbis comments and
// picture blocks; Opus has Vorbis comments with METADATA_BLOCK_PICTURE and
// CHAPTERnnn chapters; M4A has iTunes atoms with covr and a chapter track
// (FFmpeg's MP4 muxer has no atom for ISRC, so it is not written there).
// Pictures must be JPEG or PNG. Lossy encoders take only their own rates
// (Opus 48/24/16/12/8 kHz; MP3 at most 48 kHz): create() refuses others with
// a message that says to resample. FFmpeg's own log lines go wherever the
// caller's av_log settings send them.
class AudioFileWriter
{
public:
    // Prepares `destination` (UTF-8): checks the settings against the format
    // and opens the hidden file beside it. Returns null with `error` set.
    static std::unique_ptr<AudioFileWriter> create(const std::string& destination, const EncodeSettings& settings,
                                                   const Metadata& metadata, WriteError& error);

    // Removes the hidden file unless commit() succeeded.
    virtual ~AudioFileWriter() = default;

    // Appends frames: one array per channel of the settings. False with
    // error() set (a full disk among them); the writer is then finished and
    // the hidden file already removed.
    virtual bool write(const float* const* channels, int numFrames) = 0;

    // Finishes the file (encoder flushed, trailer and header written, data
    // on disk) and moves it over the destination, which keeps its file mode
    // when it existed. False with error() set; the destination is then
    // untouched and the hidden file removed.
    virtual bool commit() = 0;

    virtual const WriteError& error() const noexcept = 0;

    // Samples of encoder delay the decoded file starts with beyond what its
    // own gapless information removes (0 where the format carries it). That
    // is 0 for every format written here: MP3 carries delay and padding in
    // its LAME header, Opus its pre-skip and end granule, AAC an MP4 edit
    // list (FFmpeg 5.1 honours that list's start but decodes on to the end
    // of the last 1024-sample frame).
    virtual int64_t encoderDelay() const noexcept = 0;
};

// The scale an integer word length quantises to: 2^(bits-1) steps per unit.
// A float sample x becomes lround(x * 2^(bits-1)) (ties away from zero),
// clipped to the word; NaN becomes 0. 24-bit words go to FFmpeg's PCM and
// FLAC encoders as 32-bit samples with the low 8 bits zero.
int32_t quantise(float sample, int bits) noexcept;

} // namespace kvm::io
