#pragma once

#include "analysis/LoudnessMeter.h"
#include "analysis/OctaveBandAnalyser.h"
#include "dsp/TruePeakInterpolator.h"
#include "io/AudioFileReader.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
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

// The codecs the tool writes (WAV, AIFF, FLAC).
juce::AudioFormatManager& formats();

// An opened input file. Its length is exact and the whole file is checked up
// front (a compressed one is decoded once), so a damaged or short file is
// refused before anything is written.
struct InputFile
{
    std::unique_ptr<io::AudioFileReader> reader;
    juce::File file;
    int64_t length = 0;
    int channels = 0;
    double rate = 0.0;
};

// Opens and checks IN; on failure `failure.code` is set. Without `exact`,
// a compressed file's length is the header's claim (for estimates only).
InputFile openInput(const juce::File& file, Failure& failure, bool exact = true);

// Reads `n` frames of IN from frame `pos` into the first in.channels
// channels of `buffer`; false on failure, then readFailure() says why.
bool readInput(const InputFile& in, juce::AudioBuffer<float>& buffer, int n, int64_t pos);
Failure readFailure(const InputFile& in);

// Loudness, peaks and (when asked for) tonal balance of a stream, fed block
// by block.
class StreamMeasure
{
public:
    // withBands: also the octave-band analysis behind curve().
    void prepare(double sampleRate, bool withBands = false);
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
    const LoudnessMeter& loudness() const noexcept { return meter; }

    // When set, receives the momentary loudness at every 100 ms step (LUFS,
    // -100 before the first value).
    std::vector<float>* steps = nullptr;

private:
    LoudnessMeter meter;
    OctaveBandAnalyser bands;
    bool withBands = false;
    TruePeakInterpolator tpLeft, tpRight;
    std::vector<float> peaks;  // scratch for the block form of the interpolators
    float truePeak = 0.0f;   // linear
    float samplePeak = 0.0f; // linear
};

// One progress bar for a whole run, on stderr when it is a terminal. It
// appears once the work has taken a second, shows the speed in multiples of
// real time and the time left, and ends at 100 % on a line of its own.
// Work is counted in units the caller chooses; the total may grow as the run
// finds more to do, and any thread may report work done.
class Progress
{
public:
    // audioSeconds: the input audio the run covers, for the speed.
    Progress(bool enabled, const char* label, double audioSeconds);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void addWork(double units);
    void advance(double units);
    void addAudio(double seconds);
    // Draws 100 % and ends the line, if the bar was shown; then stays silent.
    void finish();
    // Clears the bar's line, for a message about a failure; then stays silent.
    // Destroying an unfinished bar does the same.
    void abandon();

private:
    void run();
    void draw(bool final);
    void stop(bool completed);

    bool enabled;
    std::string label;
    juce::int64 startMs;
    std::atomic<double> total { 0.0 }, done { 0.0 }, audio { 0.0 };
    double shownFraction = 0.0; // the bar never moves back
    bool drawn = false;
    bool stopping = false;
    std::mutex lock;
    std::condition_variable wake;
    std::thread drawer;
};

// Style index for a name ("Hip-Hop", "hiphop", "lo-fi", "3"); -1 if unknown.
int parseStyle(const std::string& text);

// Strict number parsing; false for anything but one finite number.
bool parseNumber(const std::string& text, double& value);

// JSON number text: one or two decimals, null for "nothing measured".
std::string jsonNumber(double value, int decimals = 2);
std::string jsonString(const std::string& text);

} // namespace kvm::cli
