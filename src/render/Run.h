#pragma once

// One run of `master`: its files, and what happens to each of them.
#include "render/Correction.h"
#include "render/Output.h"
#include "render/Profiles.h"
#include "render/Progress.h"
#include "render/Setup.h"

#include "analysis/MasterAssistant.h"
#include "io/AudioMetadata.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kvm::render
{

// Work per second of input, for the progress bar: rough costs of each step
// relative to one plain render.
constexpr double kWorkMeasure = 0.08;   // reading and measuring IN before the Assistant
constexpr double kWorkAssistant = 12.0; // one Assistant run (fixed, per run)

enum class Mode
{
    single, // IN OUT
    list,   // --out-dir: each file on its own
    album   // --album: the files as one release
};

// One input file and everything done to it; only one thread at a time works
// on a track.
struct Track
{
    juce::File inFile, outFile;
    InputFile in;
    Failure failure; // set once the file has failed
    std::unique_ptr<MasterProcessor> processor;
    double seconds = 0.0;
    bool oneChannel = false;     // a mono file measured as one channel (not --dual-mono)

    StreamMeasure before, after;
    bool beforeMeasured = false;
    std::unique_ptr<FloatCache> inputCopy; // IN as floats, kept from measuring it for the chain's pass
    std::vector<float> steps;    // momentary loudness per 100 ms step, for the loudest stretch
    int64_t stretchStart = 0;    // the loudest stretch of up to 30 s
    int64_t stretchLength = 0;
    double stretchPower = 0.0;   // its mean momentary power

    std::string assistantText;   // the Assistant's summary, when it ran on this file
    std::vector<std::pair<std::string, float>> proposal; // the parameters the Assistant set, as set
    std::unique_ptr<TrackCorrection> correction;
    bool aimed = false;          // a loudness target applies to this file
    float target = -100.0f;      // the file's loudness target (in an album: its share); -100 when none is known
    float startGain = 0.0f;      // the maximizer gain before the correction
    GainChoice choice;           // gains after the correction
    bool corrected = false;
    int fileRenders = 0;
    std::string miss;            // why the target was missed; empty when met or not asked
    PendingOutput output;
    int latency = 0;             // engine samples dropped from the start

    // The delivery
    double outRate = 0.0;        // the file's sample rate
    int ditherCode = 0;          // the dither the file gets (0 none)
    io::Metadata metadata;       // IN's tags, chapters and pictures, loudness tags dropped
    float ceiling = -1.0f;       // the maximizer's ceiling the file was rendered with
    StreamMeasure encoded;       // lossy: the written file decoded again
    bool encodedMeasured = false;
    int encodeTries = 0;         // lossy: files encoded to keep the ceiling
    bool afterFinal = false;     // `after` measures what goes into the file
};

// The files of one `master` command and what they share.
struct Run
{
    Options options;
    Mode mode = Mode::single;
    bool correct = false;      // move the files to the target
    bool aimed = false;        // a loudness target was part of the job
    int jobs = 1;
    OutputPlan plan;
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::string> notes; // shared notes (reference)
    Progress progress;         // the work ahead and done; its cancel() stops the run
    float target = -14.0f;     // asked for (the album's, in album mode); LUFS, or dBFS RMS
    float ceiling = -1.0f;
    const DeliveryProfile* profile = nullptr;
    LevelMeasure measure = LevelMeasure::integrated; // how the target is judged
    float windowLow = 0.0f, windowHigh = 0.0f;        // RMS targets: the accepted window
    FixedParameters fixed;     // parameters the user gave: the Assistant keeps them
    // Where the target, the ceiling and the dither came from ("--target-lufs",
    // "profile podcast", "preset", "Assistant", "default", ...; "" for no target).
    std::string targetSource, ceilingSource, ditherSource;
    std::vector<juce::File> madeFolders; // folders made for the outputs, outermost first

    // Album mode
    std::string assistantText;        // where the Assistant listened and what it proposed
    std::vector<std::pair<std::string, float>> proposal; // the parameters it set, as set
    LoudnessMeter albumBefore, albumAfter; // the tracks as one programme
    float albumTruePeak = -120.0f;
    std::string albumMiss;

    // Planned work: `perSecond` units per second of input done.
    WorkDone work(double perSecond)
    {
        auto* p = &progress;
        return [p, perSecond](double seconds) { p->advance(seconds * perSecond); };
    }
    // Work that was not planned: counted as it is done, so the bar does not step back.
    WorkDone extraWork(double perSecond)
    {
        auto* p = &progress;
        return [p, perSecond](double seconds) {
            p->addWork(seconds * perSecond);
            p->advance(seconds * perSecond);
        };
    }
    std::vector<size_t> liveOrder() const
    {
        // Longest first, so that the last file to start is a short one.
        std::vector<size_t> order;
        for (size_t k = 0; k < tracks.size(); ++k)
            if (tracks[k]->failure.code == noFailure)
                order.push_back(k);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return tracks[a]->seconds > tracks[b]->seconds; });
        return order;
    }
    // Threads for work inside one file while `files` files run at once.
    int spareThreads(size_t files) const { return std::max(1, jobs / static_cast<int>(std::max<size_t>(files, 1))); }
};

// Adds the work the run has ahead to its progress bar.
void planWork(Run& run);

// Reads IN once, measuring it into `before` and finding its loudest stretch
// of up to 30 s by momentary loudness; with `keepCopy` also keeps IN as
// floats in a scratch file (inputCopy), which reads back faster than IN
// decodes. With `twoThreads` the decoding runs beside the measuring.
Failure measureInput(Track& t, bool keepCopy, bool twoThreads, const WorkDone& done,
                     const std::atomic<bool>* cancel = nullptr);

// Finds the loudest stretch of up to 30 s (by momentary loudness) from the
// momentary steps of a measured input: what the Assistant listens to. For a
// front end that measured IN on its own pass (the app, while it draws the
// song's overview), with t.steps, t.in.length and t.in.rate filled in.
void findLoudestStretch(Track& t);

struct AssistantOutcome
{
    AssistantResult result;
    float stretchLufs = -100.0f; // integrated loudness of the stretch it heard
};

// Runs the Master Assistant on the loudest stretch of `source`, with the
// settings of `p`, as the plug-in runs it on a capture, aiming at
// `targetLufs` and keeping the `fixed` parameters.
Failure assistOn(MasterProcessor& p, Track& source, float targetLufs, const FixedParameters& fixed,
                 AssistantOutcome& outcome);

// Writes the Assistant's proposal into the processor as the plug-in does,
// then puts the fixed parameters back as they were; returns the values of
// the parameters it set.
std::vector<std::pair<std::string, float>> applyProposal(MasterProcessor& p, const AssistantResult& result,
                                                         const FixedParameters& fixed);

// One file on its own (a single file, or --out-dir): the Assistant when
// asked, then the correction or a plain render. Failures go to the track.
void processAlone(Run& run, Track& t, int threads);

// The tracks of an album: one chain for all (the Assistant's, when it
// listens, heard on the loudest stretch of the whole set); every track moves
// by the same amount, so that the set as one programme meets the target and
// each track keeps its place. A failure of the whole is returned; those of
// single tracks go to the tracks.
Failure processAlbum(Run& run);

// Reads IN's tags, chapters and pictures for the delivery; loudness tags are
// dropped (they no longer describe the audio).
io::Metadata inputMetadata(const InputFile& in);

// Why a corrected file stopped short of its target.
std::string missReason(const Track& t, float ceiling);

// The reason given for a file that was not corrected on request.
std::string notCorrectedReason(const Run& run);

// The level a file is judged by in this run: integrated loudness, or RMS.
float levelOf(const Run& run, const StreamMeasure& m);

} // namespace kvm::render
