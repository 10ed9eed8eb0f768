#pragma once

// What `master` and `assist` set up before any audio runs: options, the
// processor's parameters, the output file, and the processor's plain render.
#include "CliSupport.h"
#include "Correction.h"

#include "core/EngineSettings.h"
#include "core/MasterProcessor.h"
#include "io/AudioFileWriter.h"
#include "io/AudioMetadata.h"

#include <memory>
#include <string>
#include <vector>

namespace kvm::cli
{

struct Options
{
    std::vector<std::string> positional;
    std::string preset, presetFile, order, reference, format, bits, savePreset, outDir, albumDir;
    std::string rate, bitrate, quality, dither; // as given; checked by planOutput
    std::vector<std::string> sets; // ID=VALUE, in the order given
    bool hasTargetLufs = false;
    double targetLufs = -14.0;
    int style = -1;
    int jobs = 0; // 0: every core
    bool toTarget = false, assist = false, noCorrection = false, json = false, quiet = false, loudnessTags = false;
};

// Reads the arguments into `o`; `allowed` lists the options the command takes.
Failure parseOptions(const std::vector<std::string>& args, Options& o, const std::vector<std::string>& allowed);

// A path relative to the working folder.
juce::File resolve(const std::string& path);

// Writes a real-unit value after checking it against the parameter's range.
Failure setParameter(MasterProcessor& p, const std::string& id, double value);

// Everything that sets up the processor before rendering, in a fixed order:
// preset, reference, style, target loudness, chain order, single parameters.
// Notes worth reporting (the reference's) go to `notes` when given.
Failure configure(MasterProcessor& p, const Options& o, std::vector<std::string>* notes);

// A parameter's value in its real unit.
float realValue(MasterProcessor& p, const char* id);

// The engine's record as the processor fills it for every block.
EngineSettings engineSettingsOf(MasterProcessor& p);

// Streams IN through the processor into `writer` (when given), measuring IN
// into `before` (when given) and the output into `after`. The reported
// latency is dropped at the start and the tail flushed with silence, so the
// output lines up with IN and has its length.
Failure renderPlain(MasterProcessor& p, InputFile& in, io::AudioFileWriter* writer, StreamMeasure* before,
                    StreamMeasure& after, const WorkDone& done);

// How the files are delivered: format, word length, encoder and rate.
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
Failure checkWritable(const juce::File& out);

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

} // namespace kvm::cli
