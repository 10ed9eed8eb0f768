#pragma once

// What the commands of kvmaster share: exit codes, messages, the progress bar
// and JSON text. The work itself is the render layer's (src/render).
#include "render/Failure.h"
#include "render/Progress.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kvm::cli
{

using render::Failure;

// Exit codes: each kind of failure has its own, so scripts can tell them apart.
enum ExitCode : int
{
    exitOk = render::noFailure,
    exitUsage = render::usageError,                 // unknown command or option, missing or malformed argument
    exitInputMissing = render::inputMissing,        // IN does not exist or cannot be opened
    exitInputInvalid = render::inputInvalid,        // IN is not audio we can read, is truncated or has too many channels
    exitFormat = render::outputFormat,              // unsupported output extension, format or bit depth
    exitOutputUnwritable = render::outputUnwritable, // OUT's folder missing or not writable, OUT is a folder
    exitSameFile = render::outputIsInput,           // OUT names the same file as IN
    exitBadParameter = render::badParameter,        // --set with an unknown ID or an out-of-range value
    exitBadOrder = render::badOrder,                // --order is not seven distinct digits 0..6
    exitBadPreset = render::badPreset,              // unknown factory preset or unreadable preset file
    exitBadReference = render::badReference,        // the reference track could not be used
    exitAssistant = render::assistantFailed,        // the Master Assistant made no proposal
    exitProcessing = render::processingFailed,      // reading or writing failed part way
    exitOutputExists = render::outputExists         // OUT exists and --force was not given
};

// The version of the JSON reports (kvmaster.schema.json).
constexpr int kJsonSchemaVersion = 1;

// Prints "kvmaster: message" on stderr and returns the code.
int fail(const Failure& failure);

// A failure that ends a command: on stderr, with a pointer to the command's
// help after a usage error; with `json` also as the command's JSON report on
// stdout, naming `file` (the input it concerns; "" for none).
int failCommand(const Failure& failure, const char* command, bool json, const std::string& file = {});

// One failure as a JSON object: { "file", "code", "reason" }.
std::string failureJson(const std::string& file, const Failure& failure);

// One progress bar for a whole run, on stderr when it is a terminal, drawn
// from the run's progress. It appears once the work has taken a second,
// shows the speed in multiples of real time and the time left, and ends at
// 100 % on a line of its own.
class ProgressBar
{
public:
    ProgressBar(bool enabled, const char* label, const render::Progress& work);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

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
    const render::Progress& work;
    juce::int64 startMs;
    double shownFraction = 0.0; // the bar never moves back
    bool drawn = false;
    bool stopping = false;
    std::mutex lock;
    std::condition_variable wake;
    std::thread drawer;
};

// Style index for a name ("Hip-Hop", "hiphop", "lo-fi", "3"); -1 if unknown.
int parseStyle(const std::string& text);

// JSON number text: one or two decimals, null for "nothing measured".
std::string jsonNumber(double value, int decimals = 2);
std::string jsonString(const std::string& text);

} // namespace kvm::cli
