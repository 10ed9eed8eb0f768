#pragma once

#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "dsp/TruePeakInterpolator.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvm::cli
{

// Exit codes: each kind of failure has its own, so scripts can tell them apart.
enum ExitCode : int
{
    exitOk = 0,
    exitUsage = 2,            // unknown command or option, missing or malformed argument
    exitInputMissing = 3,     // IN does not exist or cannot be opened
    exitInputInvalid = 4,     // IN is not audio we can read, is truncated or has too many channels
    exitFormat = 5,           // unsupported output extension, format or bit depth
    exitOutputUnwritable = 6, // OUT's folder missing or not writable, OUT is a folder
    exitSameFile = 7,         // OUT names the same file as IN
    exitBadParameter = 8,     // --set with an unknown ID or an out-of-range value
    exitBadOrder = 9,         // --order is not seven distinct digits 0..6
    exitBadPreset = 10,       // unknown factory preset or unreadable preset file
    exitBadReference = 11,    // the reference track could not be used
    exitAssistant = 12,       // the Master Assistant made no proposal
    exitProcessing = 13       // reading or writing failed part way
};

// A failure that ends the command: one line for stderr and the exit code.
struct Failure
{
    int code = exitOk;
    std::string message;
};

// Prints "kvmaster: message" on stderr and returns the code.
int fail(const Failure& failure);

// The codecs the tool reads (WAV, AIFF, FLAC, Ogg Vorbis, MP3).
juce::AudioFormatManager& formats();

// An opened input file. Uncompressed files are checked for truncation up
// front, so a short file is refused before anything is written.
struct InputFile
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::File file;
    int64_t length = 0;
    int channels = 0;
    double rate = 0.0;
};

// Opens and checks IN; on failure `failure.code` is set.
InputFile openInput(const juce::File& file, Failure& failure);

// Loudness, peaks and tonal balance of a stream, fed block by block.
class StreamMeasure
{
public:
    void prepare(double sampleRate);
    // Pass the same pointer twice for mono.
    void process(const float* left, const float* right, int numSamples);
    // Flushes the true-peak interpolators; call once at the end.
    void finish();

    float integrated() const noexcept { return meter.integrated; }
    float range() const noexcept { return meter.range; }
    float momentaryMax = -100.0f;  // LUFS
    float shortTermMax = -100.0f;  // LUFS
    float truePeakDb() const;
    float samplePeakDb() const;
    TonalCurve curve() const noexcept { return bands.bandLevels(true); }

private:
    LoudnessMeter meter;
    OctaveBandAnalyser bands;
    TruePeakInterpolator tpLeft, tpRight;
    float truePeak = 0.0f;   // linear
    float samplePeak = 0.0f; // linear
};

// Draws a progress bar on stderr when it is a terminal, once the work has
// taken longer than a second; silent otherwise.
class Progress
{
public:
    Progress(bool enabled, const char* label);
    ~Progress();
    void update(double fraction);

private:
    bool enabled;
    std::string label;
    juce::int64 startMs;
    int lastDrawn = -1;
    bool drawn = false;
};

// Style index for a name ("Hip-Hop", "hiphop", "lo-fi", "3"); -1 if unknown.
int parseStyle(const std::string& text);

// Strict number parsing; false for anything but one finite number.
bool parseNumber(const std::string& text, double& value);

// JSON number text: one or two decimals, null for "nothing measured".
std::string jsonNumber(double value, int decimals = 2);
std::string jsonString(const std::string& text);

} // namespace kvm::cli
