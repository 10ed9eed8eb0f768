#pragma once

// One export: the song (or the songs of an album) rendered through the
// render layer on a thread of its own, exactly as `kvmaster master` renders
// it with the same options and the app's chain as its preset file. The
// message thread reads the progress whenever it likes and may cancel; a
// cancelled export leaves no file behind.
#include "render/Master.h"

#include "core/MasterProcessor.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kvm::app
{

// What the export dialog asks for, in the command line's terms.
struct ExportRequest
{
    std::vector<juce::File> songs;  // one song, or the tracks of an album in order
    juce::File output;              // the file, or an album's folder
    bool album = false;
    std::string profile;            // a delivery profile's name, or ""
    std::string format;             // "wav", "flac", ... (an album's; a single file's follows its extension)
    std::string rate;               // "" keeps the song's rate (or the profile's)
    std::string bits;               // "", "16", "24" or "32f"
    std::string bitrate;            // lossy: kbit/s, or "" for the format's (or profile's) default
    enum class Loudness { asPlanned, meetTarget, keepGains };
    Loudness loudness = Loudness::asPlanned; // meetTarget: --to-target; keepGains: --no-correction (with a target)
    bool loudnessTags = false;
    bool replace = false;           // an existing file may be replaced
};

// The command-line options a request amounts to, with `presetFile` as the chain.
render::Options optionsFor(const ExportRequest& request, const std::string& presetFile);

// Writes the processor's chain as a preset file (what "save as user preset"
// writes, under the current preset's name) without renaming the chain.
bool writeChainPreset(MasterProcessor& processor, const juce::File& file);

class ExportJob
{
public:
    // Message thread: writes the chain into a scratch preset file; the render
    // starts with start().
    ExportJob(ExportRequest request, MasterProcessor& chain);
    ~ExportJob(); // cancels and waits for the thread

    void start();
    void cancel() noexcept { run.progress.cancel(); }
    bool isDone() const noexcept { return done.load(); }
    bool wasCancelled() const noexcept { return run.progress.cancelled(); }
    double progress() const noexcept { return run.progress.fraction(); }
    double seconds() const noexcept { return run.progress.audioSeconds(); }

    // Once done (the thread has ended): the outcome.
    const render::Failure& getFailure() const noexcept { return failure; }
    const render::Run& getRun() const noexcept { return run; }
    // Files that failed on their own in an album or list, with their reasons.
    const std::vector<std::string>& getFileFailures() const noexcept { return fileFailures; }
    const ExportRequest& getRequest() const noexcept { return request; }
    // The files written (one per song that succeeded).
    std::vector<juce::File> writtenFiles() const;

private:
    void work();

    ExportRequest request;
    juce::TemporaryFile chainFile;   // the chain as a preset, for the render's configure
    bool chainWritten = false;
    render::Run run;
    render::Failure failure;
    std::vector<std::string> fileFailures;
    std::atomic<bool> done { false };
    std::thread thread;
};

} // namespace kvm::app
