#pragma once

// How files are delivered: format, word length, encoder and rate, and the
// hidden file that takes OUT's place once complete.
#include "render/Failure.h"
#include "render/Setup.h"

#include "io/AudioFileWriter.h"
#include "io/AudioMetadata.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

namespace kvm::render
{

struct OutputPlan
{
    io::FileFormat format = io::FileFormat::wav;
    int bits = 24;          // 16, 24 or 32 (float); 0 for lossy formats
    int bitrateKbps = 0;    // lossy: 0 for the format's default
    int vbrQuality = -1;    // MP3: LAME's VBR quality 0..9 instead of a bit rate
    double rate = 0.0;      // --rate; 0 keeps the input's (Opus: 48 kHz)
    std::string dither;     // --dither: "", "off", "tpdf" or "shaped"
    bool loudnessTags = false;
    std::string formatName; // as --format takes it
    std::string extension;  // with the dot
    // Where each value came from: "--format", "OUT's extension", "profile cd",
    // "default", "input", ...; empty where the value does not apply.
    std::string formatSource, rateSource, bitsSource, bitrateSource;

    bool lossy() const noexcept { return io::isLossy(format); }
};

// Format and word length from the options and OUT's extension (when given;
// the two must agree), else 24-bit WAV; encoder, rate and dither options
// checked against the format.
Failure planOutput(const Options& o, const juce::File* out, OutputPlan& plan);

// The rate a file of `inputRate` is delivered at, and whether the format
// takes it.
double outputRate(const OutputPlan& plan, double inputRate);
Failure checkOutputRate(const OutputPlan& plan, double rate);

// The dither code (0 off, 1 TPDF 24-bit, 2 TPDF 16-bit, 3 shaped 16-bit) the
// file gets, given the one set on the processor, and how the report names it.
int ditherCodeFor(const OutputPlan& plan, int setCode);
std::string ditherText(const OutputPlan& plan, int code);
// "PCM 24-bit", "FLAC 16-bit", "MP3 320 kbit/s CBR", "Opus 160 kbit/s", ...
std::string codecText(const OutputPlan& plan);
int bitrateOf(const OutputPlan& plan); // kbit/s; the default when not given; 0 for VBR and lossless

bool sameFile(const juce::File& a, const juce::File& b);
// OUT can be written: not a folder, and its folder exists or can be made.
Failure checkWritable(const juce::File& out);
// An existing OUT is replaced only when asked.
Failure checkReplace(const juce::File& out, bool replace);
// The folder exists, or can be made inside its nearest existing parent.
Failure checkFolder(const juce::File& folder);
// Makes the folder with its missing parents; the outermost one made goes to `made`.
Failure makeFolder(const juce::File& folder, std::vector<juce::File>& made);

// A file being written into a hidden file beside OUT; commit() moves it over
// OUT once complete, and dropping it unwritten leaves OUT as it was.
struct PendingOutput
{
    std::unique_ptr<io::AudioFileWriter> writer;
};

Failure openOutput(const juce::File& out, const OutputPlan& plan, double rate, int channels, const io::Metadata& metadata,
                   PendingOutput& pending);
// Where writing failed, for the user: a full disk says so.
Failure writeFailure(const io::WriteError& error, const juce::File& out);

} // namespace kvm::render
