#pragma once

// What the app knows of a song once it has read it through: a sketch for the
// overview (waveform and short-term loudness over time) and what the whole-
// file Assistant needs (the input measured, its loudest 30 s). One decode
// serves both, on a worker thread.
#include "render/Run.h"

#include "analysis/LoudnessMeter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvm::app
{

// The overview's data of one signal: the song, or its master.
struct SongSketch
{
    double rate = 0.0;
    int64_t frames = 0;
    int bucketFrames = 1;          // frames of the song per waveform bucket
    std::vector<float> low, high;  // per bucket: the lowest and highest sample of either channel
    std::vector<float> shortTerm;  // per 100 ms step: short-term loudness, LUFS (-100: none yet)
    float integrated = -100.0f;    // LUFS
    float range = 0.0f;            // LU
    float shortTermMax = -100.0f;  // LUFS, over complete 3 s windows
    float truePeak = -120.0f;      // dBTP

    double seconds() const noexcept { return rate > 0.0 ? static_cast<double>(frames) / rate : 0.0; }
};

// Builds a sketch block by block. Nothing is allocated once prepared unless
// the song runs longer than `expectedFrames` said.
class SketchBuilder
{
public:
    static constexpr int kMaxBuckets = 4096;

    void prepare(double rate, int64_t expectedFrames, bool oneChannel);
    // Pass the same pointer twice for mono.
    void process(const float* left, const float* right, int n);
    // The sketch so far; `truePeakDb` and the loudness figures from a
    // measurement of the same stream when one was made beside it.
    SongSketch finish(float truePeakDb);

private:
    SongSketch sketch;
    LoudnessMeter meter;           // short-term loudness per step
    bool oneChannel = false;       // a mono song measured as one channel
    int inBucket = 0;              // frames in the current bucket
    float bucketLow = 0.0f, bucketHigh = 0.0f;
};

// A song read through: its format, the sketch, and the measured input with
// its loudest stretch in the form the render layer's Assistant takes.
struct SongAnalysis
{
    render::Track track;           // before, steps, stretch: as `kvmaster master --assist` finds them; in: length,
                                   // rate and channels (its reader closed again)
    io::AudioInfo info;            // the file's format, with its length as read through
    std::shared_ptr<const SongSketch> sketch;
};

// Reads `file` once (a mono song measured as one channel), filling `out`.
// `progress` (when given) follows from 0 to 1; a set `cancel` stops it.
render::Failure analyseSong(const juce::File& file, SongAnalysis& out, std::atomic<float>* progress,
                            const std::atomic<bool>* cancel);

// The sketch of an audio file as it is (a written master), without the Assistant's data.
render::Failure sketchFile(const juce::File& file, std::shared_ptr<const SongSketch>& out, std::atomic<float>* progress,
                           const std::atomic<bool>* cancel);

} // namespace kvm::app
