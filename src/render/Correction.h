#pragma once

#include "render/FloatCache.h"
#include "render/InputFile.h"
#include "render/Profiles.h"
#include "render/Setup.h"
#include "render/StreamMeasure.h"

#include "core/EngineSettings.h"
#include "io/AudioFileWriter.h"
#include "io/Resampler.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kvm::render
{

// The loudness of the written file, measured at one maximizer and output gain.
struct GainPoint
{
    float gain = 0.0f;    // maximizer gain, dB
    float outGain = 0.0f; // output gain, dB
    float lufs = -100.0f;
    float level = -100.0f; // what the search aims with: lufs, or the RMS in dBFS; -100 when silent
    std::shared_ptr<const LoudnessMeter> meter; // the whole measurement, for sets of files
};

// Gains for the file after the loudness search, and what stopped it short.
struct GainChoice
{
    enum Limit
    {
        none,
        maximizerTop,   // +24 dB into the maximizer and still too quiet
        outputBottom    // no maximizer gain and the lowest output gain, still too loud
    };
    float maxGain = 0.0f; // dB
    float outGain = 0.0f; // dB
    Limit limit = none;
};

// Moves one file to a loudness target by measuring, not assuming. The input
// is rendered through the chain once, up to the maximizer, into a float
// scratch file; the maximizer and output stage are cheap, so they run again
// from there as often as the search needs, and once more to write the file.
// The written samples are exactly those the processor renders with the
// chosen gains: the first pass is the engine itself, and the second repeats
// the engine's last steps in the engine's own blocks.
//
// A file delivered at another sample rate splits at the same place: the
// chain runs at the input's rate, its output is converted on the way into
// the scratch file, and the maximizer, output gain and dither run at the
// delivered rate, so that the true-peak limit and the dither act on the
// samples the file holds.
class TrackCorrection
{
public:
    // settings: the engine's record as the processor fills it. With
    // `forceMaximizer` the maximizer is switched on for the search, as TO
    // TARGET does; else it stays as set (a delivery with the gains as set).
    // outputRate: the file's rate (the input's when not converted). measure:
    // the level the search aims with; oneChannel: a mono file measured as one
    // channel. A set `cancel` flag stops every pass at its next block.
    TrackCorrection(const EngineSettings& settings, double sampleRate, int channels, int64_t length,
                    double outputRate, bool forceMaximizer, LevelMeasure measure = LevelMeasure::integrated,
                    bool oneChannel = false, const std::atomic<bool>* cancel = nullptr);

    // First pass: renders IN through the chain into the scratch file,
    // measuring IN into `before` when given, and the file's loudness at each
    // of `gains` on the way (on a thread of its own when `bankThread`). IN is
    // read from `copy` when given (a float copy made while IN was measured,
    // quicker than decoding it again), else from the file.
    Failure renderChain(InputFile& in, const FloatCache* copy, StreamMeasure* before, const std::vector<float>& gains,
                        bool bankThread, const WorkDone& done);

    // The file's loudness at each of the maximizer gains (with the output
    // gain as set), from the scratch file; up to `threads` at a time.
    Failure measure(const std::vector<float>& gains, int threads, const WorkDone& done);
    // The file's loudness at one pair of gains; its point is the last one
    // afterwards.
    Failure measureAt(float maxGain, float outGain, const WorkDone& done);

    // Renders the file with these gains and ceiling into `writer` (when
    // given) and measures it into `after`; with `twoThreads` the measuring
    // and writing run beside the rendering.
    Failure renderFile(float maxGain, float outGain, float ceiling, io::AudioFileWriter* writer, StreamMeasure& after,
                       bool twoThreads, const WorkDone& done);

    // From here on the search and the trials work under another maximizer
    // ceiling (a lossy file's, lowered by the codec's overshoot); what was
    // measured under the old one no longer counts.
    void useCeiling(float db)
    {
        settings.max.maxCeiling = db;
        measured.clear();
    }

    // Every loudness measured so far, in the order measured.
    const std::vector<GainPoint>& points() const noexcept { return measured; }
    // The chain's loudness before the maximizer, with the output gain: the
    // loudness at 0 dB of maximizer gain were nothing limited.
    float chainLoudness() const noexcept { return unlimitedLufs; }
    // The same in the search's measure.
    float chainLevel() const noexcept { return levelKind == LevelMeasure::rms ? unlimitedRms : unlimitedLufs; }
    LevelMeasure levelMeasure() const noexcept { return levelKind; }
    bool measuresOneChannel() const noexcept { return oneChannel; }
    float settingsOutGain() const noexcept { return settings.out.outGain; }
    float settingsCeiling() const noexcept { return settings.max.maxCeiling; }
    bool maximizerOn() const noexcept { return settings.max.maxOn; }
    int latency() const noexcept { return engineLatency; }
    double fileRate() const noexcept { return stageRate; }
    int64_t fileLength() const noexcept { return outLength; }
    bool converted() const noexcept { return stageRate != rate; }

private:
    Failure run(const std::vector<std::pair<float, float>>& gains, int threads, const WorkDone& done);

    EngineSettings settings;    // the processor's record, maximizer on
    double rate;                // of IN and the chain
    int channels;               // of the file: 1 or 2
    int64_t length;             // frames of IN
    double stageRate;           // of the maximizer and what follows it: the file's
    int64_t outLength;          // frames of the file
    int engineLatency = 0;      // the engine's delay, dropped from the file's start
    int maximizerLatency = 0;   // the maximizer's share of it (at the chain's rate)
    int64_t skip = 0;           // output-stage samples dropped before the file's first
    FloatCache cache;           // the maximizer's input: from the first engine sample
                                // on, or when converted from the file's first sample
    float unlimitedLufs = -100.0f;
    float unlimitedRms = -100.0f;   // the same as RMS, dBFS
    LevelMeasure levelKind;         // what the search aims with
    bool oneChannel;                // a mono file measured as one channel
    std::vector<GainPoint> measured;
    const std::atomic<bool>* cancel;  // the caller's request to stop, or null
};

// Picks the maximizer gain (0..24 dB in the parameter's 0.1 dB steps) whose
// file is nearest the target, measuring more gains through the correction as
// needed; where even 0 dB is too loud it lowers the output gain instead.
// `acceptWidth` is how far apart two measured gains around the target may be
// for the answer to be read between them.
GainChoice searchGain(TrackCorrection& correction, float target, float acceptWidth, int threads, const WorkDone& done);

} // namespace kvm::render
